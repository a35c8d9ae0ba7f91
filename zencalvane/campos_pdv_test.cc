/*
 * Checks the two field lookups on bodies built by corpo, which ends every field with a NUL, so
 * each built body closes with one.
 */
#include "campos_pdv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string corpo(std::initializer_list<const char*> campos) {
  std::string s;
  for (const char* c : campos) {
    s += c;
    s.push_back('\0');
  }
  return s;
}

const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(CamposPdv, ServicoPrimeiroQueComecaComONome) {
  // "ECHOX" shares four letters with the name but not the colon, and the second "ECHO:" field is
  // never reached because the first match wins.
  const std::string c = corpo({"1", "ECHOX", "ECHO:MIG3DH00000", "ECHO:outro", "DPCHIP:04005"});
  EXPECT_EQ(BuscaCampoServico(bytes(c), c.size(), "ECHO:"), "MIG3DH00000");
  EXPECT_EQ(BuscaCampoServico(bytes(c), c.size(), "DPCHIP:"), "04005");
  EXPECT_FALSE(BuscaCampoServico(bytes(c), c.size(), "EMV:"));
  EXPECT_FALSE(BuscaCampoServico(bytes(c), c.size(), ""));
  EXPECT_FALSE(BuscaCampoServico(nullptr, 10, "ECHO:"));
}

TEST(CamposPdv, UltimoCampoSemNulTerminaNoTamanho) {
  // The body length cuts the last field: nothing past it is read, even a NUL further on.
  const std::string c = std::string("1\0EMV:12345", 11) + std::string("\0EMV:9", 6);
  EXPECT_EQ(BuscaCampoServico(bytes(c), 9, "EMV:"), "123");
  EXPECT_EQ(CampoPosicional(bytes(c), 9, 1), "EMV:123");
  EXPECT_FALSE(CampoPosicional(bytes(c), 9, 2));
}

TEST(CamposPdv, PosicionaisVaziosContam) {
  // The body "a\0\0c\0" holds three fields; the middle one is empty but still counts, and the
  // closing NUL adds no fourth.
  const std::string c = corpo({"a", "", "c"});
  EXPECT_EQ(CampoPosicional(bytes(c), c.size(), 0), "a");
  EXPECT_EQ(CampoPosicional(bytes(c), c.size(), 1), "");
  EXPECT_EQ(CampoPosicional(bytes(c), c.size(), 2), "c");
  EXPECT_FALSE(CampoPosicional(bytes(c), c.size(), 3));
  EXPECT_FALSE(CampoPosicional(bytes(c), 0, 0));
}

}  // namespace
