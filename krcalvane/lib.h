// `Lib`: what the plug-in's forms ask of the installation: the product root, single- or multi-company
// mode, whether two companies may share an establishment code, the companies, the operator's privilege,
// key filters and the entries of the tool's configuration lists.
//
// Roots and paths are the system's ("\Zentu"); the runtime maps them below the product root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgclient.h"

inline constexpr const char* kRaizPadrao = "\\Zentu";

// The product root: "CfZentu.ini" in the folder of `programa` (the running program's file name), section
// "config", key "raiz"; "\Zentu" when missing or empty. A trailing separator is dropped.
std::string LerRaizPathZentu(const std::string& programa);

// True when "ZentuCfg.ini" [config] TipoConfZentu, in upper case, is "MULTIEMPRESA".
bool ZentuMultiEmpresa(const std::string& raiz);

// True only when "ZentuCfg.ini" [config] PermiteDuplEstab, in upper case, is "SIM" and "ConfLog.ini"
// [log] TipoLog is not "3".
bool PermiteDuplicidadeEstabelecimento(const std::string& raiz);

// True when root + "\config\" + company + ".cnf" exists (false for a code that is empty or would name a
// file outside "\config\").
bool ExisteEmpresa(const std::string& raiz, const std::string& empresa);

// The companies: the names of every "*.cnf" file of "\config\" without the extension, in byte order.
void LerEmpresas(const std::string& raiz, std::vector<std::string>* lista);

// The operator's level: the 16-bit little-endian word at offset 63 of the tool's callback table.
inline constexpr std::size_t kTamTabCallBack = 111;
inline constexpr std::size_t kOfsNivelOperador = 63;
uint16_t NivelOperador(const unsigned char (&tab_cb)[kTamTabCallBack]);

// False when a privilege is required (non-zero) and the level is 2; true when the required privilege is
// other than 1; for 1, true unless the level is 4.
bool VerPrivilegio(int requerido, int nivel);
// VerPrivilegio; when false, shows message 30 under the caption of message 16 with the error icon.
// `aplicacao` is the hosting application's title (kept for the callers; the dialog does not use it).
bool VerPrivilegioEx(const std::string& aplicacao, int requerido, int nivel);

// Key filter of the code edits: backspace, tab, line feed, return, escape, digits and A-Z, a-z pass; any
// other key becomes 0 (dropped).
void SomenteLetrasNumeros(char& tecla);

// Field 1 or 2 of entry `entrada` (1-based) of a list of NUL-terminated entries "field1;field2" held in
// the first `tamanho` bytes of `buffer`. Field 2 runs from the first ';' to the next ';' or the entry's
// end. False (and `saida` empty) for an entry or field that is not there.
bool PegaCampoDadosConfig(const char* buffer, std::size_t tamanho, int entrada, std::string* saida,
                          int campo);
