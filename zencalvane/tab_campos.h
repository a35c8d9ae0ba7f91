// Host message format: the field definition table, the field builders and the parser.
//
// A host message is printable ASCII with no separators and no terminator:
//
//   offset  size  content
//   0       4     MTI, decimal digits ("0200")
//   4       16    primary bitmap, 64 bits as hexadecimal text (bit 1 = top bit of the first digit pair)
//   20      16    secondary bitmap (bits 65-128), only when bit 1 is set
//   20/36   ...   every field whose bit is set, ascending, encoded by its row of tab_campos
//
// Field encoding, by length kind and data kind:
//   fixed numeric                 max characters, right-aligned, '0' on the left
//   fixed alpha/alphanum/any      max characters, left-aligned, ' ' on the right
//   fixed track                   max characters, left-aligned, '0' on the right
//   fixed binary                  max/8*2 hexadecimal digits (max is in bits), right-aligned, '0' on the left
//   LLVAR / LLLVAR                2 / 3 decimal digits of length, then the data, no fill (binary data is
//                                 turned into hexadecimal text first and the prefix counts those digits)
// Length kinds 4-7 are date and time forms, built and parsed exactly as fixed. A row whose length kind is
// outside 1-7 is neither written nor read.
//
// The table is constant data shared by both directions; the codec below is generic and allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Length kinds (CampoDef::tipo_tamanho).
inline constexpr uint8_t TAM_FIXO = 1;
inline constexpr uint8_t TAM_LLVAR = 2;
inline constexpr uint8_t TAM_LLLVAR = 3;
inline constexpr uint8_t TAM_MMDD = 4;
inline constexpr uint8_t TAM_HHMMSS = 5;
inline constexpr uint8_t TAM_MMDDHHMMSS = 6;
inline constexpr uint8_t TAM_AAMM = 7;

// Data kinds (CampoDef::tipo_dado).
inline constexpr uint8_t DADO_BINARIO = 1;
inline constexpr uint8_t DADO_NUMERICO = 2;
inline constexpr uint8_t DADO_ALFA = 3;
inline constexpr uint8_t DADO_ALFANUM = 4;
inline constexpr uint8_t DADO_LIVRE = 5;
inline constexpr uint8_t DADO_TRILHA = 6;

// Return codes of the builders and of the parser (texts: texto_ret_montagem; PDV texts: cod_resp.h).
inline constexpr int RET_OK = 0;
inline constexpr int RET_TRN_INDEFINIDA = 2;
inline constexpr int RET_CAMPO_INDEFINIDO = 3;
inline constexpr int RET_DADOS_INCONSISTENTES = 5;
inline constexpr int RET_TAMANHO_ERRADO = 6;
inline constexpr int RET_CONFIRMACAO_INDEFINIDA = 9;

// The texts reported through erro_consist for the codes above ("TRN INDEFINIDA", "CAMPO INDEFINIDO",
// "DADOS INCONSISTENTES", "TAMANHO ERRADO", "CONFIRMACAO INDEFINIDA"); "" for any other code.
const char* texto_ret_montagem(int ret);

// Largest message the host link hands over on receipt.
inline constexpr std::size_t TAM_MAX_MSG_HOST = 2048;
// MTI and bitmaps.
inline constexpr std::size_t TAM_MTI = 4;
inline constexpr std::size_t TAM_BITMAP_HEX = 16;
inline constexpr std::size_t TAM_CABECALHO_PRIMARIO = TAM_MTI + TAM_BITMAP_HEX;                   // 20
inline constexpr std::size_t TAM_CABECALHO_SECUNDARIO = TAM_CABECALHO_PRIMARIO + TAM_BITMAP_HEX;  // 36

struct CampoDef {
  uint8_t campo;         // 1..128
  uint8_t tipo_tamanho;  // TAM_*
  uint8_t tipo_dado;     // DADO_*
  int16_t tamanho_max;   // bits for binary fields, characters for the others
};

inline constexpr int NUM_CAMPOS = 128;
extern const CampoDef tab_campos[NUM_CAMPOS];

// The row of a field number (linear search, as the table is small and hot in cache); nullptr when absent.
const CampoDef* busca_campo(int campo);

// Characters a field occupies on the wire for a fixed length kind: max, or max/8*2 for binary.
int tamanho_fixo_campo(const CampoDef& def);

// ---- Building -------------------------------------------------------------------------------------------

