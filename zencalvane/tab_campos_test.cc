/*
 * Checks the host message codec against the format it declares. The field table is compared row by
 * row with a range list of that format. The builders are driven through monta_campo, and called
 * directly, with values whose expected wire text is spelled out. Messages from MontaMsg are then
 * parsed back with Parse to check each field's offset and length. Each build writes into an Area,
 * a heap block of exactly the requested size, whose untouched bytes stay zero. CapturaMensagens
 * collects the log lines raised during a check, so tests can assert the reported texts and that no
 * card digits appear in them.
 */
#include "tab_campos.h"
#include "testsupport/msg_host_teste.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "erro_consist.h"
#include "kr_trace.h"

namespace {

// ---- Helpers --------------------------------------------------------------------------------------------

// Collects the module log lines raised while it lives (erro_consist and the track builder's text).
class CapturaMensagens {
 public:
  CapturaMensagens() {
    KR_TraceSinkClear();
    // Sink is registered with this object as its user pointer, so the static callback can append
    // to this instance's linhas_.
    EXPECT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, &CapturaMensagens::Sink, this, nullptr), KR_SUCCESS);
  }
  // Resets the trace sinks when the capture is destroyed; a test that needs two separate captures
  // scopes the first one so it is gone before the second registers.
  ~CapturaMensagens() { KR_TraceSinkReset(); }
  const std::vector<std::string>& linhas() const { return linhas_; }
  std::string todas() const {
    std::string s;
    for (const auto& l : linhas_)
      s += l + "\n";
    return s;
  }

 private:
  static int Sink(const KR_TraceEvent* ev, void* user) {
    // Only events whose first item is of kind TRACE_ESCREVEMENSAGEM are kept. Every other event is
    // ignored, but still answered with KR_SUCCESS.
    if (ev->items != nullptr && ev->items->kind == TRACE_ESCREVEMENSAGEM) {
      // The cast is valid only because the item's kind was checked just above.
      const auto* m = reinterpret_cast<const KR_TraceItemMessage*>(ev->items);
      static_cast<CapturaMensagens*>(user)->linhas_.emplace_back(m->line);
    }
    return KR_SUCCESS;
  }
  std::vector<std::string> linhas_;
};

// An output area exactly `cap` bytes long on the heap, so that a write past its end is caught by ASan.
struct Area {
  // std::vector<char>(cap) is zero-filled and buf starts empty over it. Tests compare the bytes
  // past len with '\0' to prove that a refused field wrote nothing.
  explicit Area(std::size_t cap) : mem(cap), buf{mem.data(), cap, 0} {}
  std::string texto() const { return std::string(buf.p, buf.len); }
  std::vector<char> mem;
  BufMsg buf;
};

// ---- The field table ------------------------------------------------------------------------------------

struct Faixa {
  int de, ate;
  uint8_t tipo_tamanho, tipo_dado;
  int16_t max;
};

// The field definitions as the host's format describes them, in ranges.
constexpr uint8_t F = TAM_FIXO, LL = TAM_LLVAR, LLL = TAM_LLLVAR;
constexpr uint8_t B = DADO_BINARIO, N = DADO_NUMERICO, AN = DADO_ALFANUM, ANS = DADO_LIVRE, T = DADO_TRILHA;
// The ranges must be ascending and contiguous, from field 1 to field 128. EveryRowMatchesTheFormat
// enforces this, so a gap or an overlap fails there rather than in a field check.
const Faixa kFormato[] = {
    {1, 1, F, B, 64},
    {2, 2, LL, N, 19},
    {3, 3, F, N, 6},
    {4, 6, F, N, 12},
    {7, 7, TAM_MMDDHHMMSS, N, 10},
    {8, 10, F, N, 8},
    {11, 11, F, N, 6},
    {12, 12, TAM_HHMMSS, N, 6},
    {13, 13, TAM_MMDD, N, 4},
    {14, 14, TAM_AAMM, N, 4},
    {15, 17, TAM_MMDD, N, 4},
    {18, 18, F, N, 4},
    {19, 24, F, N, 3},
    {25, 26, F, N, 2},
    {27, 27, F, N, 1},
    {28, 31, F, AN, 9},
    {32, 33, LL, N, 11},
    {34, 34, LL, ANS, 28},
    {35, 35, LL, T, 37},
    {36, 36, LLL, T, 104},
    {37, 37, F, AN, 12},
    {38, 38, F, AN, 6},
    {39, 39, F, AN, 2},
    {40, 40, F, AN, 3},
    {41, 41, F, ANS, 8},
    {42, 42, F, ANS, 15},
    {43, 43, F, ANS, 40},
    {44, 44, LL, ANS, 25},
    {45, 45, LL, ANS, 76},
    {46, 48, LLL, ANS, 999},
    {49, 51, F, N, 3},
    {52, 52, F, AN, 16},
    {53, 53, F, N, 16},
    {54, 54, LL, ANS, 120},
    {55, 63, LLL, ANS, 999},
    {64, 64, F, B, 64},
    {65, 65, F, B, 1},
    {66, 66, F, N, 1},
    {67, 67, F, N, 2},
    {68, 70, F, N, 3},
    {71, 72, F, N, 4},
    {73, 73, F, N, 6},
    {74, 81, F, N, 10},
    {82, 85, F, N, 12},
    {86, 89, F, N, 16},
    {90, 90, F, N, 42},
    {91, 91, F, AN, 1},
    {92, 92, F, AN, 2},
    {93, 93, F, AN, 5},
    {94, 94, F, AN, 7},
    {95, 95, F, AN, 42},
    {96, 96, F, B, 64},
    {97, 97, F, AN, 17},
    {98, 98, F, ANS, 25},
    {99, 100, LL, N, 11},
    {101, 101, LL, ANS, 17},
    {102, 103, LL, ANS, 28},
    {104, 104, LLL, ANS, 100},
    {105, 127, LLL, ANS, 999},
    {128, 128, F, B, 64},
};

