// zentuctl audit dump FILE: one line per audit record, "HH:MM:SS T data".
//
// Bytes outside printable ASCII are written as \xNN and a backslash as \\, so every line reads back to
// exactly the bytes of its record. A record whose length runs past the end of the file (a cut copy, a
// damaged disk) ends the dump: the records before it are printed, then one line on standard error names
// the offset, and the exit status is 1.
//
// FILE is taken as the operator typed it: it is opened directly, not through the product-root mapping of
// the runtime's paths, so "/zentu/audit/x" means that path on this machine even when ZENTU_ROOT is set,
// and a copy in the working folder is read where it lies.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "comum.h"
#include "kr_sys.h"
#include "rot_arqs.h"
#include "zentuctl.h"

namespace {

using zentuctl::Descritor;
using zentuctl::LeTudo;

// The dump's escapes have always had lower-case digits (\xff).
void EscreveEscapado(const uint8_t* p, std::size_t n) {
  zentuctl::EscreveEscapado(std::string_view(reinterpret_cast<const char*>(p), n),
                            zentuctl::Caixa::kMinusculas);
}

int Dump(const char* caminho) {
  Descritor fd(KR_Sys().open(caminho, O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return zentuctl_fail("%s: cannot open: %s", caminho, std::strerror(errno));

  std::vector<uint8_t> registro;
  uint64_t offset = 0;
  for (;;) {
    uint8_t cabeca[2];
    ssize_t n = LeTudo(fd.get(), cabeca, sizeof cabeca);
    if (n < 0)
      return zentuctl_fail("%s: read failed at offset %llu: %s", caminho,
                           static_cast<unsigned long long>(offset), std::strerror(errno));
    if (n == 0) break;
    if (n < 2) {
      return zentuctl_fail("%s: damaged record at offset %llu: length field cut off by the end of the file",
                           caminho, static_cast<unsigned long long>(offset));
    }
    const std::size_t tamanho = static_cast<std::size_t>(cabeca[0] | (cabeca[1] << 8));
    if (tamanho < kAuditCabecalho - 2) {
      return zentuctl_fail("%s: damaged record at offset %llu: length %zu is shorter than time and type",
                           caminho, static_cast<unsigned long long>(offset), tamanho);
    }
    registro.resize(tamanho);
    n = LeTudo(fd.get(), registro.data(), tamanho);
    if (n < 0)
      return zentuctl_fail("%s: read failed at offset %llu: %s", caminho,
                           static_cast<unsigned long long>(offset), std::strerror(errno));
    if (static_cast<std::size_t>(n) < tamanho) {
      std::fflush(stdout);
      return zentuctl_fail("%s: damaged record at offset %llu: length %zu runs past the end of the file",
                           caminho, static_cast<unsigned long long>(offset), tamanho);
    }
    // The record without its length field: time at 0, type at 8, data from 9.
    constexpr std::size_t kHora = kAuditOffHora - 2;
    constexpr std::size_t kTipo = kAuditOffTipo - 2;
    constexpr std::size_t kDados = kAuditOffDados - 2;
    EscreveEscapado(registro.data() + kHora, kAuditTamHora);
    std::putchar(' ');
    EscreveEscapado(registro.data() + kTipo, 1);
    std::putchar(' ');
    EscreveEscapado(registro.data() + kDados, tamanho - kDados);
    std::putchar('\n');
    offset += 2 + tamanho;
  }
  if (!zentuctl::SaidaEscrita()) return zentuctl_fail("writing the dump failed");
  return 0;
}

}  // namespace

int zentuctl_audit(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[0], "dump") == 0) return Dump(argv[1]);
  return zentuctl_fail("usage: zentuctl audit dump FILE");
}