// The output area of a build. Builders append at p + len and never past p + cap: a field that would not
// fit fails with RET_TAMANHO_ERRADO and leaves len (and the bytes up to it) as they were. Nothing is
// NUL-terminated; len is the message length.
struct BufMsg {
  char* p;
  std::size_t cap;
  std::size_t len;
};

// Appends n bytes; false (nothing written) when they do not fit.
[[nodiscard]] bool buf_anexa(BufMsg& buf, const char* dados, std::size_t n);

// The six builders, one per data kind: check `valor` (len bytes, no NUL needed), pad it by `tipo_tamanho`
// and append it. `max` is the row's tamanho_max. Codes: RET_OK; RET_DADOS_INCONSISTENTES for a character
// the kind refuses; RET_TAMANHO_ERRADO when the value is longer than the field allows or the field does not
// fit in the buffer. A length kind outside 1-7 checks the value and writes nothing. Each failure is
// reported through erro_consist with the code's text; the caller does not report it again.
[[nodiscard]] int monta_campo_binario(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho,
                                      int max);
[[nodiscard]] int monta_campo_numerico(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho,
                                       int max);
[[nodiscard]] int monta_campo_alfa(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho,
                                   int max);
[[nodiscard]] int monta_campo_alfanum(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho,
                                      int max);
[[nodiscard]] int monta_campo_livre(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho,
                                    int max);
// Track 2 or 3: a leading ';' is dropped and an '?' ends the value; the characters before the first '='
// must be digits and there must be an '='. On success `cartao` (when not null) views those digits inside
// `valor`: the card number for the log record (mask it before the record is written).
[[nodiscard]] int monta_campo_trilha_2_3(BufMsg& buf, const char* valor, std::size_t len, int tipo_tamanho,
                                         int max, std::string_view* cartao = nullptr);

// Dispatches by def.tipo_dado to the builder above with def's length kind and maximum. An unknown data
// kind gives RET_CAMPO_INDEFINIDO. `cartao` is filled only for track fields.
[[nodiscard]] int monta_campo(BufMsg& buf, const char* valor, std::size_t len, const CampoDef& def,
                              std::string_view* cartao = nullptr);

// ---- Bitmaps --------------------------------------------------------------------------------------------

// Bit of field `campo` (1..128) in a 16-byte bitmap: bit 1 is the top bit of byte 0.
void bitmap_liga(uint8_t* bitmap, int campo);
void bitmap_desliga(uint8_t* bitmap, int campo);
bool bitmap_testa(const uint8_t* bitmap, int campo);

// Writes n_bytes bitmap bytes as 2*n_bytes upper-case hexadecimal digits (no NUL).
void bitmap_para_hex(const uint8_t* bitmap, std::size_t n_bytes, char* hex);
// Reads 2*n_bytes hexadecimal digits, either case; false on any other character (out then undefined).
[[nodiscard]] bool hex_para_bitmap(const char* hex, std::size_t n_bytes, uint8_t* bitmap);

// ---- Parsing --------------------------------------------------------------------------------------------

// A parsed message: views into the caller's text, which must outlive it. pos[c] is the offset of field
// c's data in the message (0: not parsed; no data starts at 0), len[c] its length without the LLVAR prefix.
// Field 1, when present, is the secondary bitmap at offset 20, length 16.
struct MsgParseada {
  const char* base;
  std::size_t tam;  // message length as given
  char mti[TAM_MTI + 1];
  uint8_t bitmap[16];
  bool secundario;
  uint16_t tam_cabecalho;  // 20 or 36
  uint16_t pos[NUM_CAMPOS + 1];
  uint16_t len[NUM_CAMPOS + 1];
};

// Parses `len` bytes of `msg` with tab_campos. RET_OK, or:
//   RET_TAMANHO_ERRADO   ("TAMANHO ERRADO") the message ends before its header or inside a field;
//   RET_CAMPO_INDEFINIDO ("CAMPO INDEFINIDO") a bitmap digit that is not hexadecimal, a set bit with no
//                        row, a variable length above the maximum, or a character the kind refuses.
// The failure's text goes through erro_consist. Fields parsed before a failure stay in `out` (the caller
// names field 11 in its report). Characters after the last field are ignored. Nothing is read outside
// msg[0, len).
[[nodiscard]] int parse_msg_host(const char* msg, std::size_t len, MsgParseada* out);

// True when field `campo` was parsed (its bit set and its data within the message).
bool campo_presente(const MsgParseada& m, int campo);
// The data of field `campo` as it stands in the message (no length prefix); empty when not present.
std::string_view campo_msg(const MsgParseada& m, int campo);
