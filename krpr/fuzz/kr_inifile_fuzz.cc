// libFuzzer target for the ini files read through the cache, and for the strict date parsers.
//
// Each input is the content of an ini file (operators edit these by hand, so any bytes may be there)
// followed by a few operations chosen by the fuzzer: reads of the lists and values, sets and removals
// with names and values of its own or taken from the file, a reload, and a date text for the parsers.
// Beyond "no crash", it checks what callers and operators rely on:
//   - the lists agree with the single reads: every "key=value" of a section reads back through the key,
//     a list cut to a small buffer is a prefix of the whole one, and no two sections fold to one name;
//   - a write the library refuses changes nothing on disk; one it accepts reads back exactly; in deferred
//     mode nothing reaches the disk before the flush, which then writes what write-through would have;
//   - after a set or a removal, every line the edit does not touch (comments, malformed lines, the
//     first occurrence of every other key and section) is still there byte for byte and in order; a
//     removal adds nothing, a set adds no more than the lines of the one key and its header;
//   - what the cache holds after the edits is what a fresh read of the file gives;
//   - a date text that parses formats back to the same text (names compared without letter case, the
//     weekday name not at all: the date decides it), and adding 0 seconds gives that text as well.
//
// Lists, names and values come back through char buffers allocated at exactly their size, so that
// AddressSanitizer stops the run at a write past one. The product root is made once per process and the
// file rewritten in place for each input.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kr_inifile.h"
#include "kr_inifile_radixtree.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/kr_fuzz.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr char kArquivo[] = "/zentu/config/fuzz.ini";
constexpr char kRelativo[] = "config/fuzz.ini";
constexpr std::size_t kListaMax = 1 << 16;

struct Ambiente {
  Ambiente() { KR_FuzzQuietProcess(); }
  KR_TestRoot raiz;
};

KR_TestRoot& Raiz() {
  static Ambiente a;
  return a.raiz;
}

std::string Disco() {
  return Raiz().Read(kRelativo);
}

std::string Dobra(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = KR_IniFoldChar(c);
  return out;
}

// A list in the NUL-separated form, split into its entries.
std::vector<std::string> Entradas(const char* buf, std::size_t len) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < len) {
    const std::size_t n = strnlen(buf + i, len - i);
    out.emplace_back(buf + i, n);
    i += n + 1;
  }
  return out;
}

std::vector<std::string> Secoes() {
  std::vector<char> buf(kListaMax);
  std::size_t len = 0;
  const int rc = KR_InifileCacheGetSections(kArquivo, buf.data(), buf.size(), &len);
  KR_FuzzCheck(rc == KR_SUCCESS || rc == KR_ERANGE);
  KR_FuzzCheck(len < buf.size() && buf[len] == '\0');
  return Entradas(buf.data(), len);
}

// The "key=value" entries of a section; empty when the section is missing.
std::vector<std::string> Pares(const std::string& secao) {
  std::vector<char> buf(kListaMax);
  std::size_t len = 0;
  const int rc = KR_InifileCacheGetKeyValues(kArquivo, secao.c_str(), buf.data(), buf.size(), &len);
  KR_FuzzCheck(rc == KR_SUCCESS || rc == KR_ERANGE || rc == KR_NOTFOUND);
  KR_FuzzCheck(len < buf.size() && buf[len] == '\0');
  return Entradas(buf.data(), len);
}

// The value of a key through a buffer of exactly `tamanho` bytes; *rc gets the status.
std::string Valor(const std::string& secao, const std::string& chave, std::size_t tamanho, int* rc) {
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(tamanho);
  std::size_t len = 99;
  *rc = KR_InifileCacheGetValue(kArquivo, secao.c_str(), chave.c_str(), buf.get(), tamanho, &len);
  KR_FuzzCheck(len < tamanho && buf[len] == '\0' && std::strlen(buf.get()) == len);
  if (*rc == KR_NOTFOUND) KR_FuzzCheck(len == 0);
  return std::string(buf.get(), len);
}

// The integer rule of KR_InifileGetInt, written again: blanks, a sign, 1 to 19 digits, blanks.
bool Inteiro(std::string_view v, int64_t* out) {
  auto branco = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && branco(v.front()))
    v.remove_prefix(1);
  while (!v.empty() && branco(v.back()))
    v.remove_suffix(1);
  bool negativo = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negativo = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string digitos(v);
  errno = 0;
  const unsigned long long m = std::strtoull(digitos.c_str(), nullptr, 10);
  if (errno != 0 || m > static_cast<unsigned long long>(INT64_MAX) + (negativo ? 1 : 0)) return false;
  *out = negativo ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

