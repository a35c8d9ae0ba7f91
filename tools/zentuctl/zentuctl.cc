// zentuctl GROUP COMMAND [ARGS...]
#include "zentuctl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comum.h"

namespace {

// A command group: the name matched against the first argument, the function given the arguments
// after it, and the usage text that Usage prints below the general line.
struct Group {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* usage;
};

// main searches this table in order and the first name equal to argv[1] wins; a group added here
// is both reachable and listed in the help.
const Group kGroups[] = {
    {"ini", zentuctl_ini,
     "ini get FILE SECTION KEY [DEFAULT] | ini set FILE SECTION KEY VALUE | ini del FILE SECTION [KEY] |"
     " ini sections FILE | ini keys FILE SECTION"},
    {"audit", zentuctl_audit, "audit dump FILE"},
    {"queue", zentuctl_queue,
     "queue recv NAME [--flags N] [--count K] [--size S] |"
     " queue send NAME [--flags N] (--hex HEX | --file F | --control CODE)"},
    {"log", zentuctl_log,
     "log insert --company C [--estab E] [--date MMDD] --hex HEX |"
     " log read --company C --nsu N [--date MMDD] |"
     " log rewrite --company C --nsu N [--date MMDD] --hex HEX |"
     " log scan [--company C] [--date MMDD] [--backwards] | log dump FILE"},
    {"brand", zentuctl_brand, "brand PREFIX [--credit|--debit]"},
    {"status", zentuctl_status, "status [--company C]   (the installation below ZENTU_ROOT; reads only)"},
    {"iso", zentuctl_iso, "iso decode [--hex HEX] | iso encode   (Fnnn=value lines; binary fields as hex)"},
};

int Usage() {
  std::fprintf(stderr, "usage: zentuctl GROUP COMMAND [ARGS...]\n");
  for (const Group& g : kGroups)
    std::fprintf(stderr, "  zentuctl %s\n", g.usage);
  return 1;
}

}  // namespace

int zentuctl_fail(const char* fmt, ...) {
  std::fputs("zentuctl: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return 1;
}

int main(int argc, char** argv) {
  // Before any command runs: what the libraries warn about while it works goes to standard error.
  if (!zentuctl::InstalaAvisos()) std::fputs("zentuctl: warning: library warnings cannot be shown\n", stderr);
  // With no group named, the usage is printed and the exit status is 1; help asked for with -h or
  // --help prints the same text and exits 0.
  if (argc < 2) return Usage();
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    Usage();
    return 0;
  }
  for (const Group& g : kGroups) {
    if (std::strcmp(argv[1], g.name) != 0) continue;
    // The group sees its command as argv[0]: for "zentuctl log read --nsu 5" it gets argc 3 and
    // argv {"read", "--nsu", "5"}.
    const int rc = g.run(argc - 2, argv + 2);
    // Held warnings are written only after success; a failed command has already written its one
    // line, and that line stands alone.
    if (rc == 0) zentuctl::EscreveAvisos();
    return rc;
  }
  return zentuctl_fail("unknown command group '%s' (try zentuctl --help)", argv[1]);
}
