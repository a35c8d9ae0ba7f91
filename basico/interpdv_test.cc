/*
 * Exercises the PDV link layer in four groups: the 30-byte header codec and the length-prefixed
 * field format; builders for plain answers and for function-254 announcements; routing, naming and
 * flag helpers; and the live link over real message queues. The codec tests call the functions
 * directly and compare exact bytes. PdvLinkTest plays the core: it creates the answer queue before
 * inicia_comunicacao_pdv and opens the request queue afterwards, then checks what recebe_pdv and
 * EnviaMensagemPdv move and what lands in the audit file. PdvFatalTest runs the paths that assert
 * or exit in forked children, with trace sent to stderr so the death-test patterns can match it.
 */
#include "interpdv.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kr_time.h"
#include "kr_trace.h"
#include "msgqueue.h"
#include "rot_arqs.h"
#include "rot_aux.h"
#include "sink_modulo.h"
#include "testsupport/audit_teste.h"
#include "testsupport/kr_testroot.h"

namespace {

// Wraps raw bytes, NULs included, in a std::string so gtest can compare and print whole buffers.
std::string Bytes(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ---- Codec ----------------------------------------------------------------------------------------------

PdvHeader HeaderExemplo() {
  // Every field holds a distinct non-zero value, so a misplaced offset shows. versao_cliente 768
  // is 0x0300 and must encode as 00 03, tamanho_corpo 0x1234 as 34 12, and sequencia 0xFE has its
  // top bit set.
  PdvHeader h;
  h.versao_cliente = 768;
  h.tipo = 1;
  h.funcao = '8';
  std::memcpy(h.terminal, "T0000001", 8);
  std::memcpy(h.pdv, "007", 3);
  h.sequencia = 0xFE;
  std::memcpy(h.reservado, "\x01\x02\x03\x04", 4);
  std::memcpy(h.empresa, "00000042", 8);
  h.tamanho_corpo = 0x1234;
  return h;
}

TEST(PdvHeaderTest, EncodesEachFieldAtItsOffsetLittleEndian) {
  // One spare byte past the header, pre-filled with 0xEE, detects any write beyond kPdvTamHeader.
  uint8_t b[kPdvTamHeader + 1];
  std::memset(b, 0xEE, sizeof b);
  ASSERT_EQ(KR_SUCCESS, PdvHeaderCodifica(HeaderExemplo(), b, kPdvTamHeader));
  // Expected layout, summing to 30 bytes: version 2 LE, tipo 1, funcao 1, terminal 8, pdv 3
  // (offsets 12 to 14), sequencia 1, reservado 4, empresa 8, and the body length 2 LE at offset
  // 28.
  const std::string esperado = std::string("\x00\x03", 2) +
                               "\x01"
                               "8"
                               "T0000001"
                               "007"
                               "\xFE"
                               "\x01\x02\x03\x04" +
                               "00000042"
                               "\x34\x12";
  ASSERT_EQ(kPdvTamHeader, esperado.size());
  EXPECT_EQ(esperado, Bytes(b, kPdvTamHeader));
  EXPECT_EQ(0xEE, b[kPdvTamHeader]) << "wrote past the header";

  // Decoding and re-encoding must give back the same 30 bytes, so decoding loses nothing, the
  // reserved bytes included.
  PdvHeader lido;
  ASSERT_EQ(KR_SUCCESS, PdvHeaderDecodifica(b, kPdvTamHeader, &lido));
  uint8_t de_novo[kPdvTamHeader];
  ASSERT_EQ(KR_SUCCESS, PdvHeaderCodifica(lido, de_novo, sizeof de_novo));
  EXPECT_EQ(0, std::memcmp(b, de_novo, kPdvTamHeader));
  EXPECT_EQ(768, lido.versao_cliente);
  EXPECT_EQ(0x1234, lido.tamanho_corpo);
  EXPECT_EQ(0xFE, lido.sequencia);

  // A buffer one byte short of a header and a null source are both refused with KR_EINVAL rather
  // than handled partially.
  EXPECT_EQ(KR_EINVAL, PdvHeaderCodifica(HeaderExemplo(), b, kPdvTamHeader - 1));
  EXPECT_EQ(KR_EINVAL, PdvHeaderDecodifica(b, kPdvTamHeader - 1, &lido));
  EXPECT_EQ(KR_EINVAL, PdvHeaderDecodifica(nullptr, kPdvTamHeader, &lido));
}

// ---- Fields ---------------------------------------------------------------------------------------------

struct CasoCampo {
  // Tag to write, number of data bytes, expected total bytes on the wire, and the exact prefix
  // expected before the data.
  char tag;
  std::size_t dados;
  std::size_t total;
  std::string prefixo;
};

class PdvCampoTest : public ::testing::TestWithParam<CasoCampo> {};

TEST_P(PdvCampoTest, WritesTheFormAndReadsItBack) {
  const CasoCampo& c = GetParam();
  // The data cycles through 'a' to 'z', so a shifted or truncated copy shows in the comparison.
  std::vector<uint8_t> dados(c.dados);
  for (std::size_t i = 0; i < dados.size(); ++i)
    dados[i] = static_cast<uint8_t>('a' + i % 26);
  // Eight guard bytes of 0xEE after the expected total catch an overrun; only c.total is offered
  // as room.
  std::vector<uint8_t> buf(c.total + 8, 0xEE);
  std::size_t usados = 0;
  ASSERT_EQ(KR_SUCCESS, PdvEscreveCampo(buf.data(), c.total, c.tag, dados.data(), dados.size(), &usados));
  EXPECT_EQ(c.total, usados);
  EXPECT_EQ(c.total, PdvTamanhoCampo(c.tag, c.dados));
  EXPECT_EQ(c.prefixo, Bytes(buf.data(), c.prefixo.size()));
  // In every form the data follows the prefix byte for byte.
  EXPECT_EQ(Bytes(dados.data(), dados.size()), Bytes(buf.data() + c.prefixo.size(), dados.size()));
  EXPECT_EQ(0xEE, buf[c.total]);

  // Read back: the 'X' form carries its real tag as first data byte, so it reads as that tag.
  PdvCampo campo;
  std::size_t pos = 0;
  ASSERT_EQ(KR_SUCCESS, PdvLeCampo(buf.data(), usados, &pos, &campo));
  EXPECT_EQ(usados, pos);
  // Only the kPdvTagLongo cases take this branch: the reader treats their first data byte, 'a', as
  // the tag and reports one byte less. The long forms written for 'I' 255 or 'Z' 300 already carry
  // their real tag after the count, so they read back as 'I' or 'Z' with the full data.
  if (c.tag == kPdvTagLongo) {
    EXPECT_EQ(static_cast<char>(dados[0]), campo.tag);
    EXPECT_EQ(c.dados - 1, campo.tamanho);
  } else {
    EXPECT_EQ(c.tag, campo.tag);
    EXPECT_EQ(c.dados, campo.tamanho);
    EXPECT_EQ(Bytes(dados.data(), dados.size()), Bytes(campo.dados, campo.tamanho));
  }
  // Once pos reaches the given length, the next read reports KR_FINISHED, not an error.
  EXPECT_EQ(KR_FINISHED, PdvLeCampo(buf.data(), usados, &pos, &campo));

  // One byte short of room: refused, nothing written.
  std::vector<uint8_t> curto(c.total, 0xEE);
  // Capacity is c.total - 1 and the buffer is pre-filled, so the whole vector must still be 0xEE.
  // This shows room is checked before the first byte is written. For the empty 'D' case that is
  // room for 1 byte against the 2 needed.
  EXPECT_EQ(KR_ENOSPC,
            PdvEscreveCampo(curto.data(), c.total - 1, c.tag, dados.data(), dados.size(), &usados));
  EXPECT_EQ(std::vector<uint8_t>(c.total, 0xEE), curto);
}

// Short form: a count byte covering tag plus data, then the tag, then the data. So 'D' 10 gives
// 0x0B and 12 bytes, and 'I' 254 gives 0xFF and 256 bytes. At 255 data bytes the count 256 no
// longer fits a byte, so the long form is used: 0x01, 'X', a 2-byte LE count (0x0100 = 255 + tag),
// the tag and the data, 260 bytes. Written as 'X' directly, the count excludes a tag: 300 gives
// 0x012C and 304 bytes.
INSTANTIATE_TEST_SUITE_P(Formas, PdvCampoTest,
                         ::testing::Values(CasoCampo{'D', 0, 2,
                                                     std::string("\x01"
                                                                 "D",
                                                                 2)},
                                           CasoCampo{'D', 10, 12,
                                                     "\x0B"
                                                     "D"},
                                           CasoCampo{'I', 254, 256,
                                                     "\xFF"
                                                     "I"},
                                           CasoCampo{'I', 255, 260,
                                                     std::string("\x01"
                                                                 "X"
                                                                 "\x00\x01"
                                                                 "I",
                                                                 5)},
                                           CasoCampo{'Z', 300, 305,
                                                     "\x01"
                                                     "X"
                                                     "\x2D\x01"
                                                     "Z"},
                                           CasoCampo{'X', 10, 14,
                                                     std::string("\x01"
                                                                 "X"
                                                                 "\x0A\x00",
                                                                 4)},
                                           CasoCampo{'X', 300, 304,
                                                     "\x01"
                                                     "X"
                                                     "\x2C\x01"}));

// The long count is 16 bits and includes the tag byte for a real tag. 'I' with 65534 bytes counts
// 65535 and fits, while 65535 would count 65536 and is refused. Plain 'X' counts data only, so its
// limit is one byte higher.
TEST(PdvCampoLimitesTest, RefusesWhatTheFormatCannotCarry) {
  std::vector<uint8_t> grande(70000, 'a');
  std::vector<uint8_t> buf(70010);
  std::size_t usados = 99;
  EXPECT_EQ(KR_EMSGSIZE, PdvEscreveCampo(buf.data(), buf.size(), 'I', grande.data(), 65535, &usados));
  // A refused write resets usados to 0 from the 99 it started with.
  EXPECT_EQ(0u, usados);
  EXPECT_EQ(KR_SUCCESS, PdvEscreveCampo(buf.data(), buf.size(), 'I', grande.data(), 65534, &usados));
  EXPECT_EQ(KR_SUCCESS, PdvEscreveCampo(buf.data(), buf.size(), 'X', grande.data(), 65535, &usados));
  EXPECT_EQ(KR_EMSGSIZE, PdvEscreveCampo(buf.data(), buf.size(), 'X', grande.data(), 65536, &usados));
  EXPECT_EQ(KR_EINVAL, PdvEscreveCampo(buf.data(), buf.size(), 'I', nullptr, 3, &usados));
}

// A valid body of three fields, damaged byte by byte: the reader stops at the damage and never reads past
// the body.
TEST(PdvCampoLimitesTest, DamagedBodiesAreRefusedNotOverrun) {
  // Built body: 'D' "abc" at offsets 0 to 4 (count byte 0x04), the 305-byte long 'I' field at 5 to
  // 309 with its 2-byte count at 7 and 8, and the 4-byte 'H' "00" at 310 to 313, 314 bytes in all.
  std::vector<uint8_t> corpo(400);
  std::size_t pos = 0, usados = 0;
  const std::string longo(300, 'L');
  ASSERT_EQ(KR_SUCCESS, PdvEscreveCampo(corpo.data(), corpo.size(), 'D', "abc", 3, &usados));
  pos += usados;
  ASSERT_EQ(KR_SUCCESS,
            PdvEscreveCampo(corpo.data() + pos, corpo.size() - pos, 'I', longo.data(), 300, &usados));
  pos += usados;
  ASSERT_EQ(KR_SUCCESS, PdvEscreveCampo(corpo.data() + pos, corpo.size() - pos, 'H', "00", 2, &usados));
  pos += usados;
  corpo.resize(pos);  // 5 + 305 + 4

  struct Dano {
    const char* nome;
    std::size_t offset;  // bytes replaced from here
    std::string valor;
    std::size_t cortar;  // body cut to this length (0: not cut)
    int campos_ok;       // fields read before the error
  };
  // Traced: a zero count at offset 0 fails the first field, as does a count of 5 with only 5 bytes
  // present, since the field needs 6. A zero or 0x01FF count at offset 7 fails the second field
  // after 'D' was read. Cutting to 8 bytes leaves the long count's high byte missing, and cutting
  // to 313 drops the last byte of 'H'. Writing 0x04 at offset 0 leaves the byte as it was, so only
  // the cut matters there. corpo.size() is already 314 here.
  const Dano danos[] = {
      {"short length zero", 0, std::string(1, '\0'), 0, 0},
      {"short length past the end", 0, "\x05", 5, 0},
      {"long length zero", 7, std::string(2, '\0'), 0, 1},
      {"long length past the end", 7, "\xFF\x01", 0, 1},
      {"cut inside the long header", 0, "\x04", 8, 1},
      {"cut inside the last field", 0, "\x04", corpo.size() - 1, 2},
  };
  for (const Dano& d : danos) {
    SCOPED_TRACE(d.nome);
    std::vector<uint8_t> b = corpo;
    std::memcpy(b.data() + d.offset, d.valor.data(), d.valor.size());
    if (d.cortar) b.resize(d.cortar);
    // The reader sees exactly b.size() bytes: ASan catches any read past them.
    std::vector<uint8_t> exato(b);
    std::size_t p = 0;
    PdvCampo campo;
    int lidos = 0;
    int rc;
    // Counts fields read with success up to the first failure; every damage must end in
    // KR_EBADMSG, never KR_FINISHED.
    while ((rc = PdvLeCampo(exato.data(), exato.size(), &p, &campo)) == KR_SUCCESS)
      ++lidos;
    EXPECT_EQ(KR_EBADMSG, rc);
    EXPECT_EQ(d.campos_ok, lidos);
  }
}

// ---- Plain answers and announcements --------------------------------------------------------------------

TEST(PdvRespostaTest, PlainAnswerKeepsRequestHeaderAndHasTheSizesOfTheFormat) {
  // Request of 60 bytes: a 30-byte header plus 30 filler bytes '9', none of which appear in the
  // answer body.
  uint8_t pedido[60];
  ASSERT_EQ(KR_SUCCESS, PdvHeaderCodifica(HeaderExemplo(), pedido, sizeof pedido));
  std::memset(pedido + kPdvTamHeader, '9', sizeof pedido - kPdvTamHeader);
  uint8_t out[kPdvTamBuffer];
  std::size_t tam = 0;
  // tipo 255 replaces the request's tipo. The body is a 'D' field with the ten-character text and
  // an 'H' field with "S4".
  ASSERT_EQ(KR_SUCCESS,
            PdvMontaRespostaSimples(pedido, sizeof pedido, 255, "0123456789", "S4", out, sizeof out, &tam));
  // 129 = 30 header + 99 body. The body is the 12-byte 'D' field (count 0x0B = tag + 10
  // characters) and an 87-byte 'H' field whose count 0x56 = 86 covers the tag, "S4" and 83 NUL
  // bytes of padding.
  EXPECT_EQ(129u, tam);
  PdvHeader h;
  ASSERT_EQ(KR_SUCCESS, PdvHeaderDecodifica(out, tam, &h));
  EXPECT_EQ(99, h.tamanho_corpo);
  EXPECT_EQ(255, h.tipo);
  // Every other header byte as in the request, the reserved bytes included.
  for (std::size_t i = 0; i < kPdvOffTamCorpo; ++i) {
    if (i != kPdvOffTipo) {
      EXPECT_EQ(pedido[i], out[i]) << "byte " << i;
    }
  }
  const std::string corpo = Bytes(out + kPdvTamHeader, 99);
  EXPECT_EQ(
      "\x0B"
      "D0123456789",
      corpo.substr(0, 12));
  EXPECT_EQ(std::string("\x56"
                        "HS4") +
                std::string(83, '\0'),
            corpo.substr(12));

  // Room for 128 bytes: refused.
  EXPECT_EQ(KR_ENOSPC, PdvMontaRespostaSimples(pedido, sizeof pedido, 0, "0123456789", "00", out, 128, &tam));
  // A 29-byte request is one byte short of a full header and is refused.
  EXPECT_EQ(KR_EINVAL, PdvMontaRespostaSimples(pedido, 29, 0, "x", "00", out, sizeof out, &tam));
  EXPECT_EQ(KR_EINVAL, PdvMontaRespostaSimples(pedido, sizeof pedido, 0, "x", "0", out, sizeof out, &tam));
}

TEST(PdvRespostaTest, AnnouncementsHaveZeroHeadersButFunction254) {
  uint8_t out[kPdvTamBuffer];
  std::size_t tam = 0;
  ASSERT_EQ(KR_SUCCESS, PdvMontaAnuncioServicos(out, sizeof out, &tam));
  // Services announcement traced: header bytes 0 to 2 are zero and funcao 0xFE is at byte 3. The
  // terminal is eight '*', the other 16 header bytes are zero and the body length is 6. The body
  // is one 'y' field whose count 5 covers the tag and four characters.
  const std::string servicos = std::string("\0\0\0\xFE", 4) + "********" + std::string(16, '\0') +
                               std::string("\x06\x00", 2) +
                               "\x05"
                               "y1;7;";
  EXPECT_EQ(servicos, Bytes(out, tam));

  const char* creditos[] = {"411111", "5500"};
  const char* debitos[] = {"6062"};
  // Same function-254 header, but the terminal is zero and the given empresa sits at bytes 20 to
  // 27. Each credit BIN becomes a 'c' field and each debit BIN a 'd' field, in that order, with
  // counts 7, 5 and 5 for a 20-byte body.
  ASSERT_EQ(KR_SUCCESS, PdvMontaAnuncioBins("00000042", creditos, 2, debitos, 1, out, sizeof out, &tam));
  const std::string corpo =
      "\x07"
      "c411111"
      "\x05"
      "c5500"
      "\x05"
      "d6062";
  const std::string bins = std::string("\0\0\0\xFE", 4) + std::string(16, '\0') + "00000042" +
                           std::string(1, static_cast<char>(corpo.size())) + std::string(1, '\0') + corpo;
  EXPECT_EQ(bins, Bytes(out, tam));
  // With one byte less than the exact size, the whole announcement is refused.
  EXPECT_EQ(KR_ENOSPC, PdvMontaAnuncioBins("00000042", creditos, 2, debitos, 1, out, tam - 1, &tam));
}

// ---- Routing, names, flags ------------------------------------------------------------------------------

TEST(PdvRoteamentoTest, ThreeDigitsOrTheLeadingDigits) {
  struct Caso {
    const char* pdv;
    int rc;
    uint16_t numero;
  };
  // Three ASCII digits give the number and KR_SUCCESS. Anything else gives KR_EINVAL, with n
  // holding what the leading part yields as listed: "12a" gives 12, " 07" gives 7, and "x07" or
  // "-01" give 0.
  const Caso casos[] = {{"007", KR_SUCCESS, 7},
                        {"000", KR_SUCCESS, 0},
                        {"999", KR_SUCCESS, 999},
                        {"12a", KR_EINVAL, 12},
                        {" 07", KR_EINVAL, 7},
                        {"7x ", KR_EINVAL, 7},
                        {"x07", KR_EINVAL, 0},
                        {"-01", KR_EINVAL, 0},
                        {"\0"
                         "07",
                         KR_EINVAL, 0}};
  for (const Caso& c : casos) {
    uint8_t msg[kPdvTamHeader] = {};
    std::memcpy(msg + kPdvOffPdv, c.pdv, 3);
    // Starting n at 1234 shows the function writes n in every case, failures included.
    uint16_t n = 1234;
    EXPECT_EQ(c.rc, PdvNumeroRoteamento(msg, sizeof msg, &n)) << c.pdv;
    EXPECT_EQ(c.numero, n) << c.pdv;
  }
  // Fourteen bytes end before the third PDV byte at offset 14, so the call fails and sets n to 0.
  uint8_t curto[14] = {};
  uint16_t n = 1;
  EXPECT_EQ(KR_EINVAL, PdvNumeroRoteamento(curto, sizeof curto, &n));
  EXPECT_EQ(0, n);
}

TEST(PdvNomesTest, NetworkNumberInBase36UpToFourDigits) {
  struct Caso {
    long rede;
    int rc;
    const char* sufixo;
  };
  // Lower-case base 36 without padding: 69 = 1*36 + 33 gives "1x", 36 gives "10", and 36^4 - 1 =
  // 1679615 gives "zzzz". 36^4 and negative values give KR_ERANGE.
  const Caso casos[] = {{69, KR_SUCCESS, "1x"},        {0, KR_SUCCESS, "0"},     {35, KR_SUCCESS, "z"},
                        {36, KR_SUCCESS, "10"},        {1295, KR_SUCCESS, "zz"}, {46655, KR_SUCCESS, "zzz"},
                        {1679615, KR_SUCCESS, "zzzz"}, {1679616, KR_ERANGE, ""}, {-1, KR_ERANGE, ""}};
  for (const Caso& c : casos) {
    char s[8] = "";
    EXPECT_EQ(c.rc, PdvSufixoRede(c.rede, s, sizeof s)) << c.rede;
    if (c.rc == KR_SUCCESS) {
      EXPECT_STREQ(c.sufixo, s) << c.rede;
    }
  }
  char s[4];
  // "zzzz" plus its terminator needs 5 bytes, so a 4-byte buffer gets KR_ENOSPC.
  EXPECT_EQ(KR_ENOSPC, PdvSufixoRede(1679615, s, sizeof s));

  char nome[kPdvTamNomeFila];
  // Request and answer queue names end in the network's base-36 suffix; the reentry queue ends in
  // "000" for network 69 as well.
  ASSERT_EQ(KR_SUCCESS, PdvNomeFila(FilaPdv::kPedidos, 69, nome, sizeof nome));
  EXPECT_STREQ("Zentu/queues/pdvwr.1x", nome);
  ASSERT_EQ(KR_SUCCESS, PdvNomeFila(FilaPdv::kRespostas, 69, nome, sizeof nome));
  EXPECT_STREQ("Zentu/queues/pdvrd.1x", nome);
  ASSERT_EQ(KR_SUCCESS, PdvNomeFila(FilaPdv::kReentrada, 69, nome, sizeof nome));
  EXPECT_STREQ("Zentu/queues/gpdvrd.000", nome);
  // The request name for network 69 has 21 characters, so 21 bytes leave no room for the
  // terminator.
  EXPECT_EQ(KR_ENOSPC, PdvNomeFila(FilaPdv::kPedidos, 69, nome, 21));
  EXPECT_EQ(KR_ERANGE, PdvNomeFila(FilaPdv::kPedidos, 1679616, nome, sizeof nome));
}

TEST(PdvNomesTest, FlagsByBuildKind) {
  // Only the exact lower-case string "legado" selects 3 and 5. A capital letter, any other kind,
  // an empty string or null all give 65.
  EXPECT_EQ(3, PdvFlagsFila("legado", FilaPdv::kPedidos));
  EXPECT_EQ(5, PdvFlagsFila("legado", FilaPdv::kRespostas));
  EXPECT_EQ(3, PdvFlagsFila("legado", FilaPdv::kReentrada));
  for (const char* tipo : {"producao", "Legado", "", static_cast<const char*>(nullptr)}) {
    for (FilaPdv f : {FilaPdv::kPedidos, FilaPdv::kRespostas, FilaPdv::kReentrada}) {
      EXPECT_EQ(65, PdvFlagsFila(tipo, f));
    }
  }
}

// ---- The link over real queues --------------------------------------------------------------------------

KR_BASICO_META Meta(int32_t modo_link, const char* tipo_build = "producao") {
  // Link mode and build kind are the values the tests vary. rede 69 makes the suffix "1x" that
  // appears in every queue name below; the descriptive strings only fill the record.
  KR_BASICO_META m{};
  m.versao = "6.1.0.12";
  m.descricao = "Modulo Zentu - Calvane";
  m.tipo_build = tipo_build;
  m.revisao = "e80e2ddbcfb8";
  m.data_build = "20200317";
  m.processador = "x86-64";
  m.sistema = "linux";
  m.compilador = "gcc12";
  m.fabricante = "";
  m.aviso_legal = "";
  m.fabricante2 = "";
  m.modo_link = modo_link;
  m.rede = 69;
  return m;
}

// A request: header with PDV "007" and a body of NUL-terminated fields, padded with NULs to `total`.
std::string Pedido(const std::string& corpo, std::size_t total = 0, const char* pdv = "007") {
  // Starts from the sample header, so the other header fields stay fixed. With total 0 or too
  // small no padding is added, and tamanho_corpo equals the body actually appended.
  PdvHeader h = HeaderExemplo();
  std::memcpy(h.pdv, pdv, 3);
  std::string b = corpo;
  if (total > kPdvTamHeader + b.size()) b.resize(total - kPdvTamHeader, '\0');
  h.tamanho_corpo = static_cast<uint16_t>(b.size());
  uint8_t cab[kPdvTamHeader];
  EXPECT_EQ(KR_SUCCESS, PdvHeaderCodifica(h, cab, sizeof cab));
  return Bytes(cab, sizeof cab) + b;
}

std::string CaminhoSocket(const char* nome) {
  // Resolves a queue name with module flags to its system name, then to the path of the Unix
  // socket behind it, so a raw socket can stand in for one end of a queue.
  char sistema[KR_MSGQUEUE_SYSNAME_SIZE];
  char caminho[256];
  EXPECT_EQ(KR_SUCCESS, KR_MsgQueueSystemName(nome, KR_MSGQUEUE_FLAGS_MODULE, sistema, sizeof sistema));
  EXPECT_EQ(KR_SUCCESS, KR_MsgQueueSocketPath(sistema, caminho, sizeof caminho));
  return caminho;
}

// A datagram socket bound where the core's answer queue lives: it sees the pieces as they travel, the
// control messages included (a queue reader consumes 8192 silently).
class SocketBruto {
 public:
  // Removes any old socket file first, since bind on an existing Unix socket path fails.
  explicit SocketBruto(const std::string& caminho) : caminho_(caminho) {
    std::filesystem::create_directories(std::filesystem::path(caminho).parent_path());
    ::unlink(caminho.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", caminho.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
  }
  ~SocketBruto() {
    ::close(fd_);
    ::unlink(caminho_.c_str());
  }
  SocketBruto(const SocketBruto&) = delete;
  SocketBruto& operator=(const SocketBruto&) = delete;

  // The next datagram, waiting up to 10 s; empty when none came.
  std::string Recebe() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 10000 ms. A timeout or poll error yields the empty string, for which TipoPeca
    // returns -1.
    if (poll(&p, 1, 10000) != 1) return "";
    char buf[20000];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string caminho_;
  int fd_ = -1;
};

// Piece type of a mailslot piece: FA data, FC control 4096, FD control 8192.
int TipoPeca(const std::string& peca) {
  // Anything shorter than 4 bytes or lacking the 3-byte piece prefix gives -1; otherwise the
  // fourth byte is the piece type.
  if (peca.size() < 4 || peca.compare(0, 3, "\xFE\xFF\xFD") != 0) return -1;
  return static_cast<uint8_t>(peca[3]);
}

// Runs the real link with the test playing the core: leitor_ is the core's answer queue, and
// escritor_ is its handle on the module's request queue.
class PdvLinkTest : public ::testing::Test {
 protected:
  // Audit is written under root_, the module sink is registered, the stop flag is cleared and
  // console trace is turned off, so each test starts with no pending stop.
  void SetUp() override {
    IniciaAuditTeste(root_);
    SinkModuloConfig cfg;
    cfg.limiar_mensagem = 1000;
    ASSERT_EQ(KR_SUCCESS, RegistraSinkModulo(&cfg));
    ZeraFlagParada();
    DefineTraceConsole(false);
  }
  void TearDown() override {
    // The link is finished before the test's own queue handles close, and the trace sink is reset
    // before the audit ends.
    EXPECT_EQ(KR_SUCCESS, FinalizaComunicacaoPdv());
    (void)KR_MsgQueueClose(escritor_);
    (void)KR_MsgQueueClose(leitor_);
    KR_TraceSinkReset();
    EncerraAuditTeste();
  }

  // The core's answer queue first (the module waits for it), then the link, then the core's writer.
  void Inicia(const KR_BASICO_META& meta, int flags_leitor = KR_MSGQUEUE_FLAGS_MODULE,
              int flags_escritor = KR_MSGQUEUE_FLAGS_MODULE) {
    // Created before the link starts, because inicia_comunicacao_pdv keeps trying to open this
    // queue until it exists. The request queue can only be opened once the module has created it.
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueCreate(leitor_, "Zentu/queues/pdvrd.1x", flags_leitor));
    ASSERT_EQ(KR_SUCCESS, inicia_comunicacao_pdv(&meta, sizeof meta, 0));
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueOpen(escritor_, "Zentu/queues/pdvwr.1x", flags_escritor));
  }

  // The next data message on the core's answer queue (announcements 4096 skipped).
  std::string LeResposta() {
    std::vector<uint8_t> buf(20000);
    for (;;) {
      std::size_t n = 0;
      // A read returns KR_NEGREQUEST for an announcement on this queue; the loop drops those and
      // returns the first data message.
      const int rc = KR_MsgQueueRead(leitor_.get(), buf.data(), buf.size(), &n);
      if (rc == KR_NEGREQUEST) continue;
      EXPECT_EQ(KR_SUCCESS, rc);
      return Bytes(buf.data(), n);
    }
  }

  std::string Recebe() {
    uint8_t buf[kPdvTamBuffer];
    // Filled with 0xEE, so the check below proves recebe_pdv zeroed everything after the message
    // rather than finding it already zero.
    std::memset(buf, 0xEE, sizeof buf);
    uint16_t n = 0;
    EXPECT_EQ(KR_SUCCESS, recebe_pdv(buf, sizeof buf, &n));
    // Cleared beyond the message.
    for (std::size_t i = n; i < sizeof buf; ++i) {
      if (buf[i] != 0) {
        ADD_FAILURE() << "byte " << i << " after the message not cleared";
        break;
      }
    }
    return Bytes(buf, n);
  }

  void Escreve(const std::string& m) {
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueWrite(escritor_.get(), m.data(), m.size()));
  }

