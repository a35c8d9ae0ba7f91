// Response codes: the host's field 39 texts, the module's own consistency-error texts and the field 39
// codes that the module itself puts in the messages it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class RegistroTrn;

// Every text shown to the PDV is exactly this many characters (trailing spaces included).
inline constexpr std::size_t TAM_TEXTO_RESP = 16;

struct CodResp {
  const char* codigo;  // 2 characters
  const char* texto;   // TAM_TEXTO_RESP characters
};
inline constexpr std::size_t NUM_COD_RESP = 42;
extern const CodResp tab_cod_resp[NUM_COD_RESP];

struct ErroConsist {
  uint16_t numero;
  const char* texto;   // TAM_TEXTO_RESP characters
  const char* codigo;  // 2 characters, the PDV answer's response code
};
inline constexpr std::size_t NUM_ERRO_CONSIST = 24;
extern const ErroConsist tab_erro_consist[NUM_ERRO_CONSIST];

// The display text of a received field 39: the first row whose code equals `codigo` exactly, else
// `codigo` itself (the view then points at the caller's bytes).
std::string_view texto_cod_resp(std::string_view codigo);

// The text and code of a consistency-error number; numbers not in the table give "ERRO" and "FF". Either
// output may be null. Returns 1 when the number is in the table, 0 when the defaults were written.
int texto_erro_consist(int numero, char (*texto)[TAM_TEXTO_RESP + 1], char (*codigo)[3]);

// Field 39 of the "0610" answering a host "0600": `reg` is the probed transaction's log record (null when
// it was not found) and `estabelecimento` the probe's field 42. "80" when the record is missing, its
// merchant differs or its stored code is "80"; else by its state: 2 "77" (the caller audits "Existe
// transacao CALVANE pendente."), 6, 0x86 or 0x87 "78", 0x84 "00", any other the stored code.
void cod_resp_0610(const RegistroTrn* reg, std::string_view estabelecimento, char (&out)[3]);
// True when cod_resp_0610 chose "77" for a transaction awaiting confirmation (the caller's audit case).
bool cod_resp_0610_pendente(const RegistroTrn* reg, std::string_view estabelecimento);

// Field 39 of the confirmations "0202" and "0402": "86" when the record's state is 5, 6 or 0x86, else the
// record's stored response code.
void cod_resp_confirmacao(const RegistroTrn& reg, char (&out)[3]);
