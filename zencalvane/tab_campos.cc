/*
 * Builds and parses host messages field by field from one table of field definitions. Each row
 * gives a field's number, its length kind (fixed, date/time, or a two- or three-digit length
 * prefix), its data kind and its maximum. The monta_campo_* builders check a value's characters
 * and size before appending it to a BufMsg, so a field that fails leaves the buffer length
 * unchanged; monta_campo picks the builder by data kind. parse_msg_host reads the MTI and the
 * hexadecimal bitmaps, then walks the set bits and records where each field starts and how long it
 * is, for campo_presente and campo_msg to read later. Every failure goes through falha, which
 * reports the code's text through erro_consist.
 */
#include "tab_campos.h"

#include <cstring>

#include "erro_consist.h"
#include "kr_trace.h"

// One row per field, in field order, so that busca_campo finds row c at index c - 1 at once.
const CampoDef tab_campos[NUM_CAMPOS] = {
    {1, TAM_FIXO, DADO_BINARIO, 64},        {2, TAM_LLVAR, DADO_NUMERICO, 19},
    {3, TAM_FIXO, DADO_NUMERICO, 6},        {4, TAM_FIXO, DADO_NUMERICO, 12},
    {5, TAM_FIXO, DADO_NUMERICO, 12},       {6, TAM_FIXO, DADO_NUMERICO, 12},
    {7, TAM_MMDDHHMMSS, DADO_NUMERICO, 10}, {8, TAM_FIXO, DADO_NUMERICO, 8},
    {9, TAM_FIXO, DADO_NUMERICO, 8},        {10, TAM_FIXO, DADO_NUMERICO, 8},
    {11, TAM_FIXO, DADO_NUMERICO, 6},       {12, TAM_HHMMSS, DADO_NUMERICO, 6},
    {13, TAM_MMDD, DADO_NUMERICO, 4},       {14, TAM_AAMM, DADO_NUMERICO, 4},
    {15, TAM_MMDD, DADO_NUMERICO, 4},       {16, TAM_MMDD, DADO_NUMERICO, 4},
    {17, TAM_MMDD, DADO_NUMERICO, 4},       {18, TAM_FIXO, DADO_NUMERICO, 4},
    {19, TAM_FIXO, DADO_NUMERICO, 3},       {20, TAM_FIXO, DADO_NUMERICO, 3},
    {21, TAM_FIXO, DADO_NUMERICO, 3},       {22, TAM_FIXO, DADO_NUMERICO, 3},
    {23, TAM_FIXO, DADO_NUMERICO, 3},       {24, TAM_FIXO, DADO_NUMERICO, 3},
    {25, TAM_FIXO, DADO_NUMERICO, 2},       {26, TAM_FIXO, DADO_NUMERICO, 2},
    {27, TAM_FIXO, DADO_NUMERICO, 1},       {28, TAM_FIXO, DADO_ALFANUM, 9},
    {29, TAM_FIXO, DADO_ALFANUM, 9},        {30, TAM_FIXO, DADO_ALFANUM, 9},
    {31, TAM_FIXO, DADO_ALFANUM, 9},        {32, TAM_LLVAR, DADO_NUMERICO, 11},
    {33, TAM_LLVAR, DADO_NUMERICO, 11},     {34, TAM_LLVAR, DADO_LIVRE, 28},
    {35, TAM_LLVAR, DADO_TRILHA, 37},       {36, TAM_LLLVAR, DADO_TRILHA, 104},
    {37, TAM_FIXO, DADO_ALFANUM, 12},       {38, TAM_FIXO, DADO_ALFANUM, 6},
    {39, TAM_FIXO, DADO_ALFANUM, 2},        {40, TAM_FIXO, DADO_ALFANUM, 3},
    {41, TAM_FIXO, DADO_LIVRE, 8},          {42, TAM_FIXO, DADO_LIVRE, 15},
    {43, TAM_FIXO, DADO_LIVRE, 40},         {44, TAM_LLVAR, DADO_LIVRE, 25},
    {45, TAM_LLVAR, DADO_LIVRE, 76},        {46, TAM_LLLVAR, DADO_LIVRE, 999},
    {47, TAM_LLLVAR, DADO_LIVRE, 999},      {48, TAM_LLLVAR, DADO_LIVRE, 999},
    {49, TAM_FIXO, DADO_NUMERICO, 3},       {50, TAM_FIXO, DADO_NUMERICO, 3},
    {51, TAM_FIXO, DADO_NUMERICO, 3},       {52, TAM_FIXO, DADO_ALFANUM, 16},
    {53, TAM_FIXO, DADO_NUMERICO, 16},      {54, TAM_LLVAR, DADO_LIVRE, 120},
    {55, TAM_LLLVAR, DADO_LIVRE, 999},      {56, TAM_LLLVAR, DADO_LIVRE, 999},
    {57, TAM_LLLVAR, DADO_LIVRE, 999},      {58, TAM_LLLVAR, DADO_LIVRE, 999},
    {59, TAM_LLLVAR, DADO_LIVRE, 999},      {60, TAM_LLLVAR, DADO_LIVRE, 999},
    {61, TAM_LLLVAR, DADO_LIVRE, 999},      {62, TAM_LLLVAR, DADO_LIVRE, 999},
    {63, TAM_LLLVAR, DADO_LIVRE, 999},      {64, TAM_FIXO, DADO_BINARIO, 64},
    {65, TAM_FIXO, DADO_BINARIO, 1},        {66, TAM_FIXO, DADO_NUMERICO, 1},
    {67, TAM_FIXO, DADO_NUMERICO, 2},       {68, TAM_FIXO, DADO_NUMERICO, 3},
    {69, TAM_FIXO, DADO_NUMERICO, 3},       {70, TAM_FIXO, DADO_NUMERICO, 3},
    {71, TAM_FIXO, DADO_NUMERICO, 4},       {72, TAM_FIXO, DADO_NUMERICO, 4},
    {73, TAM_FIXO, DADO_NUMERICO, 6},       {74, TAM_FIXO, DADO_NUMERICO, 10},
    {75, TAM_FIXO, DADO_NUMERICO, 10},      {76, TAM_FIXO, DADO_NUMERICO, 10},
    {77, TAM_FIXO, DADO_NUMERICO, 10},      {78, TAM_FIXO, DADO_NUMERICO, 10},
    {79, TAM_FIXO, DADO_NUMERICO, 10},      {80, TAM_FIXO, DADO_NUMERICO, 10},
    {81, TAM_FIXO, DADO_NUMERICO, 10},      {82, TAM_FIXO, DADO_NUMERICO, 12},
    {83, TAM_FIXO, DADO_NUMERICO, 12},      {84, TAM_FIXO, DADO_NUMERICO, 12},
    {85, TAM_FIXO, DADO_NUMERICO, 12},      {86, TAM_FIXO, DADO_NUMERICO, 16},
    {87, TAM_FIXO, DADO_NUMERICO, 16},      {88, TAM_FIXO, DADO_NUMERICO, 16},
    {89, TAM_FIXO, DADO_NUMERICO, 16},      {90, TAM_FIXO, DADO_NUMERICO, 42},
    {91, TAM_FIXO, DADO_ALFANUM, 1},        {92, TAM_FIXO, DADO_ALFANUM, 2},
    {93, TAM_FIXO, DADO_ALFANUM, 5},        {94, TAM_FIXO, DADO_ALFANUM, 7},
    {95, TAM_FIXO, DADO_ALFANUM, 42},       {96, TAM_FIXO, DADO_BINARIO, 64},
    {97, TAM_FIXO, DADO_ALFANUM, 17},       {98, TAM_FIXO, DADO_LIVRE, 25},
    {99, TAM_LLVAR, DADO_NUMERICO, 11},     {100, TAM_LLVAR, DADO_NUMERICO, 11},
    {101, TAM_LLVAR, DADO_LIVRE, 17},       {102, TAM_LLVAR, DADO_LIVRE, 28},
    {103, TAM_LLVAR, DADO_LIVRE, 28},       {104, TAM_LLLVAR, DADO_LIVRE, 100},
    {105, TAM_LLLVAR, DADO_LIVRE, 999},     {106, TAM_LLLVAR, DADO_LIVRE, 999},
    {107, TAM_LLLVAR, DADO_LIVRE, 999},     {108, TAM_LLLVAR, DADO_LIVRE, 999},
    {109, TAM_LLLVAR, DADO_LIVRE, 999},     {110, TAM_LLLVAR, DADO_LIVRE, 999},
    {111, TAM_LLLVAR, DADO_LIVRE, 999},     {112, TAM_LLLVAR, DADO_LIVRE, 999},
    {113, TAM_LLLVAR, DADO_LIVRE, 999},     {114, TAM_LLLVAR, DADO_LIVRE, 999},
    {115, TAM_LLLVAR, DADO_LIVRE, 999},     {116, TAM_LLLVAR, DADO_LIVRE, 999},
    {117, TAM_LLLVAR, DADO_LIVRE, 999},     {118, TAM_LLLVAR, DADO_LIVRE, 999},
    {119, TAM_LLLVAR, DADO_LIVRE, 999},     {120, TAM_LLLVAR, DADO_LIVRE, 999},
    {121, TAM_LLLVAR, DADO_LIVRE, 999},     {122, TAM_LLLVAR, DADO_LIVRE, 999},
    {123, TAM_LLLVAR, DADO_LIVRE, 999},     {124, TAM_LLLVAR, DADO_LIVRE, 999},
    {125, TAM_LLLVAR, DADO_LIVRE, 999},     {126, TAM_LLLVAR, DADO_LIVRE, 999},
    {127, TAM_LLLVAR, DADO_LIVRE, 999},     {128, TAM_FIXO, DADO_BINARIO, 64},
};

