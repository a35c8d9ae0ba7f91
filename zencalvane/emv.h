// EMV parameter files of a company and the chip data of PDV requests.
//
// Files (ini text, config_calvane.h for the names), generated from the company's table file:
//   "tab_0069.emv"  [Geral] NumeroAid, NumeroCaKey (1..99), VersaoTabela (DDMMYYYYnn)
//                   [Aid] 01..99 converted AID records   [CaKey] 01..99 converted CA key records
//                   [Hash] 0069 = content hash, 64 upper-case hex digits
//   "geral.emv"     [Geral] VersaoTabela and [Hash] 0069, the same values (other networks may keep their
//                   own keys in it, so it is edited key by key, never rewritten whole)
// The content hash lets an unchanged table set leave both files, and their version stamp, as they are.
//
// "DPCHIP:" service field: sub-fields of a 2-character identifier, 3 decimal digits of length L and L
// characters, each optionally followed by ';'.
//   01 chip data (BER-TLV as hex), 1000 kept   02 read only without 01, same buffer
//   03 37   04 5   05 6   06 1000   07 1000
//
// The chip data, the AID and the card data handled here are never traced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "estado_trn.h"
#include "tratatabelas.h"

// ---- EMV files ------------------------------------------------------------------------------------------

inline constexpr int EMV_OK = 0;
inline constexpr int EMV_SEM_AID = -1;       // no AID count in the source, or an empty AID record
inline constexpr int EMV_SEM_CAKEY = -3;     // no CA key count
inline constexpr int EMV_CAKEY_VAZIA = -4;   // an empty CA key record
inline constexpr int EMV_ERRO_ESCRITA = -5;  // a folder or "tab_0069.tmp" could not be written
inline constexpr int EMV_ERRO_PUBLICA = -6;  // "geral.emv" or "tab_0069.emv" could not be replaced

inline constexpr std::size_t MAX_REG_EMV = 99;

// Generates "tab_0069.emv" and "geral.emv" of the company from its staging file (da_staging) or its
// committed table file. Returns EMV_OK (also when the content hash shows nothing changed) or one of the
// negative codes above. Before publishing, a failure leaves both files as they were; a failure while
// publishing (EMV_ERRO_PUBLICA) may leave "geral.emv" ahead of "tab_0069.emv", which the next generation
// sees and repairs, because it leaves the files alone only when both carry the hash.
[[nodiscard]] int GeraArquivosEmv(const char* empresa, bool da_staging);

// PDV open: generates the files from the committed table file when "tab_0069.emv" is missing. Returns
// EMV_OK or the generation's code; *criado (may be null) says whether the file was created now (the
// caller then writes "O arquivo EMV foi criado com sucesso (trn)." to the audit).
[[nodiscard]] int VerificaArquivoEmv(const char* empresa, bool* criado);

// ---- "DPCHIP:" ------------------------------------------------------------------------------------------

inline constexpr uint8_t DPCHIP_01 = 0x80;
inline constexpr uint8_t DPCHIP_02 = 0x40;
inline constexpr uint8_t DPCHIP_03 = 0x20;
inline constexpr uint8_t DPCHIP_04 = 0x10;
inline constexpr uint8_t DPCHIP_05 = 0x08;
inline constexpr uint8_t DPCHIP_06 = 0x04;
inline constexpr uint8_t DPCHIP_07 = 0x02;

struct DadosDpchip {
  uint8_t presenca = 0;                      // DPCHIP_xx flags of the sub-fields found
  char dados_chip[TAM_DADOS_CHIP + 1] = {};  // 01, or 02 when 01 is absent
  char sub03[37 + 1] = {};
  char sub04[5 + 1] = {};
  char sub05[6 + 1] = {};
  char sub06[1000 + 1] = {};
  char sub07[1000 + 1] = {};
};

// Reads the "DPCHIP:" field of the request body corpo[0, tam) into out (cleared first). Returns -1 when
// the body has no such field, else the number of sub-fields found. A sub-field whose length runs past the
// end of the field, or a length that is not three digits, ends the walk: what follows cannot be framed.
int LeCampoDpchip(const uint8_t* corpo, std::size_t tam, DadosDpchip& out);

inline constexpr std::size_t TAM_AID_CARTAO = 32;  // 9F06 holds 5 to 16 bytes
// Refusal texts: display texts are at most 20 characters, but "MSGT_DPCHIP_INCOMPLETO" has always gone
// to the point of sale whole, as the key its display looks the message up by.
inline constexpr std::size_t TAM_MSG_CHIP = 22;

struct ResultadoCampoChip {
  bool chip = false;                     // the request is a chip transaction
  char aid[TAM_AID_CARTAO + 1] = {};     // the card's AID (tag 9F06 of the chip data), when given
  char mensagem[TAM_MSG_CHIP + 1] = {};  // the refusal text when the check returns 0
};

// The chip field check of a request: reads "DPCHIP:" into dp, and
//   - no field or no sub-field: 1, nothing marked;
//   - 01, 03 or 04 present: chip transaction; the chip data goes to trn.dados_chip, the AID filter runs
//     (the card's AID from 9F06 into res.aid; with a TAG record of that AID whose first list lacks 9F06,
//     the 9F06 element leaves the chip data); then 1 with trn.pos_entry_chip "040" when the first three
//     characters of 03 read the number 3, else 0 with "Modo entrada inval.";
//   - else 05 present: 1 (chip transaction, its data in trn.dados_chip when 02 brought some);
//   - else 0 with "MSGT_DPCHIP_INCOMPLETO".
int ConsisteCampoChip(const uint8_t* corpo, std::size_t tam, const ControleTabelas& tabelas, EstadoTrn& trn,
                      DadosDpchip& dp, ResultadoCampoChip& res);

// Whether track 2's service code (the 3 characters that start 5 after the first '=') asks for the chip:
// codes starting with '6' always, those starting with '2' only after 2018-04-09 (settable clock).
[[nodiscard]] bool exige_chip(const char* trilha2);

// ---- Chip parameter blocks for the point of sale --------------------------------------------------------

// The AID-parameter block, a long PDV item written at out[pos]: 0x01, 'X', the text's length (16 bits,
// little-endian), then "R11" "00" <codigo, 2> <extra length "%03d"> <extra> "000" <length "%03d" of the
// TAG record's lists 3 and 4> <those digits>. Returns the position after it; pos unchanged when a card
// AID is given and has no TAG record (nothing written); -1 when it does not fit out[0, cap), the extra
// data is longer than 999 characters, pos lies past cap, or an argument is missing.
[[nodiscard]] long MontaBlocoParamAid(uint8_t* out, std::size_t cap, std::size_t pos, const char* extra,
                                      std::size_t tam_extra, const char* codigo, const char* aid,
                                      const ControleTabelas& tabelas);

// The tag-list block (written NUL-terminated into out): "21" "000", a 59-character header ("001", kind 2:
// "1" "10" and 32 characters of the card data from its position 20; otherwise "0" "03" and 16 from its
// position 2; '0'-filled to 32; then 21 "0"), "000", the TAG record's first list (with 9F06 added when
// missing) and its second, each as "%03d%s" with its length in characters. Returns the length; 0 when no
// card AID is given or it has no TAG record (nothing written); -1 when it does not fit out[0, cap).
[[nodiscard]] long MontaBlocoListaTags(char* out, std::size_t cap, const char* dados_cartao, int tipo,
                                       const char* aid, const ControleTabelas& tabelas);