// Everything the file holds as the reads give it: section, then its "key=value" entries.
std::vector<std::string> Tudo() {
  std::vector<std::string> out;
  for (const std::string& s : Secoes()) {
    out.push_back("[" + s + "]");
    for (const std::string& p : Pares(s))
      out.push_back(p);
  }
  for (const std::string& p : Pares(""))
    out.push_back(p);
  return out;
}

// The lists agree with each other and with the single reads.
void VerificaLeituras(FuzzedDataProvider& fdp) {
  const std::vector<std::string> secoes = Secoes();
  std::set<std::string> dobradas;
  for (const std::string& s : secoes) {
    KR_FuzzCheck(!s.empty());
    KR_FuzzCheck(dobradas.insert(Dobra(s)).second);
  }
  std::vector<std::string> todas = secoes;
  todas.push_back("");
  for (const std::string& s : todas) {
    std::set<std::string> chaves;
    for (const std::string& par : Pares(s)) {
      const std::size_t igual = par.find('=');
      KR_FuzzCheck(igual != std::string::npos);
      const std::string chave = par.substr(0, igual), valor = par.substr(igual + 1);
      KR_FuzzCheck(chaves.insert(Dobra(chave)).second);
      int rc;
      KR_FuzzCheck(Valor(s, chave, valor.size() + 1, &rc) == valor && rc == KR_SUCCESS);
      if (!valor.empty()) {
        // One byte short: cut, and said so.
        KR_FuzzCheck(Valor(s, chave, valor.size(), &rc) == valor.substr(0, valor.size() - 1) &&
                     rc == KR_ERANGE);
      }
      int64_t esperado;
      const int64_t lido = KR_InifileGetInt(s.c_str(), chave.c_str(), -77, kArquivo);
      KR_FuzzCheck(lido == (valor.size() < 64 && Inteiro(valor, &esperado) ? esperado : -77));
    }
  }
  // A list cut to a buffer of the fuzzer's size is a prefix of the whole list, ended by two NULs.
  std::vector<char> inteira(kListaMax);
  std::size_t len_inteira = 0;
  (void)KR_InifileCacheGetSections(kArquivo, inteira.data(), inteira.size(), &len_inteira);
  const std::size_t tamanho = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::unique_ptr<char[]> cortada = std::make_unique<char[]>(tamanho);
  const std::size_t len = KR_InifileGetSectionNames(cortada.get(), tamanho, kArquivo);
  if (tamanho == 1) {
    KR_FuzzCheck(len == 0 && cortada[0] == '\0');
  } else {
    // Whole when the list and its final NUL fit, else cut to size - 2 characters and two NULs.
    KR_FuzzCheck(len < tamanho && cortada[len] == '\0');
    if (len_inteira + 1 <= tamanho) {
      KR_FuzzCheck(len == len_inteira && cortada[len == 0 ? 1 : len - 1] == '\0');
    } else {
      KR_FuzzCheck(len == tamanho - 2 && cortada[len + 1] == '\0');
    }
    KR_FuzzCheck(std::memcmp(cortada.get(), inteira.data(), len) == 0);
  }
}

enum class Edicao { kGrava, kRemoveChave, kRemoveSecao };

// The lines of `antes` that an edit of `secao`/`chave` must leave as they are, following the reading
// rules: comments and malformed lines always; a section header or key line when it is the first
// occurrence and not the one edited.
std::vector<std::string_view> Intocadas(std::string_view antes, Edicao ed, const std::string& secao,
                                        const std::string& chave) {
  std::vector<std::string_view> out;
  const std::string alvo_secao = Dobra(secao), alvo_chave = Dobra(chave);
  std::set<std::string> secoes_vistas, chaves_vistas;
  bool no_topo = true, descarta = false, secao_alvo = false;
  std::size_t pos = 0;
  KR_IniLine linha;
  while (true) {
    const std::size_t inicio = pos;
    if (!KR_IniNextLine(antes, &pos, &linha)) break;
    const std::string_view inteira = antes.substr(inicio, pos - inicio);
    switch (linha.kind) {
      case KR_IniLine::kComment:
      case KR_IniLine::kMalformed:
        out.push_back(inteira);
        break;
      case KR_IniLine::kSection: {
        no_topo = false;
        chaves_vistas.clear();
        const std::string d = Dobra(linha.name);
        if (!secoes_vistas.insert(d).second) {
          descarta = true;
          break;
        }
        secao_alvo = d == alvo_secao;
        descarta = ed == Edicao::kRemoveSecao && secao_alvo;
        if (!descarta) out.push_back(inteira);
        break;
      }
      case KR_IniLine::kKey: {
        if (no_topo && secoes_vistas.insert("").second) {
          secao_alvo = alvo_secao.empty();
          descarta = ed == Edicao::kRemoveSecao && secao_alvo;
        }
        if (descarta) break;
        const std::string d = Dobra(linha.name);
        if (!chaves_vistas.insert(d).second) break;
        if (secao_alvo && d == alvo_chave && ed != Edicao::kRemoveSecao) break;
        out.push_back(inteira);
        break;
      }
    }
  }
  return out;
}

