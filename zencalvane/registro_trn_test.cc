/*
 * Checks the transaction record's byte layout against offsets typed in here by hand, kept separate
 * from the header's constants: where each text field sits, how it is cut and zero-filled, getters
 * bounded by their own range, gap bytes staying zero, the little-endian and brand forms, card
 * masking, and one whole filled record. Rows of CampoTexto, built by the CAMPO macro, let each
 * loop run the same check over every text field through that field's own setter and getter.
 */
#include "registro_trn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The layout as the log's format gives it: offset, size of the range, NUL slot at its end.
struct CampoTexto {
  // Each row names a text field, gives its range as the format gives it, and holds two calls that
  // reach its own setter and getter, so one loop can check every field.
  const char* nome;
  std::size_t ofs, tam;
  bool nul;
  std::function<void(RegistroTrn&, std::string_view)> set;
  std::function<std::string_view(const RegistroTrn&)> get;
};

// Turns a field name into a row whose lambdas call set_<name> and <name>; the name also serves as
// the trace label.
#define CAMPO(nome, ofs, tam, nul)                                                                 \
  CampoTexto {                                                                                     \
#nome, ofs, tam, nul,                                                                          \
        [](RegistroTrn & r,                                                                        \
           std::string_view v) { r.set_##nome(v); }, [](const RegistroTrn& r) { return r.nome(); } \
  }

// The offsets are typed from the format, not taken from the header's constants, so a wrong
// constant fails here. The merchant code is left out because its setter pads with blanks; it is
// checked on its own.
std::vector<CampoTexto> CamposTexto() {
  return {
      CAMPO(terminal, 0, 9, true),
      CAMPO(pdv, 9, 3, false),
      CAMPO(nsu, 12, 7, true),
      CAMPO(documento, 19, 10, true),
      CAMPO(cod_processamento, 31, 7, true),
      CAMPO(cod_resposta, 38, 2, false),
      CAMPO(data_log, 45, 5, true),
      CAMPO(hora_log, 50, 7, true),
      CAMPO(cartao, 57, 20, true),
      CAMPO(nsu_original, 103, 7, true),
      CAMPO(valor, 112, 13, true),
      CAMPO(dados_cartao, 125, 5, true),
      CAMPO(parcelas, 130, 3, true),
      CAMPO(cod_autorizacao, 133, 7, true),
      CAMPO(doc_original, 147, 10, true),
      CAMPO(empresa, 185, 9, true),
      CAMPO(pos_entry, 194, 3, false),
      CAMPO(data_original, 197, 4, false),
      CAMPO(hora_original, 201, 6, false),
  };
}

// Byte offsets of the one-byte and 16-bit fields.
const std::size_t kBytesSoltos[] = {29, 30, 140, 146, 207, 208, 210, 211};

// Copies n raw bytes from ofs, zeros included, so NUL slots can be compared too.
std::string Bytes(const RegistroTrn& r, std::size_t ofs, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(r.dados()) + ofs, n);
}

// Every field is written at its offset, cut to its width with its NUL slot kept zero, and touches nothing
// outside its range.
TEST(RegistroTrn, TextFieldsAtTheirOffsets) {
  for (const CampoTexto& c : CamposTexto()) {
    SCOPED_TRACE(c.nome);
    // The number of characters a field holds: one fewer than its range when the range ends in a
    // NUL slot.
    const std::size_t cap = c.nul ? c.tam - 1 : c.tam;
    RegistroTrn r;
    c.set(r, std::string(cap + 5, 'Q'));  // longer than the field: cut
    EXPECT_EQ(c.get(r), std::string(cap, 'Q'));
    for (std::size_t i = 0; i < TAM_REGISTRO_TRN; ++i) {
      const bool dentro = i >= c.ofs && i < c.ofs + cap;
      // Outside the field's own characters every byte must be zero, the NUL slot included.
      ASSERT_EQ(r.dados()[i], dentro ? 'Q' : 0) << "byte " << i;
    }
    c.set(r, "ab");  // shorter: the rest of the range back to zero
    EXPECT_EQ(c.get(r), "ab");
    // For the two-byte cod_resposta range nothing follows "ab"; for the other fields the rest of
    // the range must be zero.
    EXPECT_EQ(Bytes(r, c.ofs, c.tam), std::string("ab") + std::string(c.tam - 2, '\0'));
  }
}

