// Host messages for the tests of the module's units: a builder of whole messages from (field, value)
// pairs, in the way the request builder works (MTI, room for the bitmaps, the fields in order, then the
// bitmap text), and a parse from a heap copy of exactly the message's size, so that ASan catches a read
// past its end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tab_campos.h"

struct MsgTeste {
  std::string texto;
  int ret = RET_OK;
};

inline MsgTeste MontaMsg(const char* mti, const std::vector<std::pair<int, std::string>>& campos) {
  bool secundario = false;
  for (const auto& [c, v] : campos)
    secundario |= c == 1 || c > 64;
  std::vector<char> mem(65536);
  BufMsg buf{mem.data(), mem.size(), 0};
  uint8_t bitmap[16] = {};
  EXPECT_TRUE(buf_anexa(buf, mti, 4));
  const std::string zeros(secundario ? 32 : 16, '0');
  EXPECT_TRUE(buf_anexa(buf, zeros.data(), zeros.size()));
  MsgTeste m;
  for (const auto& [c, v] : campos) {
    bitmap_liga(bitmap, c);
    if (c == 1) continue;
    const CampoDef* def = busca_campo(c);
    m.ret = monta_campo(buf, v.data(), v.size(), *def);
    if (m.ret != RET_OK) return m;
  }
  if (secundario) bitmap_liga(bitmap, 1);
  bitmap_para_hex(bitmap, secundario ? 16 : 8, buf.p + 4);
  m.texto.assign(buf.p, buf.len);
  return m;
}

inline int Parse(const std::string& msg, MsgParseada* out, std::vector<char>* copia) {
  copia->assign(msg.begin(), msg.end());
  return parse_msg_host(copia->data(), copia->size(), out);
}
