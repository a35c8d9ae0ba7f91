/*
 * Writes consistency-error lines to the module trace under kContextoZencalvane. erro_consist
 * prefixes the text, and erro_consist_dump follows it with a line giving the length and the hex of
 * a clamped prefix.
 */
#include "erro_consist.h"

#include <algorithm>
#include <cstdio>

#include "kr_trace.h"

namespace {

constexpr char kPrefixo[] = "Erro Consistencia: ";
// The PDV header: the most of a refused message that may be shown, as the body can carry a track.
constexpr std::size_t kMaxVisiveis = 30;

}  // namespace

void erro_consist(const char* texto, const char* arquivo, int linha_fonte) {
  char linha[KR_TRACE_LINE_SIZE];
  std::snprintf(linha, sizeof linha, "%s%s", kPrefixo, texto != nullptr ? texto : "");
  KR_TraceWriteMessage(kContextoZencalvane, linha, arquivo, linha_fonte);
}

void erro_consist_dump(const char* texto, const void* dados, std::size_t tam, std::size_t visiveis,
                       const char* arquivo, int linha_fonte) {
  erro_consist(texto, arquivo, linha_fonte);
  // Null data dumps nothing; otherwise the smallest of the requested count, tam and 30 applies
  // (visiveis 50 with tam 12 gives 12 bytes).
  visiveis = dados == nullptr ? 0 : std::min({visiveis, tam, kMaxVisiveis});
  char linha[KR_TRACE_LINE_SIZE];
  int n = std::snprintf(linha, sizeof linha, "tam=%zu dados=", tam);
  const auto* p = static_cast<const unsigned char*>(dados);
  // Stops on a failed snprintf, or when fewer than three bytes remain for two hex digits and the
  // NUL, so a long dump is cut short.
  for (std::size_t i = 0; i < visiveis && n > 0 && static_cast<std::size_t>(n) + 3 <= sizeof linha; ++i) {
    n += std::snprintf(linha + n, sizeof linha - static_cast<std::size_t>(n), "%02X", p[i]);
  }
  KR_TraceWriteMessage(kContextoZencalvane, linha, arquivo, linha_fonte);
}