// `pecas` appear in `depois` in order and without overlap; returns the bytes of `depois` left over, or
// SIZE_MAX when some piece is missing.
std::size_t Sobra(const std::vector<std::string_view>& pecas, std::string_view depois) {
  std::size_t pos = 0, usados = 0;
  for (std::string_view p : pecas) {
    const std::size_t achado = depois.find(p, pos);
    if (achado == std::string_view::npos) return SIZE_MAX;
    pos = achado + p.size();
    usados += p.size();
  }
  return depois.size() - usados;
}

std::string Concatena(const std::vector<std::string_view>& pecas) {
  std::string out;
  for (std::string_view p : pecas)
    out.append(p);
  return out;
}

// A name: one of the file's own (so that edits hit existing entries) or the fuzzer's.
std::string Nome(FuzzedDataProvider& fdp, const std::vector<std::string>& existentes) {
  if (!existentes.empty() && fdp.ConsumeBool()) {
    return existentes[fdp.ConsumeIntegralInRange<std::size_t>(0, existentes.size() - 1)];
  }
  return std::string(fdp.ConsumeRandomLengthString(48).c_str());
}

std::vector<std::string> NomesDeChaves(const std::string& secao) {
  std::vector<std::string> out;
  for (const std::string& p : Pares(secao))
    out.push_back(p.substr(0, p.find('=')));
  return out;
}

void FuzzEdicao(FuzzedDataProvider& fdp, Edicao ed) {
  const std::string secao = Nome(fdp, Secoes());
  const std::string chave = Nome(fdp, NomesDeChaves(secao));
  const std::string valor(fdp.ConsumeRandomLengthString(64).c_str());
  const std::string antes = Disco();
  // Deferred: the edit stays in the cache until a flush writes it with the same rules.
  const bool adiado = fdp.ConsumeBool();
  if (adiado) {
    KR_FuzzCheck(KR_InifileCacheConfigure(kArquivo, KR_INIFILE_CFG_WRITEMODE, KR_INIFILE_WRITE_DEFERRED) ==
                 KR_SUCCESS);
  }
  int ret = 0;
  switch (ed) {
    case Edicao::kGrava:
      ret = KR_InifileWriteString(secao.c_str(), chave.c_str(), valor.c_str(), kArquivo);
      break;
    case Edicao::kRemoveChave:
      ret = KR_InifileRemoveKey(secao.c_str(), chave.c_str(), kArquivo);
      break;
    case Edicao::kRemoveSecao:
      ret = KR_InifileRemoveKey(secao.c_str(), nullptr, kArquivo);
      break;
  }
  int rc;
  if (adiado) {
    KR_FuzzCheck(Disco() == antes);
    if (ed == Edicao::kGrava && ret == 1) {
      KR_FuzzCheck(Valor(secao, chave, valor.size() + 1, &rc) == valor && rc == KR_SUCCESS);
    }
    KR_FuzzCheck(KR_InifileCacheFlush_internal(kArquivo, KR_INIFILE_FLUSH_WRITE) == KR_SUCCESS);
    KR_FuzzCheck(KR_InifileCacheConfigure(kArquivo, KR_INIFILE_CFG_WRITEMODE, KR_INIFILE_CFG_DEFAULT) ==
                 KR_SUCCESS);
  }
  const std::string depois = Disco();
  if (ed == Edicao::kGrava) {
    const bool aceito =
        KR_IniSectionNameWritable(secao) && KR_IniKeyNameWritable(chave) && KR_IniValueWritable(valor);
    // The documented refusals, checked apart from the library's own test of them.
    const bool quebra = secao.find_first_of("\r\n]") != std::string::npos ||
                        chave.find_first_of("\r\n=") != std::string::npos ||
                        valor.find_first_of("\r\n") != std::string::npos ||
                        (!chave.empty() && std::strchr("[; \t\x1a", chave.front()) != nullptr) ||
                        (!chave.empty() && (chave.back() == ' ' || chave.back() == '\t'));
    KR_FuzzCheck(aceito == !quebra);
    if (!aceito) {
      KR_FuzzCheck(ret == 0 && depois == antes);
      return;
    }
    KR_FuzzCheck(ret == 1);
    KR_FuzzCheck(Valor(secao, chave, valor.size() + 1, &rc) == valor && rc == KR_SUCCESS);
  } else {
    KR_FuzzCheck(ret == 1);
    if (ed == Edicao::kRemoveChave) {
      KR_FuzzCheck(Valor(secao, chave, 8, &rc).empty() && rc == KR_NOTFOUND);
    } else if (!secao.empty() && antes.find('\0') == std::string::npos) {
      for (const std::string& s : Secoes())
        KR_FuzzCheck(Dobra(s) != Dobra(secao));
    }
  }
  if (depois == antes) return;  // nothing to write
  const std::vector<std::string_view> intocadas = Intocadas(antes, ed, secao, chave);
  if (ed != Edicao::kGrava) {
    KR_FuzzCheck(depois == Concatena(intocadas));
    return;
  }
  // A set adds at most its key line and the section's header, each with a line ending, a line ending for
  // a last line that had none, the quotes of the value and the layout copied from a key line of the file.
  std::size_t estilo = 0;
  std::size_t pos = 0;
  KR_IniLine linha;
  while (KR_IniNextLine(antes, &pos, &linha)) {
    if (linha.kind == KR_IniLine::kKey) estilo = std::max(estilo, linha.text.size());
  }
  const std::size_t sobra = Sobra(intocadas, depois);
  KR_FuzzCheck(sobra != SIZE_MAX);
  KR_FuzzCheck(sobra <= secao.size() + chave.size() + valor.size() + 2 + 2 + 3 * 2 + estilo + 3);
}