TEST(TabCampos, EveryRowMatchesTheFormat) {
  int esperado = 1;
  for (const Faixa& f : kFormato) {
    // Each range must start right after the previous one ended; ASSERT stops at the first gap or
    // overlap.
    ASSERT_EQ(f.de, esperado);
    for (int c = f.de; c <= f.ate; ++c) {
      const CampoDef& row = tab_campos[c - 1];
      SCOPED_TRACE("field " + std::to_string(c));
      EXPECT_EQ(row.campo, c);
      EXPECT_EQ(row.tipo_tamanho, f.tipo_tamanho);
      EXPECT_EQ(row.tipo_dado, f.tipo_dado);
      EXPECT_EQ(row.tamanho_max, f.max);
      // busca_campo must give the address of the row inside tab_campos itself, not some other row
      // with equal contents.
      EXPECT_EQ(busca_campo(c), &row);
    }
    esperado = f.ate + 1;
  }
  // Reaching 129 proves the last range ends at field 128, so all 128 rows were compared.
  EXPECT_EQ(esperado, 129);
  EXPECT_EQ(busca_campo(0), nullptr);
  EXPECT_EQ(busca_campo(129), nullptr);
  EXPECT_EQ(busca_campo(-1), nullptr);
}

// ---- Building -------------------------------------------------------------------------------------------

struct CasoCampo {
  int campo;
  std::string valor;
  int ret;
  std::string wire;  // what the field adds to the message (when ret is RET_OK)
};

