// Chip data as the PDV and the host carry it: BER-TLV elements written as hexadecimal text. One reader
// for the request builder (tag 5F34 of field 23) and the chip field check (tag 9F06 of the AID filter).
//
// Every read stays within the text given; an element that is not well-formed ends a walk.
#pragma once

#include <cstddef>
#include <string_view>

// The value of a hexadecimal digit, either case; -1 for any other character.
int valor_hexa(char c);
// The byte at hexadecimal position i of s, or -1 when it is not there or not hexadecimal.
int byte_hexa(std::string_view s, std::size_t i);
// Two hexadecimal texts equal but for the case of their letters.
bool igual_hexa(std::string_view a, std::string_view b);

// One element, as character positions in the text.
struct ElementoTlv {
  std::size_t ini;        // first character of the tag
  std::size_t fim_tag;    // one past the tag
  std::size_t ini_valor;  // first character of the value
  std::size_t fim;        // one past the value
};

// Reads the element at character i. False when the text is not well-formed there: the walk stops, and
// whatever follows is left as it stands.
bool le_tlv(std::string_view s, std::size_t i, ElementoTlv& e);
// The first element of tag `tag` (hexadecimal) in a walk from the start. False when the walk ends first.
bool busca_tlv(std::string_view s, std::string_view tag, ElementoTlv& e);