// A date text under one of the codes (0 and 16 name no format).
void FuzzData(FuzzedDataProvider& fdp) {
  const int codigo = fdp.ConsumeIntegralInRange(0, 16);
  const std::string texto = fdp.ConsumeRandomLengthString(40);
  // Exactly its size with the NUL, so that a parser reading past the end is caught.
  std::unique_ptr<char[]> entrada = std::make_unique<char[]>(texto.size() + 1);
  std::memcpy(entrada.get(), texto.data(), texto.size() + 1);
  KR_TimeParts p{};
  const int rc = KR_DateParse(codigo, entrada.get(), &p);
  if (rc != KR_SUCCESS) {
    KR_FuzzCheck(rc == KR_EINVAL);
    char saida[64] = "x";
    KR_FuzzCheck(KR_DateAddSeconds(codigo, entrada.get(), 0, saida, sizeof saida) == 0);
    KR_FuzzCheck(std::strcmp(saida, "x") == 0);
    return;
  }
  const std::string lido(entrada.get());  // a NUL inside ends the text the parser saw
  char formatado[64];
  KR_FuzzCheck(KR_DateFormatParts(codigo, &p, formatado, sizeof formatado) == KR_SUCCESS);
  const bool com_dia_semana = codigo == KR_DATEFMT_CTIME;
  const bool com_nomes = com_dia_semana || codigo == KR_DATEFMT_MON_DD_HHMMSS;
  KR_FuzzCheck(std::strlen(formatado) == lido.size());
  const std::size_t de = com_dia_semana ? 3 : 0;
  if (com_nomes) {
    KR_FuzzCheck(strcasecmp(formatado + de, lido.c_str() + de) == 0);
  } else {
    KR_FuzzCheck(lido == formatado);
  }
  char somado[64];
  KR_FuzzCheck(KR_DateAddSeconds(codigo, entrada.get(), 0, somado, sizeof somado) == 1);
  KR_FuzzCheck(std::strcmp(somado, formatado) == 0);
  // Too small a buffer: refused and left alone.
  std::unique_ptr<char[]> curto = std::make_unique<char[]>(lido.size());
  if (!lido.empty()) {
    curto[0] = 'x';
    KR_FuzzCheck(KR_DateAddSeconds(codigo, entrada.get(), 0, curto.get(), lido.size()) == 0 &&
                 curto[0] == 'x');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  KR_TestRoot& raiz = Raiz();
  FuzzedDataProvider fdp(data, size);
  const std::string conteudo = fdp.ConsumeRandomLengthString(4096);
  raiz.Write(kRelativo, conteudo);
  // The rewrite in place may keep size and times within the clock's step: the cache must read it again.
  KR_InifileCacheClear_internal();
  // A NUL in a name cuts it in the lists: the cross-checks of the reads hold for texts without one.
  const bool sem_nul = conteudo.find('\0') == std::string::npos;
  if (sem_nul) VerificaLeituras(fdp);
  for (int i = 0; i < 6 && fdp.remaining_bytes() > 0; ++i) {
    switch (fdp.ConsumeIntegralInRange(0, 5)) {
      case 0:
      case 1:
        FuzzEdicao(fdp, Edicao::kGrava);
        break;
      case 2:
        FuzzEdicao(fdp, Edicao::kRemoveChave);
        break;
      case 3:
        FuzzEdicao(fdp, Edicao::kRemoveSecao);
        break;
      case 4:
        FuzzData(fdp);
        break;
      case 5:
        if (sem_nul) VerificaLeituras(fdp);
        break;
    }
  }
  // What the cache holds is what a fresh read of the file gives.
  const std::vector<std::string> em_cache = Tudo();
  KR_InifileCacheClear_internal();
  KR_FuzzCheck(Tudo() == em_cache);
  return 0;
}
