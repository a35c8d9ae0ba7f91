// The 3DES migration service "MIG3DES": the built-in key table, the working keys and key indexes that the
// host sends each company, and the choice of the PIN key scheme for a terminal.
//
// PIN key schemes (modo_cripto): 0 none of the module's (the terminal's own keys, from the shared
// configuration library), 1 DES, 2 3DES. A terminal learns its scheme from a short tag ("MIG3DH00000",
// "MIG3DTD0003", ...) that the module hands it with its key record and that it echoes back in "ECHO:".
//
// Key table: ten 16-byte keys under the table name "00", the first five single-length (equal halves, DES),
// the last five double-length (3DES). The values are the deployment's secret, read at start from a file
// (le_tabela_chaves); they are kept as 32 upper-case hexadecimal characters with their type.
//
// Company entries: one per company code (8 characters), created or replaced at each successful opening
// with the company's working keys and key indexes; nothing is written to disk.
//
// Secrets: keys are never traced or audited, whole or in part; messages name the company, the index and the
// table, never a value. Memory that held a key is wiped before it is released.
//
// Concurrency: the service's state (table and entries) is guarded by its own mutex, taken inside the module
// lock by every call below and released before the call returns, so an entry is looked up, used and
// released within one call and no caller ever holds a pointer into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kr_status.h"

inline constexpr char kServicoMig3des[] = "MIG3DES";

inline constexpr std::size_t kNumChavesTabela = 10;
inline constexpr std::size_t kTamChaveTabela = 16;  // bytes
inline constexpr char kNomeTabelaChaves[] = "00";
static_assert(kNumChavesTabela <= 100, "table indexes travel as two digits");

inline constexpr int TIPO_CHAVE_DES = 0;
inline constexpr int TIPO_CHAVE_3DES = 1;

inline constexpr std::size_t TAM_CHAVE_DES_HEX = 16;
inline constexpr std::size_t TAM_CHAVE_3DES_HEX = 32;
inline constexpr std::size_t TAM_TAG_CRIPTO = 11;  // "MIG3DTD0003"

// ---- Key table
// ---------------------------------------------------------------------------------------------

// The key table as read from its file; wiped when it goes.
struct TabelaChaves3des {
  uint8_t chaves[kNumChavesTabela][kTamChaveTabela] = {};
  TabelaChaves3des() = default;
  ~TabelaChaves3des();
  TabelaChaves3des(const TabelaChaves3des&) = delete;
  TabelaChaves3des& operator=(const TabelaChaves3des&) = delete;
};

// Reads "<root>/config/calvane.keys". FORMAT: ten lines, each exactly 32 hexadecimal characters (either
// case) ended by "\n" or "\r\n" (the last line may lack its ending), nothing else: no blanks, comments or
// empty lines. Lines 1 to 5 are DES keys and must have equal halves; lines 6 to 10 are 3DES keys and must
// not. The file must be readable by the installation's user alone (no permission bit for group or others).
// KR_SUCCESS; KR_ENOENT when missing; KR_EACCES when its permissions are wider; KR_EBADMSG when its
// content breaks the format. On failure `out` is all zero.
[[nodiscard]] int le_tabela_chaves(TabelaChaves3des& out);

// Installs `n` keys of 16 bytes under the table name `nome` (2 characters), each typed DES when its halves
// are equal and 3DES otherwise, replacing an earlier table. Returns 0, 22 (KR_EINVAL) for null arguments, n
// of 0 or above kNumChavesTabela, or a name that is not 2 characters; 12 (KR_ENOMEM) when memory fails.
[[nodiscard]] int inicializa_tabela_chaves(const uint8_t (*chaves)[kTamChaveTabela], std::size_t n,
                                           const char* nome);

// Start-up: reads the table file and installs it under "00". The status of whichever step failed; the
// caller then audits "M3D - Erro ao inicializar a tabela de chaves 3DES" and runs on without a table.
[[nodiscard]] int inicia_servico_3des();

// The installed table's name ("00"), or empty without a table: the value start-up takes into the module
// state for tag 004 of the opening's field 61.
void nome_tabela_3des(char (&out)[3]);

// ---- Company entries
// ---------------------------------------------------------------------------------------

// Validates a key index received for `empresa` (messages only): empty gives -1; anything but decimal digits
// (or a number past int) gives 22. A number that is not below the table size, or whose entry is of the
// other type than `tipo_esperado`, is logged as "[%s] Indice %s da tabela invalido - %d/%d (%s)" under
// "MIG3DES" and still accepted. Returns 0 with the index in *out.
[[nodiscard]] int ValidaIndiceRecebido(std::string_view empresa, std::string_view indice, int tipo_esperado,
                                       int* out);

// Creates or replaces the entry of `empresa`: its 3DES mark (the host answered "v1.00KR3DES"), DES working
// key (empty or 16 hexadecimal characters), 3DES working key (empty or 32) and the two indexes (validated
// by ValidaIndiceRecebido against DES and 3DES). Returns 0; 22 for an empty company, a key of another form
// or an index that is not a number (the entry is then left as it was); 12 when memory fails.
[[nodiscard]] int grava_chaves_empresa(std::string_view empresa, bool marca_3des, std::string_view chave_des,
                                       std::string_view chave_3des, std::string_view indice_des,
                                       std::string_view indice_3des);

// ---- Scheme of a terminal
// ----------------------------------------------------------------------------------

// The request's service fields that the choice reads ("VRSCLI:", "DPIN:", "MKKR:"), empty when absent.
struct CamposServico3des {
  std::string_view vrscli;
  std::string_view dpin;
  std::string_view mkkr;
};

// Chooses the PIN key scheme for a terminal of `empresa` from the company's entry and the terminal's
// versions. A company without an entry gets 0. Returns 0, or 22 when the company is empty or modo is null.
[[nodiscard]] int define_cripto(std::string_view empresa, const CamposServico3des& campos, int* modo);

// The key a terminal of `empresa` gets under scheme 1 or 2, with its tag. `chave` receives 16 hexadecimal
// characters for scheme 1 and 32 for scheme 2. The company's working key of that type comes first (tags
// "MIG3DH00000", "MIG3DH10000"); without it, the company's index of that type picks the table entry (tag
// "MIG3D" + "TD"/"T3" + table name + two-digit index). KR_SUCCESS; KR_ENOENT when there is no entry, no
// table or no index (the caller's "Erro blb de cripto"); KR_ERANGE when the index names an entry of the
// other type or lies past the table (the caller's "Indice cripto invalido"); KR_EINVAL for another scheme.
[[nodiscard]] int chave_pdv_3des(std::string_view empresa, int modo, char (&chave)[TAM_CHAVE_3DES_HEX + 1],
                                 char (&tag)[TAM_TAG_CRIPTO + 1]);

// Reads the tag a terminal echoed ("ECHO:" value) at transaction time: mode 1 or 2 with the table name and
// the two-digit index for a table tag, mode 1 or 2 with both empty for a working-key tag. Without a tag: no
// company is an error; no entry gives 0; a DES working key gives 1; a loaded table and a DES index give 1
// with the table's name and the index. Returns 0, or 22 for a damaged tag or no company (the request is
// refused); the outputs are then 0 and empty.
[[nodiscard]] int pega_cripto_echo(std::string_view echo, std::string_view empresa, int* modo,
                                   char (&tabela)[3], char (&indice)[3]);

// Tests: forgets the table and every entry.
void limpa_servico_3des();