  // Re-reads the audit file on each call, so results include every record written so far in the
  // test.
  std::vector<RegistroAuditLido> Audit() const { return LeAuditTeste(root_.Read(kArquivoAuditTeste)); }
  std::vector<RegistroAuditLido> AuditTipo(char tipo) const {
    std::vector<RegistroAuditLido> r;
    for (auto& reg : Audit()) {
      if (reg.tipo == tipo) r.push_back(reg);
    }
    return r;
  }
  bool AuditContem(const std::string& texto) const {
    for (auto& reg : Audit()) {
      if (reg.dados.find(texto) != std::string::npos) return true;
    }
    return false;
  }

  KR_TestRoot root_;
  KR_MsgQueuePtr leitor_;
  KR_MsgQueuePtr escritor_;
};

const std::string kCartao = "4111111111111111";
const std::string kPinBlock = "0123456789ABCDEF";
// Request body of NUL-terminated fields: a non-card field "1000", a track holding the card number
// and "2512101", and a PIN block.
const std::string kCorpoCartao = "1000" + std::string(1, '\0') + ";" + kCartao + "=2512101?" +
                                 std::string(1, '\0') + kPinBlock + std::string(1, '\0');

TEST_F(PdvLinkTest, SetUpNamesQueuesAndAnnouncesItself) {
  Inicia(Meta(1));
  const struct {
    FilaPdv fila;
    const char* nome;
    char tag;
  } esperados[] = {{FilaPdv::kPedidos, "Zentu/queues/pdvwr.1x", '2'},
                   {FilaPdv::kRespostas, "Zentu/queues/pdvrd.1x", '1'},
                   {FilaPdv::kReentrada, "Zentu/queues/gpdvrd.000", '5'}};
  for (const auto& e : esperados) {
    const DescritorFilaPdv* d = DescritorPdv(e.fila);
    // In a non-legacy build all three descriptors get flags 65. The tags '2' and '1' are the audit
    // record types checked below for requests and answers.
    EXPECT_STREQ(e.nome, d->nome);
    EXPECT_EQ(e.tag, d->tag);
    EXPECT_EQ(65, d->flags);
  }
  EXPECT_FALSE(DescritorPdv(FilaPdv::kPedidos)->reabrir);
  EXPECT_FALSE(DescritorPdv(FilaPdv::kRespostas)->reabrir);
  EXPECT_TRUE(DescritorPdv(FilaPdv::kReentrada)->reabrir);  // not asked for
  EXPECT_FALSE(FlagAuditCompleto());
  // The module's first word to the core is the announcement 4096.
  std::vector<uint8_t> buf(100);
  std::size_t n = 0;
  // The first read returns KR_NEGREQUEST, not data: the module announced itself before sending any
  // message.
  EXPECT_EQ(KR_NEGREQUEST, KR_MsgQueueRead(leitor_.get(), buf.data(), buf.size(), &n));
}