namespace {

// These are the texts reported for each return code through texto_ret_montagem; the track text
// goes to the trace instead.
constexpr char kTextoTrnIndefinida[] = "TRN INDEFINIDA";
constexpr char kTextoCampoIndefinido[] = "CAMPO INDEFINIDO";
constexpr char kTextoDadosInconsistentes[] = "DADOS INCONSISTENTES";
constexpr char kTextoTamanhoErrado[] = "TAMANHO ERRADO";
constexpr char kTextoConfirmacaoIndefinida[] = "CONFIRMACAO INDEFINIDA";
constexpr char kTextoTrilhaInvalida[] = "Caracteres nao permitidos na trilha2";

// Upper-case hexadecimal digits used for binary fields and the bitmap: a byte 0x3C becomes '3'
// then 'C'.
constexpr char kHexa[] = "0123456789ABCDEF";

// Character classes, one bit each, looked up in one table so the checks stay a load and a mask.
constexpr uint8_t kDigito = 1;
constexpr uint8_t kLetra = 2;
constexpr uint8_t kEspaco = 4;
constexpr uint8_t kSinal = 8;

// The array is wrapped in a struct so a constexpr function can build it and return it by value.
struct TabClasses {
  uint8_t c[256];
};

// Any byte not set here stays 0 and belongs to no class. Punctuation other than '+' and '-',
// control bytes and bytes above 127 therefore fail every check that uses the table.
constexpr TabClasses monta_classes() {
  TabClasses t{};
  for (int i = '0'; i <= '9'; ++i)
    t.c[i] = kDigito;
  for (int i = 'A'; i <= 'Z'; ++i)
    t.c[i] = kLetra;
  for (int i = 'a'; i <= 'z'; ++i)
    t.c[i] = kLetra;
  t.c[static_cast<unsigned char>(' ')] = kEspaco;
  t.c[static_cast<unsigned char>('+')] = kSinal;
  t.c[static_cast<unsigned char>('-')] = kSinal;
  return t;
}

constexpr TabClasses kClasses = monta_classes();

// Sets of classes a data kind accepts. Numeric takes the signs when building only: the host never sends
// them, and a received sign is a damaged message.
constexpr uint8_t kAceitaNumericoMonta = kDigito | kSinal;
// When parsing, numeric data accepts digits only.
constexpr uint8_t kAceitaNumericoParse = kDigito;
// Alpha accepts letters and the space, but no digits.
constexpr uint8_t kAceitaAlfa = kEspaco | kLetra;
constexpr uint8_t kAceitaAlfanum = kEspaco | kSinal | kDigito | kLetra;

// Returns true when each of the n characters has at least one accepted class bit; an empty range
// is true. Casting to unsigned char keeps bytes above 127 inside the 256-entry table.
bool todos_na_classe(const char* v, std::size_t n, uint8_t aceita) {
  for (std::size_t i = 0; i < n; ++i) {
    if ((kClasses.c[static_cast<unsigned char>(v[i])] & aceita) == 0) return false;
  }
  return true;
}

// The date and time kinds from TAM_MMDD to TAM_AAMM count as fixed widths. Only their characters
// and width are checked, by their data kind.
bool tamanho_fixo(int tipo_tamanho) {
  return tipo_tamanho == TAM_FIXO || (tipo_tamanho >= TAM_MMDD && tipo_tamanho <= TAM_AAMM);
}

bool tamanho_variavel(int tipo_tamanho) {
  return tipo_tamanho == TAM_LLVAR || tipo_tamanho == TAM_LLLVAR;
}

// Called only with a variable kind; anything other than TAM_LLVAR is taken as three digits.
int digitos_prefixo(int tipo_tamanho) {
  return tipo_tamanho == TAM_LLVAR ? 2 : 3;
}

// Reports the code's text and hands the code back, so a caller can return falha(x) in one step.
int falha(int ret) {
  erro_consist(texto_ret_montagem(ret));
  return ret;
}

// Room for the field's bytes (checked once, so a field is either appended whole or not at all).
bool cabe(const BufMsg& buf, std::size_t n) {
  // The first test keeps cap - len from wrapping when len is already past cap; the subtraction
  // form keeps len + n from overflowing.
  return buf.len <= buf.cap && n <= buf.cap - buf.len;
}

// Writes the length prefix of a variable field. The table allows LLVAR maxima above 99 (field 54 has
// 120); two digits cannot say more than 99, so a longer value is refused rather than sent with a
// three-digit prefix that would shift every field after it.
int escreve_prefixo(BufMsg& buf, int tipo_tamanho, std::size_t n) {
  const int nd = digitos_prefixo(tipo_tamanho);
  const std::size_t limite = nd == 2 ? 99 : 999;
  if (n > limite) return RET_TAMANHO_ERRADO;
  if (!cabe(buf, nd + n)) return RET_TAMANHO_ERRADO;
  char* p = buf.p + buf.len;
  // Digits are written right to left: n = 37 with LLVAR gives "37", and n = 5 with LLLVAR gives
  // "005".
  for (int i = nd - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  // Only the prefix is counted here. The caller appends the n value bytes, whose room was checked
  // together with the prefix.
  buf.len += static_cast<std::size_t>(nd);
  return RET_OK;
}

// Appends a checked text value by its length kind: fixed fields are `largura` characters with `fill` on
// the side away from the value; variable fields are the prefix and the value.
int anexa_texto(BufMsg& buf, const char* v, std::size_t n, int tipo_tamanho, std::size_t largura, char fill,
                bool a_direita) {
  if (tamanho_variavel(tipo_tamanho)) {
    const int r = escreve_prefixo(buf, tipo_tamanho, n);
    if (r != RET_OK) return r;
    if (n > 0) std::memcpy(buf.p + buf.len, v, n);
    buf.len += n;
    return RET_OK;
  }
  // A length kind that is neither fixed nor variable appends nothing and still reports success.
  if (!tamanho_fixo(tipo_tamanho)) return RET_OK;
  if (!cabe(buf, largura)) return RET_TAMANHO_ERRADO;
  char* p = buf.p + buf.len;
  // Callers check n <= largura first, so resto cannot wrap. Right alignment puts the fill first:
  // "123" in a 12-wide numeric field becomes nine '0' and then "123". Left alignment puts the
  // value first, then the fill.
  const std::size_t resto = largura - n;
  if (a_direita) {
    if (resto > 0) std::memset(p, fill, resto);
    if (n > 0) std::memcpy(p + resto, v, n);
  } else {
    if (n > 0) std::memcpy(p, v, n);
    if (resto > 0) std::memset(p + n, fill, resto);
  }
  buf.len += largura;
  return RET_OK;
}

// A maximum of zero or below gives width zero, so any non-empty value is refused as too long.
std::size_t max_caracteres(int max) {
  return max > 0 ? static_cast<std::size_t>(max) : 0;
}

// The builders of the text kinds differ only in the characters they accept and the fill.
int monta_texto(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max, uint8_t aceita,
                char fill, bool a_direita) {
  // aceita of 0 (free text) skips the character check. Characters are checked before length, so a
  // value that is too long and also has a bad character reports DADOS INCONSISTENTES.
  if (aceita != 0 && !todos_na_classe(valor, len, aceita)) return falha(RET_DADOS_INCONSISTENTES);
  const std::size_t largura = max_caracteres(max);
  if (len > largura) return falha(RET_TAMANHO_ERRADO);
  const int r = anexa_texto(buf, valor, len, tipo_tamanho, largura, fill, a_direita);
  return r == RET_OK ? r : falha(r);
}

// Uses the direct index when the row at campo - 1 holds that field, and otherwise scans the whole
// table, so a row out of place is still found. An unknown number gives nullptr.
const CampoDef* linha_campo(int campo) {
  if (campo >= 1 && campo <= NUM_CAMPOS && tab_campos[campo - 1].campo == campo)
    return &tab_campos[campo - 1];
  for (const CampoDef& d : tab_campos) {
    if (d.campo == campo) return &d;
  }
  return nullptr;
}

// Width in characters is the table's maximum, except for binary fields. Their maximum is in bits
// and they travel as two hex characters per byte, so 64 gives 16 and field 65's 1 gives 0.
std::size_t largura_fixa(const CampoDef& def) {
  const std::size_t max = def.tamanho_max > 0 ? static_cast<std::size_t>(def.tamanho_max) : 0;
  return def.tipo_dado == DADO_BINARIO ? max / 8 * 2 : max;
}

}  // namespace

// Codes with no text here, RET_OK included, give the empty string.
const char* texto_ret_montagem(int ret) {
  switch (ret) {
    case RET_TRN_INDEFINIDA:
      return kTextoTrnIndefinida;
    case RET_CAMPO_INDEFINIDO:
      return kTextoCampoIndefinido;
    case RET_DADOS_INCONSISTENTES:
      return kTextoDadosInconsistentes;
    case RET_TAMANHO_ERRADO:
      return kTextoTamanhoErrado;
    case RET_CONFIRMACAO_INDEFINIDA:
      return kTextoConfirmacaoIndefinida;
    default:
      return "";
  }
}

const CampoDef* busca_campo(int campo) {
  return linha_campo(campo);
}

int tamanho_fixo_campo(const CampoDef& def) {
  return static_cast<int>(largura_fixa(def));
}

// Appends raw bytes whole or not at all; a false return leaves the buffer untouched.
bool buf_anexa(BufMsg& buf, const char* dados, std::size_t n) {
  if (!cabe(buf, n)) return false;
  if (n > 0) std::memcpy(buf.p + buf.len, dados, n);
  buf.len += n;
  return true;
}

// Numbers are right-aligned and zero-filled in fixed fields; the sign characters are accepted
// here.
int monta_campo_numerico(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max) {
  return monta_texto(buf, valor, len, tipo_tamanho, max, kAceitaNumericoMonta, '0', true);
}

// Alpha, alphanumeric and free text are left-aligned and blank-filled. They differ only in the
// characters accepted; free text accepts any byte.
int monta_campo_alfa(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max) {
  return monta_texto(buf, valor, len, tipo_tamanho, max, kAceitaAlfa, ' ', false);
}

int monta_campo_alfanum(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max) {
  return monta_texto(buf, valor, len, tipo_tamanho, max, kAceitaAlfanum, ' ', false);
}

int monta_campo_livre(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max) {
  return monta_texto(buf, valor, len, tipo_tamanho, max, 0, ' ', false);
}

// Each input byte becomes two hex characters, and the limit is half the hex width. Field 64 (64
// bits, 16 characters) takes up to 8 bytes. Fixed fields are right-aligned behind '0' fill, so 3
// bytes give ten '0' and then six digits.
int monta_campo_binario(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max) {
  const std::size_t largura = max_caracteres(max) / 8 * 2;
  if (len > largura / 2) return falha(RET_TAMANHO_ERRADO);
  const std::size_t n_hex = 2 * len;
  std::size_t ini;
  // For variable kinds the prefix counts hex characters, not bytes. escreve_prefixo already
  // checked room for the prefix and the digits, so the length is advanced before the digits are
  // written.
  if (tamanho_variavel(tipo_tamanho)) {
    const int r = escreve_prefixo(buf, tipo_tamanho, n_hex);
    if (r != RET_OK) return falha(r);
    ini = buf.len;
    buf.len += n_hex;
  } else if (tamanho_fixo(tipo_tamanho)) {
    if (!cabe(buf, largura)) return falha(RET_TAMANHO_ERRADO);
    // Field 65 is zero characters wide: an empty area may have no storage at all.
    if (largura > n_hex) std::memset(buf.p + buf.len, '0', largura - n_hex);
    ini = buf.len + largura - n_hex;
    buf.len += largura;
  } else {
    // A kind that is neither fixed nor variable appends nothing.
    return RET_OK;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(valor[i]);
    buf.p[ini + 2 * i] = kHexa[b >> 4];
    buf.p[ini + 2 * i + 1] = kHexa[b & 0x0F];
  }
  return RET_OK;
}

// Strips a leading ';' and everything from a '?', then requires a '=' with only digits before it.
// For example, ";4000123412341234=2512?" keeps "4000123412341234=2512" and gives the card
// "4000123412341234".
int monta_campo_trilha_2_3(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho, int max,
                           std::string_view* cartao) {
  std::string_view t(valor, len);
  if (!t.empty() && t.front() == ';') t.remove_prefix(1);
  if (const std::size_t fim = t.find('?'); fim != std::string_view::npos) t = t.substr(0, fim);
  const std::size_t igual = t.find('=');
  if (igual == std::string_view::npos || !todos_na_classe(t.data(), igual, kDigito)) {
    // The frame names this routine in the message line's source chain; taken on the failure path only.
    KR_TRACE_ROUTINE(kContextoZencalvane);
    KR_TraceWriteMessage(kContextoZencalvane, kTextoTrilhaInvalida, __FILE__, __LINE__);
    return falha(RET_DADOS_INCONSISTENTES);
  }
  // The width check applies to the stripped text, so the removed characters do not count against
  // the maximum.
  const std::size_t largura = max_caracteres(max);
  if (t.size() > largura) return falha(RET_TAMANHO_ERRADO);
  const int r = anexa_texto(buf, t.data(), t.size(), tipo_tamanho, largura, '0', false);
  if (r != RET_OK) return falha(r);
  // cartao is a view into the caller's valor, set only on success, and valid only while that
  // buffer lives.
  if (cartao != nullptr) *cartao = t.substr(0, igual);
  return RET_OK;
}

// Dispatches by the row's data kind; a kind not listed is reported as an undefined field. cartao
// is used by the track kind only.
int monta_campo(BufMsg& buf, const char* valor, std::size_t len, const CampoDef& def,
                std::string_view* cartao) {
  switch (def.tipo_dado) {
    case DADO_BINARIO:
      return monta_campo_binario(buf, valor, len, def.tipo_tamanho, def.tamanho_max);
    case DADO_NUMERICO:
      return monta_campo_numerico(buf, valor, len, def.tipo_tamanho, def.tamanho_max);
    case DADO_ALFA:
      return monta_campo_alfa(buf, valor, len, def.tipo_tamanho, def.tamanho_max);
    case DADO_ALFANUM:
      return monta_campo_alfanum(buf, valor, len, def.tipo_tamanho, def.tamanho_max);
    case DADO_LIVRE:
      return monta_campo_livre(buf, valor, len, def.tipo_tamanho, def.tamanho_max);
    case DADO_TRILHA:
      return monta_campo_trilha_2_3(buf, valor, len, def.tipo_tamanho, def.tamanho_max, cartao);
    default:
      return falha(RET_CAMPO_INDEFINIDO);
  }
}

// Bit 1 is the top bit of byte 0, most significant bit first: field 3 is mask 0x20 in byte 0, and
// field 9 is 0x80 in byte 1. Numbers outside 1 to NUM_CAMPOS are ignored.
void bitmap_liga(uint8_t* bitmap, int campo) {
  if (campo < 1 || campo > NUM_CAMPOS) return;
  bitmap[(campo - 1) / 8] |= static_cast<uint8_t>(0x80u >> ((campo - 1) % 8));
}

void bitmap_desliga(uint8_t* bitmap, int campo) {
  if (campo < 1 || campo > NUM_CAMPOS) return;
  bitmap[(campo - 1) / 8] &= static_cast<uint8_t>(~(0x80u >> ((campo - 1) % 8)));
}

// Numbers out of range read as absent.
bool bitmap_testa(const uint8_t* bitmap, int campo) {
  if (campo < 1 || campo > NUM_CAMPOS) return false;
  return (bitmap[(campo - 1) / 8] & (0x80u >> ((campo - 1) % 8))) != 0;
}

// Writes exactly 2 * n_bytes characters, with no terminating NUL.
void bitmap_para_hex(const uint8_t* bitmap, std::size_t n_bytes, char* hex) {
  for (std::size_t i = 0; i < n_bytes; ++i) {
    hex[2 * i] = kHexa[bitmap[i] >> 4];
    hex[2 * i + 1] = kHexa[bitmap[i] & 0x0F];
  }
}

namespace {

// Either letter case is accepted; -1 marks a character that is not a hex digit.
int valor_hexa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Stops at the first bad pair and returns false; the bytes converted before it are already
// written.
bool hex_para_bitmap(const char* hex, std::size_t n_bytes, uint8_t* bitmap) {
  for (std::size_t i = 0; i < n_bytes; ++i) {
    const int hi = valor_hexa(hex[2 * i]);
    const int lo = valor_hexa(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bitmap[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// On any failure, out keeps what was filled so far, so the return code must be checked before pos
// and len are used.
int parse_msg_host(const char* msg, std::size_t len, MsgParseada* out) {
  // Clearing first makes every pos zero, which campo_presente reads as absent.
  std::memset(out, 0, sizeof *out);
  out->base = msg;
  out->tam = len;
  // Positions are 16-bit; the host link delivers at most 2048 characters, so a field ending beyond 65535
  // can only be part of a message that is wrong anyway, and it is reported as too short.
  const std::size_t limite = len < UINT16_MAX ? len : UINT16_MAX;
  if (limite < TAM_CABECALHO_PRIMARIO) {
    // The MTI is still copied when there is room for it, so a caller can tell which message was
    // cut short.
    if (limite >= TAM_MTI) std::memcpy(out->mti, msg, TAM_MTI);
    return falha(RET_TAMANHO_ERRADO);
  }
  std::memcpy(out->mti, msg, TAM_MTI);
  // A bitmap digit that is not hexadecimal is a bad character, reported as such.
  if (!hex_para_bitmap(msg + TAM_MTI, 8, out->bitmap)) return falha(RET_CAMPO_INDEFINIDO);
  std::size_t pos = TAM_CABECALHO_PRIMARIO;
  // Bit 1 announces the secondary bitmap, which follows the primary one. It is recorded as field 1
  // so campo_msg can return its hex text.
  if (bitmap_testa(out->bitmap, 1)) {
    if (limite < TAM_CABECALHO_SECUNDARIO) return falha(RET_TAMANHO_ERRADO);
    if (!hex_para_bitmap(msg + TAM_CABECALHO_PRIMARIO, 8, out->bitmap + 8))
      return falha(RET_CAMPO_INDEFINIDO);
    out->secundario = true;
    out->pos[1] = static_cast<uint16_t>(TAM_CABECALHO_PRIMARIO);
    out->len[1] = static_cast<uint16_t>(TAM_BITMAP_HEX);
    pos = TAM_CABECALHO_SECUNDARIO;
  }
  out->tam_cabecalho = static_cast<uint16_t>(pos);

  // Byte by byte, skipping empty bytes: a message sets a dozen of the 128 bits. The helpers used here are
  // this file's own, since the public ones cannot be inlined in a position-independent build.
  const int n_bytes = out->secundario ? 16 : 8;
  // Starts at field 2 because bit 1 was handled above; without the secondary bitmap, only fields
  // up to 64 are read.
  for (int c = 2; c <= n_bytes * 8; ++c) {
    const uint8_t byte = out->bitmap[(c - 1) / 8];
    // With c = 9 and byte 1 zero, c moves to 16 and the loop continues at 17, the first bit of
    // byte 2.
    if (byte == 0) {
      c += 7 - (c - 1) % 8;  // to the last bit of this byte; the loop steps to the next
      continue;
    }
    if ((byte & (0x80u >> ((c - 1) % 8))) == 0) continue;
    const CampoDef* def = linha_campo(c);
    // A set bit with no table row stops the parse.
    if (def == nullptr) return falha(RET_CAMPO_INDEFINIDO);
    std::size_t n;
    if (tamanho_variavel(def->tipo_tamanho)) {
      const int nd = digitos_prefixo(def->tipo_tamanho);
      // Room for the prefix digits is checked before they are read.
      if (limite - pos < static_cast<std::size_t>(nd)) return falha(RET_TAMANHO_ERRADO);
      // Only the low four bits of each digit count, as the host's own parsers do; the maximum check
      // below keeps whatever they make within the field.
      n = 0;
      for (int i = 0; i < nd; ++i)
        n = n * 10 + (static_cast<unsigned char>(msg[pos + i]) & 0x0F);
      const std::size_t max = largura_fixa(*def);
      // For binary fields the maximum compared is in hex characters, as largura_fixa gives it. A
      // length over it is reported as an undefined field, not as a wrong size.
      if (n > max) return falha(RET_CAMPO_INDEFINIDO);
      pos += static_cast<std::size_t>(nd);
    } else if (tamanho_fixo(def->tipo_tamanho)) {
      n = largura_fixa(*def);
    } else {
      continue;  // a length kind outside 1-7 is not read
    }
    // Checked before a byte of the data is looked at, so a cut message is never read past its end.
    if (limite - pos < n) return falha(RET_TAMANHO_ERRADO);
    // limite caps every field end at 65535, so these 16-bit casts cannot lose bits.
    out->pos[c] = static_cast<uint16_t>(pos);
    out->len[c] = static_cast<uint16_t>(n);
    // Only numeric, alpha and alphanumeric data is checked for characters; binary, free and track
    // data are recorded as they come.
    uint8_t aceita = 0;
    switch (def->tipo_dado) {
      case DADO_NUMERICO:
        aceita = kAceitaNumericoParse;
        break;
      case DADO_ALFA:
        aceita = kAceitaAlfa;
        break;
      case DADO_ALFANUM:
        aceita = kAceitaAlfanum;
        break;
      default:
        break;
    }
    // A bad character inside a field is reported as an undefined field, the same as a bad bitmap
    // digit.
    if (aceita != 0 && !todos_na_classe(msg + pos, n, aceita)) return falha(RET_CAMPO_INDEFINIDO);
    pos += n;
  }
  return RET_OK;
}

// Relies on pos staying zero for each field that parse_msg_host did not record after clearing out.
bool campo_presente(const MsgParseada& m, int campo) {
  return campo >= 1 && campo <= NUM_CAMPOS && m.pos[campo] != 0;
}

// Returns a view into the message given to parse_msg_host, valid only while that buffer is; an
// absent field gives an empty view.
std::string_view campo_msg(const MsgParseada& m, int campo) {
  if (!campo_presente(m, campo)) return {};
  return std::string_view(m.base + m.pos[campo], m.len[campo]);
}
