#include "comum.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kr_sys.h"
#include "kr_trace.h"
#include "zentuctl.h"

namespace zentuctl {

int DigitoHexa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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

void AnexaHexa(std::string* s, const void* p, std::size_t n) {
  static const char kDigitos[] = "0123456789ABCDEF";
  const auto* b = static_cast<const uint8_t*>(p);
  s->reserve(s->size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s->push_back(kDigitos[b[i] >> 4]);
    s->push_back(kDigitos[b[i] & 0x0F]);
  }
}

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

Descritor::~Descritor() {
  // Not retried after EINTR: the descriptor is gone either way.
  if (fd_ >= 0) (void)KR_Sys().close(fd_);
}

namespace {

// Repeats le(done) (a read into the buffer from byte `done` on) until len bytes are in, the end of the
// file, or an error other than EINTR.
template <typename Le>
ssize_t RepeteLeitura(Le le, std::size_t len) {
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

ssize_t LeTudoEm(int fd, int64_t pos, void* buf, std::size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  return RepeteLeitura(
      [&](std::size_t lidos) {
        return KR_Sys().pread(fd, p + lidos, len - lidos,
                              static_cast<off_t>(pos + static_cast<int64_t>(lidos)));
      },
      len);
}

bool LeFluxo(std::FILE* f, std::string* out) {
  char bloco[4096];
  std::size_t n;
  while ((n = std::fread(bloco, 1, sizeof bloco, f)) > 0)
    out->append(bloco, n);
  return std::ferror(f) == 0;
}

namespace {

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

const Motivo* CapturaMotivo() {
  static Motivo motivo;
  motivo.texto[0] = '\0';
  KR_TraceSinkClear();
  if (KR_TraceSinkRegister(KR_TRACE_SINK_ADD, GuardaMotivo, &motivo, nullptr) != KR_SUCCESS) return nullptr;
  return &motivo;
}

std::string PorQue(const Motivo& m) {
  return m.texto[0] ? std::string(" (") + m.texto + ")" : std::string();
}

int FalhaStatus(int codigo, const char* nome) {
  return zentuctl_fail("status %d %s", codigo, nome);
}

bool SaidaEscrita() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace zentuctl