// With the full-audit flag off (link mode 1) only the header of a request reaches the audit; link mode 3
// audits it whole, with the card number, the track and the PIN block masked.
TEST_F(PdvLinkTest, RequestAuditedAsHeaderUnlessFullAudit) {
  // Each pass starts the link and checks the audit of one request. It then tears everything down
  // and restarts the audit on an empty directory, so the second pass counts only its own record.
  for (const int32_t modo : {1, 3}) {
    SCOPED_TRACE(modo);
    Inicia(Meta(modo));
    EXPECT_EQ(modo == 3, FlagAuditCompleto());
    // Padded to 200 bytes so the full audit record can be checked by size.
    const std::string pedido = Pedido(kCorpoCartao, 200);
    ASSERT_EQ(200u, pedido.size());
    Escreve(pedido);
    EXPECT_EQ(pedido, Recebe());

    const auto regs = AuditTipo('2');
    ASSERT_EQ(1u, regs.size());
    if (modo == 1) {
      EXPECT_EQ(pedido.substr(0, kPdvTamHeader), regs[0].dados);
    } else {
      ASSERT_EQ(200u, regs[0].dados.size());
      EXPECT_EQ(pedido.substr(0, kPdvTamHeader), regs[0].dados.substr(0, kPdvTamHeader));
      EXPECT_NE(std::string::npos, regs[0].dados.find("1000"));  // not card data: kept
    }
    // In both modes, the card number, the track's tail and the PIN block must appear in no record
    // at all.
    EXPECT_FALSE(AuditContem(kCartao));
    EXPECT_FALSE(AuditContem("2512101"));
    EXPECT_FALSE(AuditContem(kPinBlock));

    ASSERT_EQ(KR_SUCCESS, FinalizaComunicacaoPdv());
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueClose(escritor_));
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueClose(leitor_));
    AuditFinaliza();
    std::filesystem::remove_all(root_.Path("audit"));
    ASSERT_EQ(KR_SUCCESS, AuditInicializa(69));
  }
}