// Each case names a table field, so the row's length kind, data kind and maximum pick the
// encoding. For example, field 4 (fixed numeric 12) turns "1500" into eight zeros followed by
// 1500.
TEST(MontaCampo, EncodesByLengthKindAndDataKind) {
  const std::string trilha = "4000123412341234=2512";
  const CasoCampo casos[] = {
      {2, "12345", RET_OK, "0512345"},                       // LLVAR of 5
      {4, "1500", RET_OK, "000000001500"},                   // fixed numeric, zeros on the left
      {4, "", RET_OK, "000000000000"},                       //
      {3, "+12-", RET_OK, "00+12-"},                         // signs pass when building
      {4, "15A0", RET_DADOS_INCONSISTENTES, ""},             //
      {4, "1234567890123", RET_TAMANHO_ERRADO, ""},          // 13 > 12
      {42, "ABCDEFGHIJ", RET_OK, "ABCDEFGHIJ     "},         // fixed any, spaces on the right
      {41, "a.b/", RET_OK, "a.b/    "},                      // any: no check
      {39, "A+", RET_OK, "A+"},                              // alphanumeric
      {39, "A.", RET_DADOS_INCONSISTENTES, ""},              //
      {40, "x", RET_OK, "x  "},                              //
      {7, "0102030405", RET_OK, "0102030405"},               // MMDDhhmmss built as fixed
      {13, "12", RET_OK, "0012"},                            // MMDD built as fixed
      {48, "abc", RET_OK, "003abc"},                         // LLLVAR
      {48, "", RET_OK, "000"},                               //
      {48, std::string(1000, 'x'), RET_TAMANHO_ERRADO, ""},  //
      {54, std::string(99, 'x'), RET_OK, "99" + std::string(99, 'x')},
      // The table gives field 54 a maximum of 120 with a two-digit prefix: 100 characters cannot be
      // said in two digits, so the builder refuses them instead of writing a three-digit prefix.
      {54, std::string(100, 'x'), RET_TAMANHO_ERRADO, ""},
      {64, std::string("\x01\xAB", 2), RET_OK, "00000000000001AB"},  // fixed binary, right-aligned
      {64, std::string(8, '\xFF'), RET_OK, "FFFFFFFFFFFFFFFF"},      //
      {64, std::string(9, '\x00'), RET_TAMANHO_ERRADO, ""},          //
      {65, "", RET_OK, ""},                                          // 1 bit: no characters at all
      {65, "\x01", RET_TAMANHO_ERRADO, ""},                          //
      {35, ";" + trilha + "?", RET_OK, "21" + trilha},               // sentinels dropped
      {35, trilha + "?junk", RET_OK, "21" + trilha},                 // '?' ends the value
      {35, trilha, RET_OK, "21" + trilha},                           //
      {35, "4000A23412341234=2512", RET_DADOS_INCONSISTENTES, ""},   // letter in the card number
      {35, "4000123412341234D2512", RET_DADOS_INCONSISTENTES, ""},   // no '='
      {35, "4000123412341234=25120000000000000000000", RET_TAMANHO_ERRADO, ""},  // 41 > 37
      {36, "12=ab", RET_OK, "00512=ab"},  // track 3: letters after '=' pass
  };
  for (const CasoCampo& c : casos) {
    SCOPED_TRACE("field " + std::to_string(c.campo) + " value '" + c.valor + "'");
    Area a(2048);
    // "XY" is placed first so the builder must append at len rather than at the start. On failure
    // only "XY" may remain.
    ASSERT_TRUE(buf_anexa(a.buf, "XY", 2));
    const int ret = monta_campo(a.buf, c.valor.data(), c.valor.size(), *busca_campo(c.campo));
    EXPECT_EQ(ret, c.ret);
    // A failing case must leave the area exactly as it was, so its wire text is ignored.
    EXPECT_EQ(a.texto(), "XY" + (ret == RET_OK ? c.wire : ""));
  }
}

