// `TZentuIni`: the product's ini files as the plug-in sees them. A (company, file name, section) triple
// picks the file and the section:
//
//   company empty or starting with '*'  ->  root + "\config\" + name + ".ini"
//   a real company                      ->  root + "\config\empresas\" + company[0..8) + "\" + name + ".ini"
//
// and the section is the one given, else a real company's first 8 characters, else there is none and the
// operation that needs one does nothing (false). Paths are the system's paths ("\Zentu\config\x.ini");
// the runtime maps them below the product root and finds existing names whatever their case.
//
// A zero-length file is deleted whenever an object for it is created or destroyed, so an empty ini file
// never stays behind.
//
// Company codes come from an operator: one whose first 8 characters hold a path separator, a NUL or are
// "." or ".." would name a folder outside "\config\empresas\", and is refused (no path: reads give the
// default, writes and lists do nothing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A value written as the framework's short string: at most 255 bytes, section and key in lower case.
struct StrCurta {
  explicit StrCurta(std::string v) : valor(std::move(v)) {}
  std::string valor;
};

class TZentuIni {
 public:
  static constexpr std::size_t kTamStrCurta = 255;

  TZentuIni(const std::string& raiz, const std::string& empresa, const std::string& nome_arquivo);
  ~TZentuIni();
  TZentuIni(const TZentuIni&) = delete;
  TZentuIni& operator=(const TZentuIni&) = delete;

  // The path of `nome_arquivo` for `empresa` (empty when the company code is refused).
  std::string Caminho(const std::string& empresa, const std::string& nome_arquivo) const;
  // The path and section of this object for `secao` (which may be empty). False when there is no path or
  // no section.
  bool ArquivoSec(const std::string& secao, std::string* caminho, std::string* secao_usada) const;

  // Deletes the file when it has size 0, then tells whether it exists.
  bool Existe(const std::string& empresa, const std::string& nome_arquivo) const;
  // Clears the read-only attribute and deletes the file; true when the file is gone.
  bool Remove(const std::string& empresa, const std::string& nome_arquivo) const;
  // Size in bytes, 0 when missing.
  static uint64_t TamanhoArquivo(const std::string& caminho);
  // Creates the root, "\config" and, for a real company, "\config\empresas\<company>"; true when the
  // file's folder exists afterwards.
  bool Inicializa(const std::string& empresa) const;

  // Writes through the framework's ini class: section and key in lower case, the value cut to 255 bytes.
  // True when the write succeeded (the file exists afterwards).
  bool GravaVar(const std::string& secao, const std::string& chave, const StrCurta& valor) const;
  // Writes through the platform's profile call, names as given, the value whole. True when the write
  // succeeded.
  bool GravaVar(const std::string& secao, const std::string& chave, const std::string& valor) const;
  std::string LeVar(const std::string& secao, const std::string& chave, const std::string& padrao) const;
  // The "key=value" lines of a section.
  void LeVars(const std::string& secao, std::vector<std::string>* lista) const;
  // The section names of the file.
  void LeSecs(std::vector<std::string>* lista) const;
  bool ExisteSetor(const std::string& secao) const;
  bool RemoveVar(const std::string& secao, const std::string& chave) const;
  bool RemoveSec(const std::string& secao) const;

  const std::string& Raiz() const { return raiz_; }
  const std::string& Empresa() const { return empresa_; }
  const std::string& NomeArquivo() const { return nome_arquivo_; }

 private:
  std::string raiz_;
  std::string empresa_;
  std::string nome_arquivo_;
};

// True for a company code that names a company folder (non-empty, not starting with '*').
bool EmpresaReal(const std::string& empresa);
// True when the first 8 characters of `empresa` can name a folder below "\config\empresas\".
bool EmpresaSegura(const std::string& empresa);