TEST_F(PdvLinkTest, AnswerCarriesRoutingNumberAndIsAuditedWhole) {
  Inicia(Meta(1));
  // A request from PDV "007" used only as the base for a built answer.
  const std::string pedido = Pedido(kCorpoCartao);
  uint8_t resposta[kPdvTamBuffer];
  std::size_t tam = 0;
  ASSERT_EQ(KR_SUCCESS,
            PdvMontaRespostaSimples(reinterpret_cast<const uint8_t*>(pedido.data()), pedido.size(), 0,
                                    "Terminal A", "00", resposta, sizeof resposta, &tam));
  ASSERT_EQ(KR_SUCCESS, EnviaMensagemPdv(resposta, tam));
  // On the answer queue, each answer is preceded by its routing number as two little-endian bytes,
  // here 7 from "007". The audit record holds the answer without that prefix.
  EXPECT_EQ(std::string("\x07\x00", 2) + Bytes(resposta, tam), LeResposta());
  const auto regs = AuditTipo('1');
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ(Bytes(resposta, tam), regs[0].dados);

  // A PDV number that is not three digits: routing number 0, a trace line, the message still goes.
  const std::string ruim = Pedido("", 0, "0a7");
  // "0a7" fails PdvNumeroRoteamento, so the prefix is two zero bytes and the audit gets the trace
  // line.
  ASSERT_EQ(KR_SUCCESS, EnviaMensagemPdv(ruim.data(), ruim.size()));
  EXPECT_EQ(std::string(2, '\0') + ruim, LeResposta());
  EXPECT_TRUE(AuditContem("numero de PDV invalido (0a7)"));
}

