/*
 * Checks, byte for byte, the layout that the plug-in writes into and reads from the records it
 * shares with the configuration tool. The module description is compared field by field with a
 * table of expected offsets and bytes, and every byte the table does not claim must be zero. The
 * text and little-endian helpers are tested on their edge cases. The callback and configuration
 * records are first filled with a marker byte, so any write outside a field's stated offsets shows
 * up as a changed marker.
 */
#include "info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The bytes a field should hold: a text padded with zeros to the field's size, or a little-endian word.
std::string Texto(std::string t, std::size_t tamanho) {
  t.resize(tamanho, '\0');
  return t;
}

// One expected field: a label that SCOPED_TRACE prints on failure, the field's offset in the
// record, and its exact bytes, whose length is the field's size.
struct CampoEsperado {
  const char* nome;
  std::size_t offset;
  std::string bytes;
};

// The offsets here are literal numbers, not the header's constants, so a constant that moved would
// fail against the documented layout instead of agreeing with itself.
std::vector<CampoEsperado> CamposInfo() {
  // e1 and e2 are the starts of entries 1 and 2: the entry table begins at 394 and each entry is
  // 74 bytes, so e2 is 468.
  const std::size_t e1 = 394, e2 = 394 + 74;
  return {
      {"versao", 0, Texto("1.0.2.1", 11)},
      {"nome da rede", 11, Texto("Calvane", 51)},
      {"descricao", 62, Texto("Configurador da rede Calvane.\n\n\n\n\n\n(Zentu)", 257)},
      {"fixo 64", 319, std::string("\x40\x00", 2)},
      {"numero da rede", 321, std::string("\x45\x00", 2)},
      {"fixo 0", 323, std::string("\x00\x00", 2)},
      {"fixo 100", 325, std::string("\x64\x00", 2)},
      {"reservado", 327, std::string(65, '\0')},
      {"entradas", 392, std::string("\x02\x00", 2)},
      {"entrada 1 titulo", e1, Texto("Estabelecimento", 33)},
      {"entrada 1 palavra 1", e1 + 33, std::string("\x01\x00", 2)},
      {"entrada 1 palavra 0", e1 + 35, std::string("\x00\x00", 2)},
      {"entrada 1 reservado", e1 + 37, std::string(4, '\0')},
      {"entrada 1 classe", e1 + 41, Texto("TFormEstabelecimento_064069", 33)},
      {"entrada 2 titulo", e2, Texto("Tabela Bins", 33)},
      {"entrada 2 palavra 1", e2 + 33, std::string("\x01\x00", 2)},
      {"entrada 2 palavra 0", e2 + 35, std::string("\x00\x00", 2)},
      {"entrada 2 reservado", e2 + 37, std::string(4, '\0')},
      {"entrada 2 classe", e2 + 41, Texto("TFormTabelaBins_064069", 33)},
      {"titulo da janela", 9944, Texto("Configurador Calvane.", 439)},
      {"palavra final", 10383, std::string("\x00\x00", 2)},
  };
}

TEST(ObtemInformacoes, EscreveCadaCampoNoSeuOffset) {
  TInfoModulo info;
  std::memset(info.bytes, 0xA5, sizeof info.bytes);  // what the tool left there must not show through
  ObtemInformacoes(info);
  // coberto marks each byte that some expected field claims; the second loop then requires zero
  // only at the bytes no field claimed.
  std::vector<bool> coberto(kTamInfoModulo, false);
  for (const auto& c : CamposInfo()) {
    SCOPED_TRACE(c.nome);
    // ASSERT stops the test before the comparison reads past the record if a table offset is
    // wrong.
    ASSERT_LE(c.offset + c.bytes.size(), kTamInfoModulo);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.bytes + c.offset), c.bytes.size()), c.bytes);
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
      coberto[c.offset + i] = true;
  }
  // Every byte outside the fields above (the room for further entries, the tail) is zero.
  for (std::size_t i = 0; i < kTamInfoModulo; ++i) {
    if (!coberto[i]) {
      EXPECT_EQ(info.bytes[i], 0) << "offset " << i;
    }
  }
  // The first byte after entry 2 (394 + 148 = 542) and the record's last byte must be unclaimed,
  // so the zero check really covers the spare entry room and the tail.
  EXPECT_FALSE(coberto[kInfoOffConfig + 2 * kTamEntradaConfig]);
  EXPECT_FALSE(coberto[kTamInfoModulo - 1]);
}

TEST(ObtemInformacoes, DescricaoTemSeisQuebrasDeLinha) {
  TInfoModulo info;
  ObtemInformacoes(info);
  // LeTextoCampo stops at the first zero byte, so the count sees only the written description and
  // none of the padding.
  const std::string d = LeTextoCampo(info.bytes + kInfoOffDescricao, kInfoTamDescricao);
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 6);
  // The six-break run starting at the first break means all six breaks are consecutive and none
  // appears earlier in the text.
  EXPECT_EQ(d.find("\n\n\n\n\n\n"), d.find('\n'));
}