// The builders of kinds the table does not use (alpha, variable binary, fixed track), called directly.
TEST(MontaCampo, BuildersOutsideTheTable) {
  struct Caso {
    int (*builder)(BufMsg&, const char*, std::size_t, int, int);
    std::string valor;
    int tipo_tamanho, max, ret;
    std::string wire;
  };
  // A default argument is not part of a function's type, so the track builder, with its extra
  // cartao parameter, is adapted to the five-parameter pointer type by a captureless lambda.
  auto trilha = [](BufMsg& b, const char* v, std::size_t n, int t, int m) {
    return monta_campo_trilha_2_3(b, v, n, t, m);
  };
  // Binary with TAM_FIXO and max 15 gives 15/8*2 = 2 hex digits, one byte. Binary LLVAR prefixes
  // count hex digits, so two bytes give "04". Three bytes are 24 bits, above a max of 16. The
  // fixed track fills with '0' on the right, to 10 characters.
  const Caso casos[] = {
      {monta_campo_alfa, "Ab c", TAM_FIXO, 6, RET_OK, "Ab c  "},
      {monta_campo_alfa, "A1", TAM_FIXO, 6, RET_DADOS_INCONSISTENTES, ""},
      {monta_campo_alfa, "A-", TAM_FIXO, 6, RET_DADOS_INCONSISTENTES, ""},
      {monta_campo_alfa, "Abc", TAM_LLVAR, 6, RET_OK, "03Abc"},
      {monta_campo_alfa, "Abcdefg", TAM_FIXO, 6, RET_TAMANHO_ERRADO, ""},
      {monta_campo_alfanum, "a-1 B+", TAM_FIXO, 8, RET_OK, "a-1 B+  "},
      {monta_campo_alfanum, "a_1", TAM_FIXO, 8, RET_DADOS_INCONSISTENTES, ""},
      {monta_campo_numerico, "-5", TAM_LLVAR, 19, RET_OK, "02-5"},
      {monta_campo_numerico, " 5", TAM_FIXO, 4, RET_DADOS_INCONSISTENTES, ""},
      {monta_campo_livre, std::string("a\0b", 3), TAM_FIXO, 4, RET_OK, std::string("a\0b ", 4)},
      {monta_campo_binario, "\x12\x34", TAM_LLVAR, 64, RET_OK, "041234"},
      {monta_campo_binario, "\x12\x34", TAM_LLLVAR, 16, RET_OK, "0041234"},
      {monta_campo_binario, "\x12\x34\x56", TAM_LLVAR, 16, RET_TAMANHO_ERRADO, ""},
      {monta_campo_binario, "\xab", TAM_FIXO, 15, RET_OK, "AB"},  // 15 bits: one byte of room
      {trilha, ";123=45?", TAM_FIXO, 10, RET_OK, "123=450000"},
      {trilha, "=45", TAM_LLVAR, 10, RET_OK, "03=45"},
      {trilha, "", TAM_LLVAR, 10, RET_DADOS_INCONSISTENTES, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE("value '" + c.valor + "' kind " + std::to_string(c.tipo_tamanho));
    Area a(64);
    EXPECT_EQ(c.builder(a.buf, c.valor.data(), c.valor.size(), c.tipo_tamanho, c.max), c.ret);
    EXPECT_EQ(a.texto(), c.ret == RET_OK ? c.wire : "");
  }
}

// A length kind outside 1-7 writes nothing, though the value is still checked.
TEST(MontaCampo, LengthKindOutsideTheRangeWritesNothing) {
  using Builder = int (*)(BufMsg&, const char*, std::size_t, int, int);
  const Builder builders[] = {monta_campo_binario, monta_campo_numerico, monta_campo_alfa,
                              monta_campo_alfanum, monta_campo_livre};
  // 0 lies below the valid length kinds, and 8 and 255 lie above them.
  for (int tipo : {0, 8, 255}) {
    for (Builder b : builders) {
      Area a(64);
      // The data check still runs without a valid length kind. Only the numeric builder refuses
      // 'A'; the others accept it, and none of them write anything.
      EXPECT_EQ(b(a.buf, "A", 1, tipo, 16), b == monta_campo_numerico ? RET_DADOS_INCONSISTENTES : RET_OK);
      EXPECT_EQ(b(a.buf, "", 0, tipo, 16), RET_OK);
      EXPECT_EQ(a.buf.len, 0u);
    }
    Area a(64);
    EXPECT_EQ(monta_campo_trilha_2_3(a.buf, "12=3", 4, tipo, 37), RET_OK);
    EXPECT_EQ(a.buf.len, 0u);
  }
  Area a(64);
  // Data kind 9 matches no builder, so monta_campo must answer RET_CAMPO_INDEFINIDO without
  // writing.
  const CampoDef estranho{1, TAM_FIXO, 9, 8};
  EXPECT_EQ(monta_campo(a.buf, "1", 1, estranho), RET_CAMPO_INDEFINIDO);
  EXPECT_EQ(a.buf.len, 0u);
}

// A field that does not fit fails whole: nothing of it is written, not even its prefix, and nothing past
// the area's end (the area is exactly its capacity on the heap).
TEST(MontaCampo, FieldThatDoesNotFitIsRefusedWhole) {
  struct Caso {
    int campo;
    std::string valor;
    std::size_t livre;  // room left in the area
  };
  // Room needed versus room left. Field 2 with "12345" needs a 2-digit prefix plus 5 characters, 7
  // against 6. Field 35 with "1234=5" needs 2 plus 6, 8 against 7. Field 48 with 999 characters
  // needs 3 plus 999, 1002 against 1001.
  const Caso casos[] = {
      {4, "1", 11},                       // fixed 12
      {2, "12345", 6},                    // prefix fits, data does not
      {2, "12345", 1},                    // not even the prefix
      {64, "\x01", 15},                   // fixed binary 16
      {35, "1234=5", 7},                  // track LLVAR: 8 needed
      {48, std::string(999, 'z'), 1001},  // LLLVAR: 1002 needed
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE("field " + std::to_string(c.campo));
    // The capacity leaves exactly livre bytes after the three-byte "MTI" written first.
    Area a(3 + c.livre);
    ASSERT_TRUE(buf_anexa(a.buf, "MTI", 3));
    EXPECT_EQ(monta_campo(a.buf, c.valor.data(), c.valor.size(), *busca_campo(c.campo)), RET_TAMANHO_ERRADO);
    EXPECT_EQ(a.texto(), "MTI");
    // The bytes after "MTI" must still be the zeros the Area started with. This shows that not
    // even a prefix was written before the refusal.
    EXPECT_EQ(std::string(a.mem.begin() + 3, a.mem.end()), std::string(c.livre, '\0'));
  }
  // With capacity 0, field 65 (binary, 1 bit) occupies 1/8*2 = 0 characters and still succeeds.
  // Field 48 needs at least the "000" prefix and is refused.
  Area vazia(0);  // no storage at all: a zero-width field still builds, any other does not
  EXPECT_EQ(monta_campo(vazia.buf, "", 0, *busca_campo(65)), RET_OK);
  EXPECT_EQ(monta_campo(vazia.buf, "", 0, *busca_campo(48)), RET_TAMANHO_ERRADO);
  EXPECT_EQ(vazia.buf.len, 0u);
  Area cheia(2);
  // buf_anexa is all-or-nothing: three bytes do not fit in two, and len stays 0.
  EXPECT_FALSE(buf_anexa(cheia.buf, "abc", 3));
  EXPECT_EQ(cheia.buf.len, 0u);
}

TEST(MontaCampo, TrackGivesTheCardNumberAndReportsWithoutIt) {
  {
    // This capture lives only inside this block, so the failing case below gets its own capture.
    CapturaMensagens cap;
    Area a(64);
    const std::string t = ";4000123412341234=2512?";
    std::string_view cartao;
    ASSERT_EQ(monta_campo(a.buf, t.data(), t.size(), *busca_campo(35), &cartao), RET_OK);
    // cartao views the digits before '=' inside t, after the leading ';' was dropped, so t must
    // outlive it.
    EXPECT_EQ(cartao, "4000123412341234");
    EXPECT_TRUE(cap.linhas().empty()) << cap.todas();
  }
  CapturaMensagens cap;
  Area a(64);
  const std::string ruim = "4000123412341234D2512";
  // The sentinel text shows that a failed build leaves cartao untouched.
  std::string_view cartao = "intocado";
  EXPECT_EQ(monta_campo(a.buf, ruim.data(), ruim.size(), *busca_campo(35), &cartao),
            RET_DADOS_INCONSISTENTES);
  EXPECT_EQ(cartao, "intocado");
  ASSERT_EQ(cap.linhas().size(), 2u) << cap.todas();
  EXPECT_EQ(cap.linhas()[0], "Caracteres nao permitidos na trilha2");
  EXPECT_EQ(cap.linhas()[1], "Erro Consistencia: DADOS INCONSISTENTES");
  // Neither the track builder's own line nor the erro_consist line may carry any of the card
  // digits.
  EXPECT_EQ(cap.todas().find("4000"), std::string::npos);
}

TEST(MontaCampo, EachFailureIsReportedOnceWithItsText) {
  struct Caso {
    int campo;
    std::string valor;
    const char* linha;
  };
  const Caso casos[] = {
      {4, "15A0", "Erro Consistencia: DADOS INCONSISTENTES"},
      {4, "1234567890123", "Erro Consistencia: TAMANHO ERRADO"},
      {39, "A.", "Erro Consistencia: DADOS INCONSISTENTES"},
  };
  for (const Caso& c : casos) {
    CapturaMensagens cap;
    Area a(64);
    EXPECT_NE(monta_campo(a.buf, c.valor.data(), c.valor.size(), *busca_campo(c.campo)), RET_OK);
    // Exactly one line per failure: monta_campo does not add a second report to the builder's.
    EXPECT_EQ(cap.linhas(), std::vector<std::string>{c.linha});
  }
  EXPECT_STREQ(texto_ret_montagem(RET_TRN_INDEFINIDA), "TRN INDEFINIDA");
  EXPECT_STREQ(texto_ret_montagem(RET_CAMPO_INDEFINIDO), "CAMPO INDEFINIDO");
  EXPECT_STREQ(texto_ret_montagem(RET_CONFIRMACAO_INDEFINIDA), "CONFIRMACAO INDEFINIDA");
  EXPECT_STREQ(texto_ret_montagem(RET_OK), "");
}

// The dump shows the header bytes only: the body of a refused message may hold a track.
TEST(ErroConsist, DumpShowsAtMostTheHeader) {
  CapturaMensagens cap;
  // 30 bytes of 0x01 followed by a 23-character track make tam=53. Only the 30 leading bytes may
  // appear in hex in the dump.
  std::string msg(30, '\x01');
  msg += ";4000123412341234=2512?";
  erro_consist_dump("MSG PDV ERRADO", msg.data(), msg.size(), 64);
  erro_consist_dump("curta", "\xAB\x0C", 2, 30);
  // With a null data pointer the length is still reported, but no data digits are written.
  erro_consist_dump("nula", nullptr, 7, 30);
  const std::vector<std::string> esperado = {"Erro Consistencia: MSG PDV ERRADO",
                                             "tam=53 dados=" +
                                                 [] {
                                                   std::string h;
                                                   for (int i = 0; i < 30; ++i)
                                                     h += "01";
                                                   return h;
                                                 }(),
                                             "Erro Consistencia: curta",
                                             "tam=2 dados=AB0C",
                                             "Erro Consistencia: nula",
                                             "tam=7 dados="};
  EXPECT_EQ(cap.linhas(), esperado);
}

// ---- Bitmaps --------------------------------------------------------------------------------------------

TEST(Bitmap, BitOrderAndHexText) {
  uint8_t bm[16] = {};
  // Bits 1, 3 and 4 give 0x80+0x20+0x10 = B0 in byte 0. Bit 11 is 0x20 of byte 1, and 64 is the
  // low bit of byte 7. In the second half, 65 and 70 give 0x80+0x04 = 84, and 128 is the last low
  // bit.
  for (int c : {1, 3, 4, 11, 64, 65, 70, 128})
    bitmap_liga(bm, c);
  char hex[33] = {};
  bitmap_para_hex(bm, 16, hex);
  EXPECT_STREQ(hex,
               "B020000000000001"
               "8400000000000001");
  bitmap_desliga(bm, 1);
  EXPECT_FALSE(bitmap_testa(bm, 1));
  EXPECT_TRUE(bitmap_testa(bm, 3));
  // Field numbers 0 and 129 lie outside 1..128, and the test expects them to read as clear.
  EXPECT_FALSE(bitmap_testa(bm, 0));
  EXPECT_FALSE(bitmap_testa(bm, 129));

  uint8_t lido[8];
  // Mixed case is accepted: "b0" and "Fa" read as 0xB0 and 0xFA.
  ASSERT_TRUE(hex_para_bitmap("b0200000000000Fa", 8, lido));
  const uint8_t esperado[8] = {0xB0, 0x20, 0, 0, 0, 0, 0, 0xFA};
  EXPECT_EQ(std::memcmp(lido, esperado, 8), 0);
  EXPECT_FALSE(hex_para_bitmap("B02000000000000G", 8, lido));
  // A space is refused like any other non-hexadecimal character.
  EXPECT_FALSE(hex_para_bitmap(" 020000000000000", 8, lido));
}

// ---- Parsing --------------------------------------------------------------------------------------------

TEST(ParseMsgHost, PrimaryAndSecondaryHeaders) {
  // A debit sale has no field 1: 20-character header.
  const std::string primario =
      "0200"
      "3020000000000000"
      "003660"
      "000000001500"
      "000123";
  MsgParseada m;
  std::vector<char> copia;
  // Fields 3, 4 and 11 set 0x20+0x10 in byte 0 and 0x20 in byte 1, which gives "3020...". Field 3
  // (6) starts at 20, field 4 (12) at 26, and field 11 at 38.
  ASSERT_EQ(Parse(primario, &m, &copia), RET_OK);
  EXPECT_STREQ(m.mti, "0200");
  EXPECT_FALSE(m.secundario);
  EXPECT_EQ(m.tam_cabecalho, 20);
  EXPECT_FALSE(campo_presente(m, 1));
  EXPECT_EQ(m.pos[3], 20);
  EXPECT_EQ(m.pos[4], 26);
  EXPECT_EQ(m.pos[11], 38);
  EXPECT_EQ(campo_msg(m, 4), "000000001500");
  EXPECT_EQ(campo_msg(m, 11), "000123");
  // Field 12's bit is clear, so its view is empty.
  EXPECT_EQ(campo_msg(m, 12), "");
  EXPECT_EQ(MontaMsg("0200", {{3, "003660"}, {4, "1500"}, {11, "123"}}).texto, primario);

  // Fields 1, 7, 11 and 70: 36-character header; the secondary bitmap is field 1's data.
  const std::string secundario =
      "0800"
      "8220000000000000"
      "0400000000000000"
      "0102030405"
      "000001"
      "001";
  // Fields 1, 7 and 11 give 0x80+0x02 = 82 then 20. Bit 70 gives 04 in the secondary bitmap. The
  // fields then start at 36 (field 7, 10 characters), 46 (field 11) and 52 (field 70).
  ASSERT_EQ(Parse(secundario, &m, &copia), RET_OK);
  EXPECT_TRUE(m.secundario);
  EXPECT_EQ(m.tam_cabecalho, 36);
  EXPECT_EQ(campo_msg(m, 1), "0400000000000000");
  EXPECT_EQ(m.pos[7], 36);
  EXPECT_EQ(m.pos[11], 46);
  EXPECT_EQ(m.pos[70], 52);
  EXPECT_EQ(campo_msg(m, 70), "001");
  EXPECT_EQ(MontaMsg("0800", {{1, ""}, {7, "0102030405"}, {11, "1"}, {70, "001"}}).texto, secundario);

  // Either case of hexadecimal digit is accepted on input.
  MsgParseada mm;
  std::vector<char> copia2;
  const std::string com_campo_3 =
      MontaMsg("0800", {{1, ""}, {3, "1"}, {7, "0102030405"}, {11, "1"}, {70, "001"}}).texto;
  // Adding field 3 sets 0x20 on top of 0x82, giving A2, so position 4 holds a letter that can be
  // lowered.
  ASSERT_EQ(com_campo_3.substr(4, 2), "A2");
  std::string baixo = com_campo_3;
  baixo[4] = 'a';
  ASSERT_EQ(Parse(com_campo_3, &m, &copia), RET_OK);
  ASSERT_EQ(Parse(baixo, &mm, &copia2), RET_OK);
  EXPECT_EQ(std::memcmp(m.bitmap, mm.bitmap, 16), 0);
  // Lowering the digit must change nothing: both case forms give the same bitmap and the same
  // field offsets.
  EXPECT_EQ(std::memcmp(m.pos, mm.pos, sizeof m.pos), 0);
  EXPECT_EQ(campo_msg(mm, 3), "000001");
}

// Every field of the table in one message: each lands where the builder put it, with its length.
TEST(ParseMsgHost, PositionsAndLengthsOfEveryField) {
  std::vector<std::pair<int, std::string>> campos;
  std::vector<std::pair<std::size_t, std::size_t>> esperado(129);
  // Field 1 is sent, so every offset starts after the 36-character header.
  std::size_t pos = 36;
  for (int c = 1; c <= 128; ++c) {
    const CampoDef& d = tab_campos[c - 1];
    std::string v;
    if (c == 1) {
      campos.emplace_back(c, v);
      continue;
    }
    const int fixo = tamanho_fixo_campo(d);
    // A value that fills half the room, so padding and prefixes are exercised.
    const int cheio = d.tipo_tamanho == TAM_LLVAR ? std::min<int>(d.tamanho_max, 99) : d.tamanho_max;
    switch (d.tipo_dado) {
      case DADO_BINARIO:
        // fixo is the field's hex-digit count, so fixo/4 bytes fill half of it. Field 64 gets 16/4
        // = 4 bytes; field 65 has fixo 0 and gets an empty value.
        v.assign(static_cast<std::size_t>(fixo / 4), '\x5A');
        break;
      case DADO_NUMERICO:
        v.assign(static_cast<std::size_t>(cheio / 2 + 1), '7');
        break;
      case DADO_TRILHA:
        // A track value needs digits before an '=', so "123=" leads. For field 35 that is 4+18 =
        // 22 characters, within 37.
        v = "123=" + std::string(static_cast<std::size_t>(cheio / 2), '9');
        break;
      default:
        v.assign(static_cast<std::size_t>(cheio / 2 + 1), 'k');
    }
    std::size_t prefixo = d.tipo_tamanho == TAM_LLVAR ? 2 : d.tipo_tamanho == TAM_LLLVAR ? 3 : 0;
    // Variable fields take as many characters as the value has; fixed fields always take their
    // full width.
    std::size_t n = prefixo != 0 ? v.size() : static_cast<std::size_t>(fixo);
    esperado[c] = {pos + prefixo, n};
    pos += prefixo + n;
    campos.emplace_back(c, v);
  }
  const MsgTeste msg = MontaMsg("0210", campos);
  ASSERT_EQ(msg.ret, RET_OK);
  ASSERT_EQ(msg.texto.size(), pos);
  MsgParseada m;
  std::vector<char> copia;
  ASSERT_EQ(Parse(msg.texto, &m, &copia), RET_OK);
  // Every field is present, so both bitmaps must be all ones.
  EXPECT_EQ(msg.texto.substr(4, 32), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  for (int c = 2; c <= 128; ++c) {
    SCOPED_TRACE("field " + std::to_string(c));
    EXPECT_TRUE(campo_presente(m, c));
    EXPECT_EQ(m.pos[c], esperado[c].first);
    EXPECT_EQ(m.len[c], esperado[c].second);
  }
  EXPECT_EQ(m.len[65], 0);  // field 65 occupies no characters
  // A zero-width field starts where the next one does.
  EXPECT_EQ(m.pos[66], m.pos[65]);
}

// Damaged and unusual messages: each case changes real bytes of a good one.
TEST(ParseMsgHost, DamagedMessages) {
  // 0210 with fields 2 (LLVAR numeric 19), 4, 11 and 39.
  const std::string bom =
      MontaMsg("0210", {{2, "4000123412341234"}, {4, "1500"}, {11, "7"}, {39, "00"}}).texto;
  // Offsets used below: field 2's prefix is at 20-21 and its data at 22-37. Field 4 is at 38-49,
  // field 11 at 50-55 and field 39 at 56-57. Fields 2 and 4 give 0x40+0x10 = 50, field 11 gives
  // 20, and field 39 gives 02 in byte 4.
  ASSERT_EQ(bom,
            "0210"
            "5020000002000000"
            "164000123412341234"
            "000000001500"
            "000007"
            "00");
  struct Caso {
    const char* nome;
    std::string msg;
    int ret;
    const char* linha;
  };
  // Overwrites bytes of the good message in place, keeping its length unchanged.
  auto troca = [&](std::size_t pos, const std::string& por) {
    std::string s = bom;
    s.replace(pos, por.size(), por);
    return s;
  };
  // troca(4, "F") sets bit 1, so a 36-character header is needed and 35 characters are too short.
  // troca(20, "20") declares 20 characters for a field whose maximum is 19.
  const Caso casos[] = {
      {"trailing characters are ignored", bom + "XYZ\n", RET_OK, nullptr},
      {"plus in a received numeric field", troca(46, "+"), RET_CAMPO_INDEFINIDO, "CAMPO INDEFINIDO"},
      {"space in a received numeric field", troca(38, " "), RET_CAMPO_INDEFINIDO, "CAMPO INDEFINIDO"},
      {"bad character in field 39", troca(56, "0."), RET_CAMPO_INDEFINIDO, "CAMPO INDEFINIDO"},
      {"cut inside the last field", bom.substr(0, bom.size() - 1), RET_TAMANHO_ERRADO, "TAMANHO ERRADO"},
      {"cut inside an LLVAR prefix", bom.substr(0, 21), RET_TAMANHO_ERRADO, "TAMANHO ERRADO"},
      {"cut inside LLVAR data", bom.substr(0, 30), RET_TAMANHO_ERRADO, "TAMANHO ERRADO"},
      {"shorter than the header", bom.substr(0, 19), RET_TAMANHO_ERRADO, "TAMANHO ERRADO"},
      {"empty", "", RET_TAMANHO_ERRADO, "TAMANHO ERRADO"},
      {"secondary bitmap cut", troca(4, "F").substr(0, 35), RET_TAMANHO_ERRADO, "TAMANHO ERRADO"},
      {"bitmap digit not hexadecimal", troca(5, "G"), RET_CAMPO_INDEFINIDO, "CAMPO INDEFINIDO"},
      {"LLVAR length above the maximum", troca(20, "20"), RET_CAMPO_INDEFINIDO, "CAMPO INDEFINIDO"},
      // Only the low four bits of the length digits count: '1' and 'A' (0x41) both give 1, '?' gives 15.
      {"LLVAR length digits not checked", troca(20, "A6"), RET_OK, nullptr},
      {"LLVAR length from low bits above max", troca(20, "1?"), RET_CAMPO_INDEFINIDO, "CAMPO INDEFINIDO"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    CapturaMensagens cap;
    MsgParseada m;
    std::vector<char> copia;
    EXPECT_EQ(Parse(c.msg, &m, &copia), c.ret);
    if (c.linha == nullptr) {
      EXPECT_TRUE(cap.linhas().empty()) << cap.todas();
      // Cases that parse must still find fields 4 and 39 at their usual places.
      EXPECT_EQ(campo_msg(m, 4), "000000001500");
      EXPECT_EQ(campo_msg(m, 39), "00");
    } else {
      // Each failure logs exactly one line, the code's text after the "Erro Consistencia: "
      // prefix.
      EXPECT_EQ(cap.linhas(), std::vector<std::string>{std::string("Erro Consistencia: ") + c.linha});
    }
  }
}

// The fields read before a failure stay available: the answer handling names field 11 in its report.
TEST(ParseMsgHost, FieldsBeforeAFailureStayParsed) {
  std::string msg = MontaMsg("0210", {{4, "1500"}, {11, "654321"}, {39, "00"}, {42, "LOJA"}}).texto;
  // Field 42 is fixed at 15 characters ("LOJA" plus spaces) and is the last field, so dropping 3
  // characters ends the message inside it.
  msg.resize(msg.size() - 3);  // cut inside field 42
  MsgParseada m;
  std::vector<char> copia;
  EXPECT_EQ(Parse(msg, &m, &copia), RET_TAMANHO_ERRADO);
  // Fields 4, 11 and 39 were parsed before the cut and keep their views.
  EXPECT_EQ(campo_msg(m, 11), "654321");
  EXPECT_EQ(campo_msg(m, 39), "00");
  EXPECT_FALSE(campo_presente(m, 42));
  EXPECT_STREQ(m.mti, "0210");
}

}  // namespace
