// The module's configuration files: where they are and what the module reads from them.
//
//   "/zentu/config/calvane.ini"                   written by the configuration plug-in, read here:
//       [<company>]   CodigoEstabelecimento = 1..15 characters
//       [Geral]       CodigoEstabelecimento (overrides every company's own at PDV open), Bins
//       [BinsCredito] Bins      [BinsDebito] Bins      [Config] HabilitaTicketReduzido
//   "/zentu/config/calvane/<company>/calvane.ini"  the committed table file of a company (tratatabelas.h),
//                                                  with its staging twin "calvane.tmp" and the backups
//                                                  "Calvane.000" (newest) to "Calvane.009" beside them
//   "/zentu/config/zentucfg.ini"                  [Calvane] BloqueioDaCargaTabela, the product's own file
//
// Every access goes through the runtime's ini layer: names are compared without regard to letter case,
// and a missing file reads as all defaults.
//
// Company codes become path components here, so a code that could leave the company's folder (a separator,
// "." or "..") or that is empty is refused rather than formatted into a path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_status.h"

inline constexpr char kArqConfigCalvane[] = "/zentu/config/calvane.ini";
inline constexpr char kArqZentuCfg[] = "/zentu/config/zentucfg.ini";

// ---- Per-company file names -----------------------------------------------------------------------------

inline constexpr char kModeloDirTabela[] = "/zentu/config/calvane/%.8s";
inline constexpr char kModeloTabelaIni[] = "/zentu/config/calvane/%.8s/calvane.ini";
inline constexpr char kModeloTabelaTmp[] = "/zentu/config/calvane/%.8s/calvane.tmp";
inline constexpr char kModeloDirEmv[] = "/zentu/config/empresas/%.8s";
inline constexpr char kModeloTabEmv[] = "/zentu/config/empresas/%.8s/tab_0069.emv";
inline constexpr char kModeloTabEmvTmp[] = "/zentu/config/empresas/%.8s/tab_0069.tmp";
inline constexpr char kModeloGeralEmv[] = "/zentu/config/empresas/%.8s/geral.emv";

// Longest path these names give (the runtime maps "/zentu" to the product root when the file is used).
inline constexpr std::size_t TAM_CAMINHO_CALVANE = 128;

// One of the models above filled with the company code. KR_EINVAL for a code that is empty, longer than 8
// characters, "." or "..", or holds '/' or '\'; KR_ENAMETOOLONG when out is too small. out is "" on failure.
[[nodiscard]] int CaminhoEmpresa(const char* modelo, const char* empresa, char* out, std::size_t cap);

// "../config/Calvane/<company>/Calvane.%03d", number 0 to 9, under the same rules.
[[nodiscard]] int CaminhoBackupTabela(const char* empresa, int numero, char* out, std::size_t cap);

// ---- Establishment codes --------------------------------------------------------------------------------

inline constexpr std::size_t TAM_ESTAB = 15;
inline constexpr char kEmpresaGeral[] = "00000000";  // company of the "Geral" section

// At start: every section of the module configuration file with a non-empty "CodigoEstabelecimento" is
// registered with the transaction log's establishment table (KR_SondaInsereEmpresaEstab on the module's
// own log), the code blank-padded to 15; a section named "Geral" in any case stands for company
// "00000000". *registrados (may be null) gets the number of codes registered.
//   KR_SUCCESS  every non-empty code was registered (none at all when the file is missing);
//   other       the first failure of the table (KR_ENOMEM); the other sections were still tried.
[[nodiscard]] int CarregaEstabelecimentos(int* registrados);

// What a PDV open reads for a company.
struct ConfigEmpresaCalvane {
  char estabelecimento[TAM_ESTAB + 1] = {};  // blank-padded to 15 characters
  bool ticket_reduzido = false;              // "Config"/"HabilitaTicketReduzido" above 0
};

// The "Geral" code when it is set, else the company's own; then the reduced-ticket switch.
//   KR_SUCCESS   out is filled;
//   KR_NOTFOUND  neither section has a code (or the file is missing): the open fails; out is cleared;
//   KR_EINVAL    empresa is null or empty.
[[nodiscard]] int LeConfigEmpresa(const char* empresa, ConfigEmpresaCalvane& out);

// ---- BIN lists ------------------------------------------------------------------------------------------

inline constexpr std::size_t MAX_BINS = 20;
inline constexpr std::size_t TAM_BIN = 19;

// One list: entries of one BIN prefix or a "first-last" range, as the plug-in wrote them.
struct TabelaBins {
  uint8_t n = 0;
  char bin[MAX_BINS][TAM_BIN + 1] = {};
};

struct ListasBins {
  TabelaBins credito;
  TabelaBins debito;
};

// Splits a list value at ';' (at most the first 499 characters of it). Empty entries (a trailing ';')
// add nothing. An entry longer than 19 characters is dropped, not cut: a cut BIN or range would name other
// cards. Entries beyond the 20th are dropped. Returns the number of entries dropped.
int SeparaBins(const char* valor, TabelaBins& out);

// "BinsCredito"/"Bins" and "BinsDebito"/"Bins"; when both are empty, "Geral"/"Bins" serves as both.
void LeListasBins(ListasBins& out);

// The announcement of the lists to the point of sale: for every credit entry, then every debit entry, one
// byte holding the entry's length plus 1, the type byte 'c' or 'd', the entry. Returns the length written
// into out[0, cap), or -1 when it does not fit (nothing of it is to be used then).
[[nodiscard]] long MontaItensBins(const ListasBins& listas, uint8_t* out, std::size_t cap);

// ---- Table-load block -----------------------------------------------------------------------------------

// "Calvane"/"BloqueioDaCargaTabela" of the core configuration file: 1 when it is 1 (a new table load is
// blocked for a company whose tables are loaded), 0 for any other value and when it is missing.
[[nodiscard]] int LeBloqueioCargaTabela();