// A text longer than its field is cut to leave its terminator, and the bytes around the field stay put.
struct CasoTexto {
  std::size_t tamanho;
  std::string texto;
  std::string esperado;  // the whole field
};

TEST(PoeTextoCampo, CortaNoCampoSemPassarDele) {
  // Nine characters in a 9-byte field keep 8 plus the terminator; a 1-byte field takes only the
  // zero; an empty text leaves the field all zeros.
  const CasoTexto casos[] = {
      {9, "12345678", std::string("12345678\0", 9)},
      {9, "123456789", std::string("12345678\0", 9)},
      {9, std::string(300, 'x'), std::string(8, 'x') + std::string(1, '\0')},
      {9, "", std::string(9, '\0')},
      {1, "abc", std::string(1, '\0')},
      {33, std::string(40, 'C'), std::string(32, 'C') + std::string(1, '\0')},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto.size());
    // The field starts two bytes into the buffer, with two 0xEE marker bytes on each side; those
    // markers must survive, showing that nothing was written before or after the field.
    std::vector<unsigned char> area(c.tamanho + 4, 0xEE);
    // The field is zeroed first, as the records are, because PoeTextoCampo leaves bytes after the
    // terminator as they were.
    std::memset(area.data() + 2, 0, c.tamanho);
    PoeTextoCampo(area.data() + 2, c.tamanho, c.texto);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + 2), c.tamanho), c.esperado);
    EXPECT_EQ(area[0], 0xEE);
    EXPECT_EQ(area[1], 0xEE);
    EXPECT_EQ(area[c.tamanho + 2], 0xEE);
    EXPECT_EQ(area[c.tamanho + 3], 0xEE);
  }
}

TEST(PoeTextoCampo, CampoDeTamanhoZeroNaoRecebeNada) {
  unsigned char b = 0xEE;
  // A zero-size field has no room even for the terminator, so not a single byte may change.
  PoeTextoCampo(&b, 0, "abc");
  EXPECT_EQ(b, 0xEE);
}

TEST(LeTextoCampo, ParaNoPrimeiroZeroOuNoFimDoCampo) {
  const unsigned char com_zero[] = {'a', 'b', 0, 'c', 'd'};
  EXPECT_EQ(LeTextoCampo(com_zero, sizeof com_zero), "ab");
  // Unterminated: the field's bytes only, not what follows in memory.
  const unsigned char sem_zero[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'X', 'Y'};
  // Reading 9 of the 11 bytes returns all nine, although none is zero; the 'X' and 'Y' after them
  // must not appear.
  EXPECT_EQ(LeTextoCampo(sem_zero, 9), "123456789");
}

TEST(PoeEntradaConfig, ForaDoIntervaloNaoEscreve) {
  TInfoModulo info;
  std::memset(info.bytes, 0, sizeof info.bytes);
  // Index 0 is below the 1-based range and kMaxEntradasConfig + 1 is above it; neither call may
  // touch the record.
  EXPECT_FALSE(PoeEntradaConfig(info, 0, "x", "y"));
  EXPECT_FALSE(PoeEntradaConfig(info, kMaxEntradasConfig + 1, "x", "y"));
  for (unsigned char b : info.bytes)
    ASSERT_EQ(b, 0);
  // The last entry that fits ends before the window title.
  std::memset(info.bytes + kInfoOffTitulo, 0x5A, kInfoTamTitulo);
  // kMaxEntradasConfig is (9944 - 394) / 74 = 129, and entry 129 ends at 394 + 129 * 74 = 9940, so
  // overlong texts there must leave the 0x5A marker in the whole window title.
  EXPECT_TRUE(PoeEntradaConfig(info, kMaxEntradasConfig, std::string(50, 'T'), std::string(50, 'K')));
  for (std::size_t i = 0; i < kInfoTamTitulo; ++i)
    ASSERT_EQ(info.bytes[kInfoOffTitulo + i], 0x5A);
}

// ---- Numbers --------------------------------------------------------------------------------------------