// The core (re)starts and sends 4096: the module answers 8192 and goes on reading. When the core
// re-created its answer queue, the module's old handle is dead: the write fails, the queue is opened
// again and the acknowledgement still arrives.
TEST_F(PdvLinkTest, CoreRestartIsAcknowledgedAndReadingGoesOn) {
  // No queue reader here: a raw socket takes the answer queue's place, so control pieces can be
  // seen instead of consumed.
  const std::string caminho = CaminhoSocket("Zentu/queues/pdvrd.1x");
  auto nucleo = std::make_unique<SocketBruto>(caminho);
  const KR_BASICO_META meta = Meta(1);
  ASSERT_EQ(KR_SUCCESS, inicia_comunicacao_pdv(&meta, sizeof meta, 0));
  // The first piece the module sends is the 0xFC announcement.
  EXPECT_EQ(0xFC, TipoPeca(nucleo->Recebe()));
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueOpen(escritor_, "Zentu/queues/pdvwr.1x", KR_MSGQUEUE_FLAGS_MODULE));

  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez);
    // In the second pass the socket file is removed and bound anew, so the module's open handle no
    // longer reaches it.
    if (vez == 1) {
      nucleo.reset();
      nucleo = std::make_unique<SocketBruto>(caminho);
    }
    // The core's announcement goes ahead of a normal request on the request queue; recebe_pdv must
    // handle it internally and still return the request.
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueControl(escritor_.get(), KR_MSGQUEUE_CONTROL_ANNOUNCE, nullptr, 0));
    const std::string pedido = Pedido("x", 0, vez == 0 ? "001" : "002");
    Escreve(pedido);
    EXPECT_EQ(pedido, Recebe());  // the 4096 was handled inside
    // The module acknowledges with a 0xFD piece. In the second pass this comes only after its
    // first write failed and the queue was reopened.
    EXPECT_EQ(0xFD, TipoPeca(nucleo->Recebe()));
  }
  // The failed write in the second pass leaves this line in the audit.
  EXPECT_TRUE(AuditContem("Erro - DosWriteQueue"));
}