// A record read from disk may have no NUL where one belongs: getters stop at their own range.
TEST(RegistroTrn, GettersNeverRunIntoTheNextField) {
  RegistroTrn r;
  // There is no zero byte anywhere, so only the range bounds can stop a getter.
  std::memset(r.dados(), 'X', TAM_REGISTRO_TRN);
  for (const CampoTexto& c : CamposTexto()) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(c.get(r).size(), c.nul ? c.tam - 1 : c.tam);
    // The getter views the record's bytes in place, not a copy.
    EXPECT_EQ(c.get(r).data(), reinterpret_cast<const char*>(r.dados()) + c.ofs);
  }
  // A sixteen-byte range with a NUL slot gives at most 15 characters.
  EXPECT_EQ(r.estabelecimento().size(), 15u);
}

// Every field filled to its width: the bytes no field covers are still zero.
TEST(RegistroTrn, UncoveredBytesStayZero) {
  RegistroTrn r;
  std::vector<bool> coberto(TAM_REGISTRO_TRN, false);
  for (const CampoTexto& c : CamposTexto()) {
    // c.tam characters is one more than a NUL field holds, so this also checks that the setter
    // cuts at capacity.
    c.set(r, std::string(c.tam, '9'));
    for (std::size_t i = c.ofs; i < c.ofs + c.tam; ++i)
      coberto[i] = true;
  }
  // Twenty characters are cut to 15. The range is marked covered by hand because it is not a table
  // row.
  r.set_estabelecimento(std::string(20, 'E'));
  for (std::size_t i = 169; i < 185; ++i)
    coberto[i] = true;
  r.set_estado(0xFF);
  r.set_tipo_trn(0xFF);
  r.set_rede(0xFF);
  r.set_seq_pdv(0xFF);
  r.set_versao_cliente(0xFFFF);
  r.set_rede_alternativa(0xFFFF);
  for (std::size_t i : kBytesSoltos)
    coberto[i] = true;
  std::vector<std::size_t> descobertos;
  for (std::size_t i = 0; i < TAM_REGISTRO_TRN; ++i) {
    if (!coberto[i]) {
      descobertos.push_back(i);
      EXPECT_EQ(r.dados()[i], 0) << "byte " << i;
    }
  }
  // The gaps of the layout: 40-44, 77-102, 110-111, 141-145, 157-168, 209, 212-213.
  EXPECT_EQ(descobertos.size(), 5u + 26 + 2 + 5 + 12 + 1 + 2);
  EXPECT_EQ(r.dados()[29], 0xFF);
  EXPECT_EQ(r.dados()[140], 0xFF);
  EXPECT_EQ(r.dados()[146], 0xFF);
}

TEST(RegistroTrn, BrandFormAndLittleEndianFields) {
  RegistroTrn r;
  r.set_pdv("123");
  EXPECT_FALSE(r.tem_bandeira());
  EXPECT_EQ(r.bandeira(), 0);
  r.set_bandeira(7);
  // In the brand form, '#' sits at byte 9 and the code follows little-endian, so 7 gives 07 00 and
  // 0x1234 gives 34 12.
  EXPECT_EQ(Bytes(r, 9, 3), std::string("#\x07\x00", 3));
  EXPECT_TRUE(r.tem_bandeira());
  EXPECT_EQ(r.bandeira(), 7);
  r.set_bandeira(0x1234);
  EXPECT_EQ(Bytes(r, 9, 3), "#\x34\x12");
  EXPECT_EQ(r.bandeira(), 0x1234);
  // Byte 12, the first byte of the NSU, is left untouched by the brand setter.
  EXPECT_EQ(r.dados()[12], 0);

  r.set_versao_cliente(0x0102);
  r.set_rede_alternativa(0xA1B2);
  EXPECT_EQ(Bytes(r, 207, 2), "\x02\x01");
  EXPECT_EQ(Bytes(r, 210, 2), "\xB2\xA1");
  EXPECT_EQ(r.versao_cliente(), 0x0102);
  EXPECT_EQ(r.rede_alternativa(), 0xA1B2);
  // The gap bytes next to the 16-bit fields stay zero.
  EXPECT_EQ(r.dados()[209], 0);
  EXPECT_EQ(r.dados()[212], 0);

  RegistroTrn copia;
  // Round trip: carrega reads a whole record, copia_para writes the same 214 bytes back, and limpa
  // zeroes them.
  copia.carrega(r.dados());
  EXPECT_EQ(copia.rede_alternativa(), 0xA1B2);
  uint8_t saida[TAM_REGISTRO_TRN];
  copia.copia_para(saida);
  EXPECT_EQ(std::memcmp(saida, r.dados(), TAM_REGISTRO_TRN), 0);
  copia.limpa();
  EXPECT_EQ(copia.rede_alternativa(), 0);
}

