// zentuctl brand PREFIX [--credit|--debit]: the card brand of a card prefix, as the module finds it in
// "<root>/config/bandeiras.ini".
//
// Prints "CODE NAME" (the code in 5 digits, the name as configured, possibly empty). Without an option
// both tables are searched, credit first, as the module does for a card that may be either. A lookup that
// finds nothing prints "status -N NAME" on standard error and exits 1.
//
// The prefix is the operator's: only its first 9 characters are read, and nothing of it is written back.
#include <cstdio>
#include <cstring>

#include "bandeiras.h"
#include "comum.h"
#include "kr_status.h"
#include "zentuctl.h"

namespace {

const char* NomeStatus(int st) {
  if (st == -kBandeiraDesligada) return "BANDEIRA_DESLIGADA";
  if (st == -kBandeiraNaoEncontrada) return "BANDEIRA_NAO_ENCONTRADA";
  return KR_StatusName(-st);
}

}  // namespace

int zentuctl_brand(int argc, char** argv) {
  const char* prefixo = nullptr;
  int flags = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--credit") == 0) {
      flags |= kBandeiraCredito;
    } else if (std::strcmp(argv[i], "--debit") == 0) {
      flags |= kBandeiraDebito;
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return zentuctl_fail("brand: unknown option '%s'", argv[i]);
    } else if (prefixo == nullptr) {
      prefixo = argv[i];
    } else {
      return zentuctl_fail("brand: one prefix only (usage: zentuctl brand PREFIX [--credit|--debit])");
    }
  }
  if (prefixo == nullptr) return zentuctl_fail("usage: zentuctl brand PREFIX [--credit|--debit]");
  if (flags == (kBandeiraCredito | kBandeiraDebito)) {
    return zentuctl_fail("brand: --credit and --debit exclude each other");
  }
  if (flags == 0) flags = kBandeiraCredito | kBandeiraDebito;

  FaixaBandeira faixa{};
  int st = ObtemBandeira(flags, prefixo, &faixa);
  if (st < 0) return zentuctl::FalhaStatus(st, NomeStatus(st));
  std::printf("%05d %s\n", st, faixa.nome);
  return 0;
}