TEST(Numeros, LittleEndianNosOffsetsDados) {
  unsigned char b[4] = {};
  PoeU16(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  PoeI16(b, -100);
  // -100 as an unsigned 16-bit value is 0xFF9C, stored low byte first.
  EXPECT_EQ(b[0], 0x9C);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(LeI16(b), -100);
  PoeI32(b, -2);
  const unsigned char esperado[4] = {0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(b, esperado, 4), 0);
  EXPECT_EQ(LeI32(b), -2);
  // The top byte 0x84 has its high bit set; LeU32 must still return 0x84030201, with no sign
  // extension.
  const unsigned char grande[4] = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(LeU32(grande), 0x84030201u);
}

// ---- TTabCallBack ---------------------------------------------------------------------------------------

void RotinaTeste(int32_t, int32_t, const char*) {}

TEST(TTabCallBack, RotinaOcupaOsBytes67a74ENadaMais) {
  TTabCallBack tab;
  std::memset(tab.bytes, 0x77, sizeof tab.bytes);
  PoeRotinaNotificacao(tab, &RotinaTeste);
  EXPECT_EQ(LeRotinaNotificacao(tab), &RotinaTeste);
  for (std::size_t i = 0; i < kTamTabCallBack; ++i) {
    // Only bytes 67..74, the 8-byte native pointer, may change; every other byte must keep the
    // 0x77 marker.
    if (i < 67 || i > 74) {
      EXPECT_EQ(tab.bytes[i], 0x77) << "offset " << i;
    }
  }
  TRotinaNotificacao r = &RotinaTeste;
  // The stored bytes are the pointer's own in-memory representation, not a little-endian rewrite
  // of it.
  EXPECT_EQ(std::memcmp(tab.bytes + 67, &r, 8), 0);
  // A null routine must read back as null, since the tool's record may hold none.
  PoeRotinaNotificacao(tab, nullptr);
  EXPECT_EQ(LeRotinaNotificacao(tab), nullptr);
}

TEST(TTabCallBack, NivelDoOperadorAntesDaRotina) {
  TTabCallBack tab;
  std::memset(tab.bytes, 0, sizeof tab.bytes);
  PoeRotinaNotificacao(tab, &RotinaTeste);
  // The operator level at 63..64 ends before the pointer at 67, so writing it after the routine
  // must leave the routine readable.
  PoeU16(tab.bytes + 63, 4);
  EXPECT_EQ(NivelOperador(tab.bytes), 4);
  EXPECT_EQ(LeRotinaNotificacao(tab), &RotinaTeste);
}

// ---- TDadosCfg ------------------------------------------------------------------------------------------

TEST(TDadosCfg, CamposNosSeusOffsets) {
  TDadosCfg d;
  // The 0xCC fill means each field must be overwritten in full to match its expected bytes.
  std::memset(d.bytes, 0xCC, sizeof d.bytes);
  char buffer[16];
  DcPoeOperacao(d, DC_EXPORTA_VAZIOS);
  DcPoeResultado(d, DC_RESULTADO_INICIAL);
  // Exactly 8 characters fill the 9-byte company field together with its terminator.
  DcPoeEmpresa(d, "12345678");
  DcPoeTamBuffer(d, 0x01020304);
  DcPoeBuffer(d, buffer);

  struct {
    const char* nome;
    std::size_t offset;
    std::string bytes;
  } const campos[] = {
      {"operacao", 0, std::string("\x03\x00", 2)},
      {"resultado", 2, std::string("\x9C\xFF", 2)},
      {"empresa", 4, std::string("12345678\0", 9)},
      {"tamanho", 13, std::string("\x04\x03\x02\x01", 4)},
  };
  for (const auto& c : campos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.bytes + c.offset), c.bytes.size()), c.bytes);
  }
  char* p = buffer;
  // The buffer pointer occupies 17..24, the record's last 8 bytes, in native representation.
  EXPECT_EQ(std::memcmp(d.bytes + 17, &p, 8), 0);

  EXPECT_EQ(DcOperacao(d), 3);
  EXPECT_EQ(DcResultado(d), -100);
  EXPECT_EQ(DcEmpresa(d), "12345678");
  EXPECT_EQ(DcTamBuffer(d), 0x01020304);
  EXPECT_EQ(DcBuffer(d), buffer);
}

TEST(TDadosCfg, EmpresaLongaOuSemTerminadorNaoPassaDoCampo) {
  TDadosCfg d;
  std::memset(d.bytes, 0, sizeof d.bytes);
  DcPoeTamBuffer(d, 77);
  // Twelve characters are cut to 8; the buffer size at offset 13, right after the field, must
  // still read 77.
  DcPoeEmpresa(d, "123456789ABC");
  EXPECT_EQ(DcEmpresa(d), "12345678");
  EXPECT_EQ(DcTamBuffer(d), 77);
  // A caller that fills all nine bytes: the text ends with the field, not in the buffer size.
  std::memset(d.bytes + 4, 'Z', 9);
  // With no zero in the field, the text is all nine bytes; the buffer size that follows is not
  // read as part of it.
  EXPECT_EQ(DcEmpresa(d), std::string(9, 'Z'));
  EXPECT_EQ(DcTamBuffer(d), 77);
  // A shorter code clears what a longer one left.
  DcPoeEmpresa(d, "ab");
  // DcPoeEmpresa zeroes all nine bytes before writing, so "ab" leaves none of the earlier 'Z's
  // behind.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.bytes + 4), 9), std::string("ab\0\0\0\0\0\0\0", 9));
}

}  // namespace
