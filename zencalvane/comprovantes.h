// Receipts and the answer items of a host answer: the print buffer, the standard sale and cancellation
// receipts, the host's own receipt text (field 62 "F"), the "H" and "Z" items and the display text.
//
// Print buffer items are PDV items (interpdv.h): a print line is the byte text length + 1, 'I', the text;
// the cut mark is the byte 1 and '/' (an item of tag '/' without data). The buffer is filled up to
// MAX_IMPRESSAO bytes; a line that would pass that is dropped and reported ("Overflow Buffer de
// Impressao" through erro_consist), and the receipt goes on with the next line, so a long host text loses
// its tail lines rather than the whole receipt.
//
// Company settings come from the company's 688-byte configuration record (".cnf"):
//
//   offset  size  field
//   18      8     configuration word: 8 hexadecimal characters, a big-endian 32-bit number. Bits are
//                 numbered from 1 at the least significant: bits 9 to 16 are the second byte from the
//                 bottom, (word >> 8) & 0xFF, the 5th and 6th characters of the text ("00001E00": 30).
//                 That byte is the column width of host receipt texts.
//   260     2     u16 little-endian: number of receipt header lines
//   262     50*n  header lines, 50 bytes each, each used up to its first NUL
//
// Concurrency: a BufImpressao is one host message's work area; the module keeps one and touches it under
// the module lock. Nothing here holds state of its own.
//
// Card numbers: receipts print the record's card number as stored, which is masked before any record is
// written (registro_trn.h); nothing here writes to a trace, log or audit but the overflow text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registro_trn.h"

inline constexpr std::size_t TAM_BUF_IMPRESSAO = 8999;
inline constexpr std::size_t MAX_IMPRESSAO = TAM_BUF_IMPRESSAO - 1;  // fill never passes this
inline constexpr char TAG_LINHA_IMPRESSAO = 'I';
inline constexpr char TAG_CORTE_IMPRESSAO = '/';
// A print line is a short item: its text is at most this long (the length byte holds text + 1).
inline constexpr std::size_t MAX_TEXTO_LINHA = 254;

// ---- Company settings ------------------------------------------------------------------------------------

inline constexpr std::size_t TAM_CONFIG_EMPRESA = 688;
inline constexpr std::size_t CNF_OFS_PALAVRA_CONFIG = 18;
inline constexpr std::size_t CNF_TAM_PALAVRA_CONFIG = 8;
inline constexpr std::size_t CNF_OFS_NUM_LINHAS = 260;
inline constexpr std::size_t CNF_OFS_LINHAS = 262;
inline constexpr std::size_t CNF_TAM_LINHA = 50;
// Lines that start inside a 688-byte record (the ninth is cut by the record's end).
inline constexpr std::size_t MAX_LINHAS_CABECALHO =
    (TAM_CONFIG_EMPRESA - CNF_OFS_LINHAS + CNF_TAM_LINHA - 1) / CNF_TAM_LINHA;

struct ConfigComprovante {
  std::size_t n_linhas = 0;
  char linhas[MAX_LINHAS_CABECALHO][CNF_TAM_LINHA + 1] = {};
  uint32_t palavra_config = 0;   // 0 when the text at byte 18 is not 8 hexadecimal characters
  bool ticket_reduzido = false;  // `HabilitaTicketReduzido` above 0, kept by the company's opening
};

// The receipt width of host texts: bits 9 to 16 of the configuration word (see the layout above).
[[nodiscard]] constexpr unsigned largura_config(uint32_t palavra) {
  return (palavra >> 8) & 0xFFu;
}

// Reads the receipt settings from cnf[0, tam). Header lines are counted from the u16 at 260 but only as
// many as start inside the bytes given (at most MAX_LINHAS_CABECALHO), each read up to its NUL, its 50
// bytes or the end of the bytes, whichever comes first. KR_EINVAL for a null record; KR_EMSGSIZE when the
// bytes do not reach the line count at 260 (out then holds no lines and word 0). A word that is not 8
// hexadecimal characters reads 0. ticket_reduzido is left as out held it.
[[nodiscard]] int le_config_comprovante(const uint8_t* cnf, std::size_t tam, ConfigComprovante& out);

// ---- Print buffer ------------------------------------------------------------------------------------

class BufImpressao {
 public:
  BufImpressao() = default;
  // Empty, and no host text printed: the state at the arrival of a host message.
  void limpa();

  // Adds a print line (text cut at MAX_TEXTO_LINHA). False when it would pass MAX_IMPRESSAO: the line is
  // dropped and "Overflow Buffer de Impressao" reported.
  bool linha(std::string_view texto);
  bool linha_vazia() { return linha({}); }
  bool corte();

  const uint8_t* dados() const { return b_; }
  std::size_t tam() const { return n_; }

  // Set by imprime_cupom_host when it takes the host's text: the standard receipts then print nothing.
  bool cupom_host_impresso() const { return cupom_host_; }
  void marca_cupom_host() { cupom_host_ = true; }

 private:
  bool item(char tag, std::string_view texto);