TEST_F(PdvLinkTest, OversizedAndMalformedMessagesAreReportedAndSkipped) {
  Inicia(Meta(1));
  // 1600 bytes do not fit the receive buffer, so that read fails and is reported.
  Escreve(Pedido("", 1600));  // larger than the 1500-byte buffer
  // A datagram that is no mailslot piece at all.
  {
    const std::string caminho = CaminhoSocket("Zentu/queues/pdvwr.1x");
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", caminho.c_str());
    // Two bytes without the piece prefix are sent straight to the request queue's socket,
    // bypassing the queue writer.
    EXPECT_EQ(2, sendto(fd, "\x00\x01", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ::close(fd);
  }
  const std::string bom = Pedido("ok", 50);
  Escreve(bom);
  // After both bad inputs the next good request still arrives, and each failure has left its
  // return code in the audit.
  EXPECT_EQ(bom, Recebe());
  EXPECT_TRUE(AuditContem("Erro - KR_MsgQueueRead retornou 90"));
  EXPECT_TRUE(AuditContem("Erro - KR_MsgQueueRead retornou 74"));
}

// A body length larger than what arrived is cut down to it, so no reader of the body runs past the message
// into the rest of the 1500-byte buffer (or past it).
TEST_F(PdvLinkTest, BodyLengthBeyondTheMessageIsCut) {
  Inicia(Meta(1));
  // A 9-byte body whose length field is then set to 0xFFFF.
  std::string pedido = Pedido("abcdefghi");
  pedido[kPdvOffTamCorpo] = '\xFF';
  pedido[kPdvOffTamCorpo + 1] = '\xFF';
  Escreve(pedido);
  const std::string lido = Recebe();
  ASSERT_EQ(pedido.size(), lido.size());
  PdvHeader h;
  ASSERT_EQ(KR_SUCCESS, PdvHeaderDecodifica(lido.data(), lido.size(), &h));
  // The length is cut to the 9 bytes actually received, the body passes untouched, and the audit
  // notes both numbers.
  EXPECT_EQ(9, h.tamanho_corpo);
  EXPECT_EQ(pedido.substr(kPdvTamHeader), lido.substr(kPdvTamHeader));
  EXPECT_TRUE(AuditContem("tamanho do corpo 65535 maior que o recebido (9)"));
}

// Twenty failed attempts 200 ms apart, then the answer is dropped; the next answer finds the queue again.
TEST_F(PdvLinkTest, AnswerDroppedAfterTwentyFailuresThenQueueReopened) {
  Inicia(Meta(1));
  // With no reader, the module's writes to the answer queue fail; the call gives up with an error
  // and marks the descriptor for reopening.
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueClose(leitor_));
  const std::string resposta = Pedido("resposta");
  EXPECT_NE(KR_SUCCESS, EnviaMensagemPdv(resposta.data(), resposta.size()));
  EXPECT_TRUE(DescritorPdv(FilaPdv::kRespostas)->reabrir);

  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueCreate(leitor_, "Zentu/queues/pdvrd.1x", KR_MSGQUEUE_FLAGS_MODULE));
  // Once the queue exists again, the next send reopens it, delivers the answer with its prefix and
  // clears reabrir.
  ASSERT_EQ(KR_SUCCESS, EnviaMensagemPdv(resposta.data(), resposta.size()));
  EXPECT_EQ(std::string("\x07\x00", 2) + resposta, LeResposta());
  EXPECT_FALSE(DescritorPdv(FilaPdv::kRespostas)->reabrir);
}