TEST(RegistroTrn, MerchantCodeIsBlankPaddedTo15) {
  RegistroTrn r;
  r.set_estabelecimento("1234567890");
  EXPECT_EQ(r.estabelecimento(), "1234567890     ");
  // Ten characters are padded with five blanks, then comes the NUL slot at byte 184.
  EXPECT_EQ(Bytes(r, 169, 16), std::string("1234567890     \0", 16));
  r.set_estabelecimento("12345678901234567");
  EXPECT_EQ(r.estabelecimento(), "123456789012345");
  // Seventeen characters are cut to 15; the NUL slot and empresa's first byte at 185 stay zero.
  EXPECT_EQ(r.dados()[184], 0);
  EXPECT_EQ(r.dados()[185], 0);
}

TEST(RegistroTrn, CardMasking) {
  // Masking keeps the six leading and four trailing characters: 16 digits give six '*', 19 give
  // nine, and 11 give one.
  const struct {
    const char* cartao;
    const char* mascarado;
  } casos[] = {
      {"4000123412341234", "400012******1234"},
      {"4000123412341234567", "400012*********4567"},
      {"40001234123", "400012*4123"},
      {"4000121234", "4000121234"},  // ten or fewer: nothing between the two ends
      {"", ""},
  };
  for (const auto& c : casos) {
    RegistroTrn r;
    r.set_cartao(c.cartao);
    r.mascara_cartao();
    EXPECT_EQ(r.cartao(), c.mascarado);
    // The byte after the masked number is still its terminator.
    EXPECT_EQ(r.dados()[57 + std::strlen(c.cartao)], 0);
  }
}

// A debit purchase with a 16-digit card, as the request handling fills it.
TEST(RegistroTrn, DebitPurchaseExample) {
  RegistroTrn r;
  r.set_terminal("TERM0001");
  r.set_pdv("012");
  r.set_nsu("000123");
  r.set_estado(1);
  r.set_tipo_trn(' ');
  r.set_cod_processamento("002660");
  r.set_data_log("0315");
  r.set_hora_log("142530");
  r.set_cartao("4000123412341234");
  r.mascara_cartao();
  r.set_valor("000000001500");
  r.set_dados_cartao("2512");
  r.set_rede(69);
  r.set_seq_pdv(3);
  r.set_estabelecimento("LOJA01");
  r.set_empresa("00000001");
  r.set_pos_entry("080");
  r.set_versao_cliente(2);

  std::string esperado(TAM_REGISTRO_TRN, '\0');
  auto poe = [&](std::size_t ofs, const std::string& v) { esperado.replace(ofs, v.size(), v); };
  poe(0, "TERM0001");
  // The PDV and NSU ranges are adjacent (9-11 and 12-18), so one string fills both.
  poe(9, "012000123");
  // Byte 29 holds estado 1 and byte 30 holds tipo ' ', then cod_processamento starts at byte 31.
  poe(29, "\x01 002660");
  poe(45, "0315");
  poe(50, "142530");
  poe(57, "400012******1234");
  poe(112, "000000001500");
  poe(125, "2512");
  esperado[140] = 69;
  esperado[146] = 3;
  poe(169, "LOJA01         ");
  poe(185, "00000001");
  poe(194, "080");
  esperado[207] = 2;
  EXPECT_EQ(Bytes(r, 0, TAM_REGISTRO_TRN), esperado);
  // Card digits 7 to 12, at bytes 57 + 6 = 63 through 68, are the masked ones.
  for (std::size_t i = 63; i <= 68; ++i)
    EXPECT_EQ(r.dados()[i], '*');
}

}  // namespace