  uint8_t b_[TAM_BUF_IMPRESSAO] = {};
  std::size_t n_ = 0;
  bool cupom_host_ = false;
};

// ---- Receipts ------------------------------------------------------------------------------------------

// What a receipt prints besides the record.
struct DadosComprovante {
  const ConfigComprovante* config = nullptr;  // null: no header lines, width 0, no reduced ticket
  const RegistroTrn* registro = nullptr;      // the answered transaction's log record
  std::string_view terminal;                  // field 41 of the answer
  std::string_view cod_resposta;              // field 39 of the answer
};

// Amount of 1 to 12 digits as printed: leading zeros dropped, "," before the centavos, "." between
// thousands ("000000123456" 1.234,56; "5" 0,05; "0" 0,00). KR_EINVAL (out empty) for an empty value, one
// longer than 12 or one with a character that is not a digit.
inline constexpr std::size_t TAM_VALOR_FORMATADO = 16;  // "999.999.999,99" is 14
[[nodiscard]] int formata_valor(std::string_view valor, char (&out)[TAM_VALOR_FORMATADO + 1]);

// Each header line cut to `largura` characters, then one empty line.
void imprime_cabecalho(BufImpressao& b, const ConfigComprovante* cfg, std::size_t largura);

// Date and merchant, time and terminal, document and authorization code, then an empty line. The year
// printed is the last two digits of the current year of the settable clock.
void imprime_dados_trn(BufImpressao& b, const RegistroTrn& reg, std::string_view terminal);

// The first 16 characters of the stored (masked) card number in groups of four.
void imprime_cartao(BufImpressao& b, const RegistroTrn& reg);

// The standard receipts. Each prints only for field 39 "00" when no host text was printed, and says
// whether it printed. False too for a null record.
bool comprovante_venda(BufImpressao& b, const DadosComprovante& d);
bool comprovante_cancelamento(BufImpressao& b, const DadosComprovante& d);

// The host's receipt text, field 62 (`campo62` with its leading 'F'), printed with field 39 "00": the
// header, the reduced ticket's summary when the company has it on, the text's lines ('@' ends a line,
// and so does the width), the closing line. True when it printed (the buffer is then marked); false, with
// nothing printed, when the field is not an "F" text, the answer is not approved, the width is 0, or the
// text's first line is longer than the width: the caller then composes the standard receipt.
//
// A width above MAX_TEXTO_LINHA cuts lines at MAX_TEXTO_LINHA, the longest print line an item carries.
bool imprime_cupom_host(BufImpressao& b, const DadosComprovante& d, std::string_view campo62);

// ---- Answer items ------------------------------------------------------------------------------------

inline constexpr char TAG_ITEM_H = 'H';
inline constexpr char TAG_ITEM_Z = 'Z';
inline constexpr char TAG_ITEM_DISPLAY = 'D';
inline constexpr std::size_t TAM_ITEM_H = 85;
inline constexpr std::size_t TAM_ITEM_Z = 12;

// The answer fields the "H" item carries.
struct DadosItemH {
  std::string_view campo39;
  std::string_view campo13;
  std::string_view campo12;
  std::string_view campo127;
  std::string_view estabelecimento;  // field 42 as kept
};

// The "H" item's 85 characters: 39 (2), 13 (4), 12 (6), 127 (9), merchant (15), authorization code (6),
// for '#', '6' and 0x86 the original's document (9), date (4) and time (6) else 19 "0", "REDE CALVANE    ",
// the record's NSU (6), the network "%02i". Every numeric piece is right-aligned in its width over '0';
// one longer than its width (a refused answer's field 127, a long authorization code) keeps its last
// characters, so the item stays 85 characters and its pieces in place. The merchant is left-aligned over
// blanks and cut at 15. Written NUL-terminated into out.
void monta_item_h(const DadosItemH& d, const RegistroTrn& reg, char (&out)[TAM_ITEM_H + 1]);

// The "Z" item: log date (4), NSU (6), network "%02i"; the same alignment rules.
void monta_item_z(const RegistroTrn& reg, char (&out)[TAM_ITEM_Z + 1]);

// The display text of an answer: the text of the response code, or a field 62 "D" text taken whole (up to
// field 62's 999 characters). It goes out as one "D" item, in the long item form when it is longer than a
// short item carries.
inline constexpr std::size_t MAX_TEXTO_DISPLAY = 999;
class TextoDisplay {
 public:
  void limpa() { n_ = 0; }
  // KR_EMSGSIZE (text unchanged) for a text longer than MAX_TEXTO_DISPLAY.
  [[nodiscard]] int define(std::string_view texto);
  std::string_view texto() const { return std::string_view(t_, n_); }
  bool vazio() const { return n_ == 0; }
  // Writes the "D" item at dest (room `espaco`); *usados gets its bytes. Nothing is written for an empty
  // text (*usados 0). Statuses of PdvEscreveCampo.
  [[nodiscard]] int anexa(uint8_t* dest, std::size_t espaco, std::size_t* usados) const;

 private:
  char t_[MAX_TEXTO_DISPLAY] = {};
  std::size_t n_ = 0;
};
