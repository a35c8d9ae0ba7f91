#include "tlv_hexa.h"

int valor_hexa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte at hexadecimal position i of s, or -1 when it is not there or not hexadecimal.
int byte_hexa(std::string_view s, std::size_t i) {
  if (i + 2 > s.size()) return -1;
  const int hi = valor_hexa(s[i]);
  const int lo = valor_hexa(s[i + 1]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// Reads the element at character i. False when the text is not well-formed there: the walk stops, and
// whatever follows is left as it stands.
bool le_tlv(std::string_view s, std::size_t i, ElementoTlv& e) {
  e.ini = i;
  int b = byte_hexa(s, i);
  if (b < 0) return false;
  i += 2;
  if ((b & 0x1F) == 0x1F) {
    // Multi-byte tag: continuation bytes while the top bit is set (EMV tags have at most three bytes).
    int extra = 0;
    do {
      b = byte_hexa(s, i);
      if (b < 0 || ++extra > 2) return false;
      i += 2;
    } while ((b & 0x80) != 0);
  }
  e.fim_tag = i;
  b = byte_hexa(s, i);
  if (b < 0) return false;
  i += 2;
  std::size_t len = static_cast<std::size_t>(b);
  if (b & 0x80) {
    const int n = b & 0x7F;
    if (n < 1 || n > 2) return false;
    len = 0;
    for (int k = 0; k < n; ++k) {
      b = byte_hexa(s, i);
      if (b < 0) return false;
      len = len << 8 | static_cast<std::size_t>(b);
      i += 2;
    }
  }
  if (len > (s.size() - i) / 2) return false;
  e.ini_valor = i;
  e.fim = i + 2 * len;
  return true;
}

bool igual_hexa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'f') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'f') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool busca_tlv(std::string_view s, std::string_view tag, ElementoTlv& e) {
  for (std::size_t i = 0; i < s.size() && le_tlv(s, i, e); i = e.fim) {
    if (igual_hexa(s.substr(e.ini, e.fim_tag - e.ini), tag)) return true;
  }
  return false;
}
