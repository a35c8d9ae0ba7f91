// The platform calls of the plug-in, in one place: private-profile reads and writes (over the runtime's ini
// cache), the temporary folder, the logged-on user's name and the event log (syslog, ident "Zentu").
//
// The user name and the event log go through a table of function pointers (`TChamadasSistema`) that a test
// replaces, so it can see what would reach syslog and make the user lookup fail. The table is process-wide;
// replace it before starting threads that use it.
//
// Texts are Windows-1252 bytes as they stand in the files; nothing here converts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- Private profile ------------------------------------------------------------------------------------

// The value of `chave` in `secao` of `arquivo` (a system path, resolved below the product root), or `padrao`
// when the file, section or key is missing or cannot be read. Values are read whole up to 16 MiB; a longer
// one (a damaged file) counts as missing rather than being passed on cut.
std::string LePerfil(const std::string& arquivo, const std::string& secao, const std::string& chave,
                     const std::string& padrao);

// Whether the key exists (false also when the file cannot be read); its value goes to `valor`.
bool LePerfilExiste(const std::string& arquivo, const std::string& secao, const std::string& chave,
                    std::string* valor);

// Writes `chave` = `valor`, creating the section and key. False when the write failed (the file is then
// as it was) or the runtime refused the names or value (a line break, a key with '=').
bool GravaPerfil(const std::string& arquivo, const std::string& secao, const std::string& chave,
                 const std::string& valor);

// Removes a key, or the whole section when `chave` is null. Removing what is not there succeeds.
bool RemovePerfil(const std::string& arquivo, const std::string& secao, const char* chave);

// The section names of a file in file order (empty when the file is missing).
std::vector<std::string> SecoesPerfil(const std::string& arquivo);

// The "key=value" entries of a section in file order.
std::vector<std::string> EntradasPerfil(const std::string& arquivo, const std::string& secao);

// ---- Environment ----------------------------------------------------------------------------------------

// The temporary folder with a trailing '/': $TMPDIR when set and absolute, else "/tmp/".
std::string PastaTemporaria();

// What the event log takes: the platform's event types.
inline constexpr int EVT_ERRO = 1;
inline constexpr int EVT_AVISO = 2;
inline constexpr int EVT_INFORMACAO = 4;
inline constexpr int EVT_AUDITORIA_OK = 8;
inline constexpr int EVT_AUDITORIA_FALHA = 16;

struct TChamadasSistema {
  // The logged-on user's name; false when it cannot be found.
  bool (*nome_usuario)(std::string* nome);
  // One event: its type (EVT_*), its event number and its text, under the source `origem`.
  void (*registra_evento)(const char* origem, int tipo, uint32_t numero, const std::string& texto);
};

// The calls in use (the system's unless a test replaced them).
TChamadasSistema ChamadasSistema();
// Replaces the calls (null: back to the system's) and returns the previous ones.
TChamadasSistema DefineChamadasSistema(const TChamadasSistema* novas);

// The system's own: getpwuid_r of the effective user, else $LOGNAME or $USER.
bool NomeUsuarioSistema(std::string* nome);
// syslog(3) under the ident `origem` (facility user), the priority taken from the event type and the event
// number in front of the text: "[80000002] text".
void RegistraEventoSyslog(const char* origem, int tipo, uint32_t numero, const std::string& texto);
// The syslog priority of an event type.
int PrioridadeSyslog(int tipo);
