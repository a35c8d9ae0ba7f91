// Reading the body of a PDV request: positional fields and named service fields.
//
// A request body is a run of text fields, each ended by a NUL, within the body length. The first fields
// are positional and depend on the transaction code; named service fields ("ECHO:", "DPCHIP:", "VRSCLI:"
// and the others: a name ending in a colon, then the value) may follow. The last field of a body may lack
// its NUL: it then ends at the body length, and nothing here ever reads past that length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The value of the first field of body[0, tam) that begins with `nome` (compared over the name's length;
// the value is the rest of that field), or nullopt when no field does. An empty name finds nothing.
[[nodiscard]] std::optional<std::string_view> BuscaCampoServico(const uint8_t* corpo, std::size_t tam,
                                                                std::string_view nome);

// The positional field number `indice` (0-based) of body[0, tam), or nullopt when the body holds fewer
// fields. An empty field (two NULs in a row) is present and empty.
[[nodiscard]] std::optional<std::string_view> CampoPosicional(const uint8_t* corpo, std::size_t tam,
                                                              std::size_t indice);
