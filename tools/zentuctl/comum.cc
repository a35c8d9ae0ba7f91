/*
 * Shared helpers for the zentuctl commands: hex decoding and encoding, escaped or printable
 * renderings of raw bytes, reads that retry after EINTR, and two trace sinks. CapturaMotivo keeps
 * the latest trace event in one static Motivo, which PorQue turns into a suffix for a failure
 * line. InstalaAvisos clears the registered sinks and adds GuardaAviso. GuardaAviso filters each
 * event through LinhaDeAviso and stores it in a mutex-guarded list, bounded because runtime
 * threads may log too. EscreveAvisos prints that list to standard error at the end.
 */
#include "comum.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kr_sys.h"
#include "kr_trace.h"
#include "zentuctl.h"

namespace zentuctl {

// Gives the digit's value 0 to 15, or -1 for any other character; 'b' gives 11.
int DigitoHexa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Odd lengths fail before out is touched; a bad digit fails with the bytes decoded so far left in
// out. "4a" gives the single byte 0x4A; an empty view succeeds with out empty.
bool DeHexa(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = DigitoHexa(hex[i]);
    const int lo = DigitoHexa(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Appends two upper-case digits per byte, high nibble first: 0xA5 becomes "A5"; n of 0 appends
// nothing.
void AnexaHexa(std::string* s, const void* p, std::size_t n) {
  static const char kDigitos[] = "0123456789ABCDEF";
  const auto* b = static_cast<const uint8_t*>(p);
  s->reserve(s->size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s->push_back(kDigitos[b[i] >> 4]);
    s->push_back(kDigitos[b[i] & 0x0F]);
  }
}

// A backslash is doubled, so a literal "\x" in the data cannot pass for an escape. Byte 0x0A
// prints as "\x0a", or "\x0A" with kMaiusculas.
void EscreveEscapado(std::string_view bytes, Caixa caixa) {
  const char* formato = caixa == Caixa::kMaiusculas ? "\\x%02X" : "\\x%02x";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      std::fputs("\\\\", stdout);
    } else if (c >= 0x20 && c < 0x7F) {
      std::putchar(c);
    } else {
      std::printf(formato, c);
    }
  }
}

// Space is replaced too, because the range starts at 0x21, so the result never breaks a
// space-separated line. Empty input gives "-", so the field is never missing.
std::string TextoImprimivel(std::string_view texto) {
  std::string s;
  for (char ch : texto) {
    const auto c = static_cast<unsigned char>(ch);
    s.push_back(c >= 0x21 && c < 0x7F ? ch : '.');
  }
  return s.empty() ? "-" : s;
}

// 0x30 gives "'0'" and 0x05 gives "5"; eight bytes hold the longest result, "255".
std::string TipoTrn(uint8_t tipo) {
  char buf[8];
  if (tipo >= 0x20 && tipo < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", tipo);
  } else {
    std::snprintf(buf, sizeof buf, "%u", tipo);
  }
  return buf;
}

Descritor::~Descritor() {
  // Not retried after EINTR: the descriptor is gone either way.
  if (fd_ >= 0) (void)KR_Sys().close(fd_);
}

namespace {

// Repeats le(done) (a read into the buffer from byte `done` on) until len bytes are in, the end of the
// file, or an error other than EINTR.
template <typename Le>
ssize_t RepeteLeitura(Le le, std::size_t len) {
  // A short count means the end of the file was reached; on an error, -1 discards the count
  // already read.
  std::size_t lidos = 0;
  while (lidos < len) {
    const ssize_t n = le(lidos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    lidos += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(lidos);
}

}  // namespace

ssize_t LeTudo(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  return RepeteLeitura([&](std::size_t lidos) { return KR_Sys().read(fd, p + lidos, len - lidos); }, len);
}

// The offset advances with lidos, so a retry continues where the last pread stopped, and the
// descriptor's own offset is not moved.
ssize_t LeTudoEm(int fd, int64_t pos, void* buf, std::size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  return RepeteLeitura(
      [&](std::size_t lidos) {
        return KR_Sys().pread(fd, p + lidos, len - lidos,
                              static_cast<off_t>(pos + static_cast<int64_t>(lidos)));
      },
      len);
}

// Appends to out without clearing it; false only when the stream reports an error.
bool LeFluxo(std::FILE* f, std::string* out) {
  char bloco[4096];
  std::size_t n;
  while ((n = std::fread(bloco, 1, sizeof bloco, f)) > 0)
    out->append(bloco, n);
  return std::ferror(f) == 0;
}

namespace {

// The first libc call item builds the text: function "connect", empty message, ECONNREFUSED gives
// "connect: Connection refused". With no such item, the message alone is kept.
int GuardaMotivo(const KR_TraceEvent* event, void* user) {
  Motivo* m = static_cast<Motivo*>(user);
  for (const KR_TraceItem* item = event->items; item != nullptr; item = item->next) {
    if (std::strcmp(item->kind, KR_TRACEMSG_LIBC) == 0) {
      const KR_TraceItemCall* call = reinterpret_cast<const KR_TraceItemCall*>(item);
      std::snprintf(m->texto, sizeof m->texto, "%s%s%s: %s", call->function, event->message[0] ? " " : "",
                    event->message, std::strerror(static_cast<int>(call->error)));
      return KR_FINISHED;
    }
  }
  std::snprintf(m->texto, sizeof m->texto, "%s", event->message);
  return KR_FINISHED;
}

}  // namespace

// The text is reset on every call, and KR_EEXIST is accepted like success; each caller gets the
// same static object.
const Motivo* CapturaMotivo() {
  static Motivo motivo;
  motivo.texto[0] = '\0';
  const int rc = KR_TraceSinkRegister(KR_TRACE_SINK_ADD, GuardaMotivo, &motivo, nullptr);
  if (rc != KR_SUCCESS && rc != KR_EEXIST) return nullptr;
  return &motivo;
}

namespace {

bool EhDigito(char c) {
  return c >= '0' && c <= '9';
}

// A run of 13 or more digits could be a card number: its first 6 and last 4 digits stay, '*' between.
void MascaraDigitos(std::string* s) {
  // For 16 digits, i=0 and fim=16, so positions 6 to 11 become '*': "4111111111111111" turns into
  // "411111******1111". A run of 12 digits stays as it is.
  constexpr std::size_t kMinimo = 13;
  std::size_t i = 0;
  while (i < s->size()) {
    if (!EhDigito((*s)[i])) {
      ++i;
      continue;
    }
    std::size_t fim = i;
    while (fim < s->size() && EhDigito((*s)[fim]))
      ++fim;
    if (fim - i >= kMinimo) {
      for (std::size_t k = i + 6; k + 4 < fim; ++k)
        (*s)[k] = '*';
    }
    i = fim;
  }
}

bool EhChamadaFalha(const char* kind) {
  return std::strcmp(kind, KR_TRACEMSG_LIBC) == 0 || std::strcmp(kind, KR_TRACEMSG_WIN32) == 0 ||
         std::strcmp(kind, KR_TRACEMSG_WINSOCK) == 0;
}

// The warnings held for the end of the command. Events may come from the runtime's own threads as well.
struct Avisos {
  // Lines past 64 are only counted, and EscreveAvisos reports that count on one summary line.
  static constexpr std::size_t kMax = 64;
  std::mutex mutex;
  std::vector<std::string> linhas;
  std::size_t descartadas = 0;
};

Avisos& avisos() {
  static Avisos a;
  return a;
}

int GuardaAviso(const KR_TraceEvent* evento, void*) {
  // No exception leaves the sink into the trace runtime's callback.
  try {
    std::string linha = LinhaDeAviso(*evento);
    if (linha.empty()) return KR_SUCCESS;
    Avisos& a = avisos();
    std::lock_guard<std::mutex> g(a.mutex);
    if (a.linhas.size() < Avisos::kMax) {
      a.linhas.push_back(std::move(linha));
    } else {
      ++a.descartadas;
    }
  } catch (const std::bad_alloc&) {
    // Without memory the warning is lost; the command goes on.
  }
  return KR_SUCCESS;  // the command's own sink, if any, sees the event as well
}

}  // namespace

std::string LinhaDeAviso(const KR_TraceEvent& evento) {
  // Events below module level, audit records and failed-call events give no line; a command tells
  // a failed call in its own failure line through Motivo.
  if (evento.level < KR_TRACE_LEVEL_MODULE) return {};
  for (const KR_TraceItem* item = evento.items; item != nullptr; item = item->next) {
    if (std::strcmp(item->kind, TRACE_GRAVAAUDIT) == 0 || EhChamadaFalha(item->kind)) return {};
  }
  std::string texto = evento.message;
  if (texto.empty()) return {};
  // One line each: a message that spans lines is joined, and control bytes do not reach the terminal.
  for (char& c : texto) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  MascaraDigitos(&texto);
  std::string linha = "zentuctl: warning: ";
  if (evento.context != nullptr && evento.context[0] != '\0') {
    linha += evento.context;
    linha += ": ";
  }
  linha += texto;
  linha += '\n';
  return linha;
}

bool InstalaAvisos() {
  KR_TraceSinkClear();
  return KR_TraceSinkRegister(KR_TRACE_SINK_ADD, GuardaAviso, nullptr, nullptr) == KR_SUCCESS;
}

void EscreveAvisos() {
  Avisos& a = avisos();
  std::lock_guard<std::mutex> g(a.mutex);
  for (const std::string& linha : a.linhas)
    std::fputs(linha.c_str(), stderr);
  if (a.descartadas > 0)
    std::fprintf(stderr, "zentuctl: warning: %zu more warnings not shown\n", a.descartadas);
  // Reset after printing, so a later call prints only newer warnings.
  a.linhas.clear();
  a.descartadas = 0;
  std::fflush(stderr);
}

std::string PorQue(const Motivo& m) {
  // An empty text gives an empty suffix; otherwise " (text)" is appended to the caller's message.
  return m.texto[0] ? std::string(" (") + m.texto + ")" : std::string();
}

int FalhaStatus(int codigo, const char* nome) {
  return zentuctl_fail("status %d %s", codigo, nome);
}

bool SaidaEscrita() {
  // fflush catches a failure in the final flush, and ferror catches earlier writes that failed.
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace zentuctl