// A "legado" build: flags 3 for the request queue and 5 for the answer queue, which carry no control
// messages; the announcement counts as sent and requests and answers still pass.
TEST_F(PdvLinkTest, LegacyBuildUsesFlags3And5) {
  // The test's own queue ends use the same flags, 3 and 5, that the module picks for "legado".
  Inicia(Meta(1, "legado"), 3, 5);
  EXPECT_EQ(3, DescritorPdv(FilaPdv::kPedidos)->flags);
  EXPECT_EQ(5, DescritorPdv(FilaPdv::kRespostas)->flags);
  // reabrir stays false: the skipped announcement is not treated as a failed write.
  EXPECT_FALSE(DescritorPdv(FilaPdv::kRespostas)->reabrir);
  const std::string pedido = Pedido("legado");
  Escreve(pedido);
  EXPECT_EQ(pedido, Recebe());
  ASSERT_EQ(KR_SUCCESS, EnviaMensagemPdv(pedido.data(), pedido.size()));
  EXPECT_EQ(std::string("\x07\x00", 2) + pedido, LeResposta());
}

// ---- Fatal paths (each in a child process) ---------------------------------------------------------------

// No audit here: the child processes of death tests are forked, and the audit writer's state must not be
// shared with them.
class PdvFatalTest : public ::testing::Test {
 protected:
  // A stderr sink replaces the audit sink, so trace lines reach the child's stderr where the
  // death-test patterns match them.
  void SetUp() override {
    KR_TraceSinkClear();
    ASSERT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, TraceParaStderr, nullptr, nullptr));
    ZeraFlagParada();
    DefineTraceConsole(false);
  }
  void TearDown() override {
    EXPECT_EQ(KR_SUCCESS, FinalizaComunicacaoPdv());
    (void)KR_MsgQueueClose(leitor_);
    KR_TraceSinkReset();
    ZeraFlagParada();
  }
  // Writes each trace message on its own line and never fails the event.
  static int TraceParaStderr(const KR_TraceEvent* ev, void*) {
    std::fprintf(stderr, "trace: %s\n", ev->message);
    return KR_SUCCESS;
  }
  KR_TestRoot root_;
  KR_MsgQueuePtr leitor_;
};

TEST_F(PdvFatalTest, WrongRecordSizeAsserts) {
  const KR_BASICO_META meta = Meta(1);
  // kMetaTamOriginal differs from sizeof(KR_BASICO_META), so the size assertion in
  // inicia_comunicacao_pdv fires.
  EXPECT_DEATH((void)inicia_comunicacao_pdv(&meta, kMetaTamOriginal, 0),
               "TamMd == sizeof \\(KR_BASICO_META\\)");
}

TEST_F(PdvFatalTest, RequestQueueHeldByAnotherReaderAsserts) {
  KR_MsgQueuePtr outro;
  // This handle creates the request queue first, so the module's own create fails with code 17,
  // which is traced before the assertion.
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueCreate(outro, "Zentu/queues/pdvwr.1x", KR_MSGQUEUE_FLAGS_MODULE));
  const KR_BASICO_META meta = Meta(1);
  EXPECT_DEATH((void)inicia_comunicacao_pdv(&meta, sizeof meta, 0),
               "Falha na inicializacao da comunicacao interna \\(17\\)(.|\n)*Assertion failed: Rc == KR_OK");
}

// Any read status but the skipped ones stops the process; during a stop it is a clean exit instead.
TEST_F(PdvFatalTest, OtherReadErrorsAssertUnlessStopping) {
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueCreate(leitor_, "Zentu/queues/pdvrd.1x", KR_MSGQUEUE_FLAGS_MODULE));
  const KR_BASICO_META meta = Meta(1);
  ASSERT_EQ(KR_SUCCESS, inicia_comunicacao_pdv(&meta, sizeof meta, 0));
  // The interrupt makes the next read return KR_EINTR, which the link does not expect.
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueInterrupt(DescritorPdv(FilaPdv::kPedidos)->fila.get()));
  uint8_t buf[kPdvTamBuffer];
  uint16_t n = 0;
  // With no stop pending, the unexpected status is traced and the process aborts on the assertion.
  EXPECT_DEATH(
      (void)recebe_pdv(buf, sizeof buf, &n),
      "Erro - KR_MsgQueueRead retornou 4(.|\n)*Assertion failed: Erro critico de leitura em KR_MsgQueueRead");
  // With the stop flag set, the same status ends the child with code 0. _exit(5) is reached only
  // if recebe_pdv returned, which would fail the expected exit code.
  EXPECT_EXIT(
      {
        SinalizaParada();
        (void)recebe_pdv(buf, sizeof buf, &n);
        _exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGTERM while the module waits for the core's answer queue ends the process with exit code 0. The child
// tells on its standard output (console trace on) when it has entered the waiting loop.
TEST_F(PdvFatalTest, SigtermDuringWaitingOpenExitsWithZero) {
  // The pipe carries the child's standard output, so the parent can wait for the exact trace line
  // that marks the waiting loop before sending the signal.
  int tubo[2];
  ASSERT_EQ(0, pipe(tubo));
  const pid_t filho = fork();
  ASSERT_GE(filho, 0);
  // Child: no answer queue is ever created, so inicia_comunicacao_pdv stays in its open loop.
  if (filho == 0) {
    ::close(tubo[0]);
    if (dup2(tubo[1], STDOUT_FILENO) < 0) _exit(6);
    DefineTraceConsole(true);
    const KR_BASICO_META meta = Meta(1);
    (void)inicia_comunicacao_pdv(&meta, sizeof meta, 0);
    _exit(7);  // the core never came: inicia_comunicacao_pdv must not return
  }
  ::close(tubo[1]);
  std::string saida;
  // One 15-second limit covers reading the output, then up to 15 more seconds are allowed for the
  // child to exit.
  const int64_t limite = KR_MonotonicMs() + 15000;
  while (saida.find("Entrando loop DosOpenQueue RD (Zentu/queues/pdvrd.1x)\n") == std::string::npos &&
         KR_MonotonicMs() < limite) {
    pollfd p{tubo[0], POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[256];
      const ssize_t n = read(tubo[0], buf, sizeof buf);
      // End of file or a read error ends the wait early; the checks below then report what was
      // seen.
      if (n <= 0) break;
      saida.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(tubo[0]);
  // The request queue must have been created with rc 0 before the module started waiting for the
  // answer queue.
  EXPECT_NE(std::string::npos, saida.find("DosCreateQueue WR (Zentu/queues/pdvwr.1x) rc 0\n")) << saida;
  ASSERT_EQ(0, kill(filho, SIGTERM));
  int status = 0;
  pid_t r = 0;
  while ((r = waitpid(filho, &status, WNOHANG)) == 0 && KR_MonotonicMs() < limite + 15000)
    usleep(20000);
  // A child still alive after the limit is killed and reaped, so no process outlives the test.
  if (r == 0) {
    kill(filho, SIGKILL);
    waitpid(filho, &status, 0);
    FAIL() << "the module did not end on SIGTERM";
  }
  // A normal exit with code 0 is required; death by the signal itself fails here.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
