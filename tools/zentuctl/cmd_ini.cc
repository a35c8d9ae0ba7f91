// zentuctl ini: read and edit an ini file from the shell, through the runtime's
// own ini code, so what the operator sees and writes is exactly what the module
// reads.
//
// FILE is a file on disk as the operator names it, relative to the working
// folder or absolute, and is never moved below the product root: the tool makes
// it absolute and runs with ZENTU_ROOT removed from its environment, so the
// root is the default "/zentu", for which the path layer's mapping of
// "/zentu/..." is the identity. (Keeping ZENTU_ROOT would send
// "/zentu/config/x.ini" somewhere else than where the operator pointed.) Letter
// case of existing names is still matched as the module matches it.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comum.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "zentuctl.h"

namespace {

constexpr char kUsage[] =
    "usage: zentuctl ini get FILE SECTION KEY [DEFAULT] | set FILE SECTION KEY "
    "VALUE |"
    " del FILE SECTION [KEY] | sections FILE | keys FILE SECTION";

constexpr char kHelp[] =
    "zentuctl ini get FILE SECTION KEY [DEFAULT]\n"
    "    print the value; a missing key prints DEFAULT, or without DEFAULT "
    "fails (exit 1, \"not found\")\n"
    "zentuctl ini set FILE SECTION KEY VALUE\n"
    "    set the key (section and key added when missing); the other lines of "
    "the file stay as they are\n"
    "zentuctl ini del FILE SECTION [KEY]\n"
    "    remove the key, or without KEY the whole section; removing what is "
    "missing succeeds\n"
    "zentuctl ini sections FILE\n"
    "    the section names, one a line, as spelled in the file\n"
    "zentuctl ini keys FILE SECTION\n"
    "    the key names of the section, one a line, as spelled in the file\n"
    "Names are matched without regard to letter case. FILE is taken as given "
    "(not below the product root).\n"
    "Exit status 0 on success, 1 on failure with one line on standard error.\n";

using zentuctl::Motivo;
using zentuctl::PorQue;

// FILE made absolute against the working folder.
int AbsolutePath(const char* file, std::string* out) {
  if (file[0] == '\0') return KR_EINVAL;
  if (file[0] == '/') {
    out->assign(file);
    return KR_SUCCESS;
  }
  std::vector<char> cwd(KR_PATH_MAX);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return KR_StatusFromErrno(errno);
  out->assign(cwd.data());
  if (out->back() != '/') out->push_back('/');
  out->append(file);
  return KR_SUCCESS;
}

// Runs a list lookup with a buffer that grows until the list fits.
template <typename Lookup>
int ReadList(Lookup lookup, std::string* list) {
  for (std::size_t size = 4096; size <= (std::size_t{1} << 26); size *= 4) {
    std::vector<char> buf(size);
    std::size_t len = 0;
    int rc = lookup(buf.data(), buf.size(), &len);
    if (rc == KR_ERANGE) continue;
    if (rc == KR_SUCCESS) list->assign(buf.data(), len);
    return rc;
  }
  return KR_E2BIG;
}

// Prints the NUL-separated entries one a line.
int PrintList(const std::string& list) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    std::fwrite(list.data() + pos, 1, end - pos, stdout);
    std::fputc('\n', stdout);
    pos = end + 1;
  }
  return 0;
}

int Get(const char* file, int argc, char** argv, const Motivo& why) {
  const char* section = argv[0];
  const char* key = argv[1];
  const char* def = argc > 2 ? argv[2] : nullptr;
  std::string value;
  int rc = KR_E2BIG;
  for (std::size_t size = 4096; size <= (std::size_t{1} << 26); size *= 4) {
    std::vector<char> buf(size);
    std::size_t len = 0;
    rc = KR_InifileCacheGetValue(file, section, key, buf.data(), buf.size(), &len);
    if (rc == KR_ERANGE) continue;
    if (rc == KR_SUCCESS) value.assign(buf.data(), len);
    break;
  }
  if (rc == KR_NOTFOUND) {
    if (def == nullptr) return zentuctl_fail("ini get: [%s] %s not found in %s", section, key, file);
    value = def;
  } else if (rc != KR_SUCCESS) {
    return zentuctl_fail("ini get: cannot read %s: %s%s", file, KR_StatusName(rc), PorQue(why).c_str());
  }
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int Run(const char* cmd, const char* file, int argc, char** argv, const Motivo& why) {
  if (std::strcmp(cmd, "get") == 0 && (argc == 2 || argc == 3)) return Get(file, argc, argv, why);
  if (std::strcmp(cmd, "set") == 0 && argc == 3) {
    if (!KR_InifileWriteString(argv[0], argv[1], argv[2], file)) {
      return zentuctl_fail("ini set: cannot write [%s] %s to %s%s", argv[0], argv[1], file,
                           PorQue(why).c_str());
    }
    return 0;
  }
  if (std::strcmp(cmd, "del") == 0 && (argc == 1 || argc == 2)) {
    const char* key = argc == 2 ? argv[1] : nullptr;
    if (!KR_InifileRemoveKey(argv[0], key, file)) {
      return zentuctl_fail("ini del: cannot remove [%s]%s%s from %s%s", argv[0], key ? " " : "",
                           key ? key : "", file, PorQue(why).c_str());
    }
    return 0;
  }
  if (std::strcmp(cmd, "sections") == 0 && argc == 0) {
    // A typing error in FILE must not pass for a file without sections.
    int rc = KR_PathExists(file);
    if (rc == KR_ENOENT) return zentuctl_fail("ini sections: %s: no such file", file);
    if (rc != KR_SUCCESS) {
      return zentuctl_fail("ini sections: %s: %s%s", file, KR_StatusName(rc), PorQue(why).c_str());
    }
    std::string list;
    rc = ReadList(
        [&](char* b, std::size_t s, std::size_t* l) { return KR_InifileCacheGetSections(file, b, s, l); },
        &list);
    if (rc != KR_SUCCESS)
      return zentuctl_fail("ini sections: cannot read %s: %s%s", file, KR_StatusName(rc),
                           PorQue(why).c_str());
    return PrintList(list);
  }
  if (std::strcmp(cmd, "keys") == 0 && argc == 1) {
    std::string list;
    int rc = ReadList([&](char* b, std::size_t s,
                          std::size_t* l) { return KR_InifileCacheGetKeys(file, argv[0], b, s, l); },
                      &list);
    if (rc == KR_NOTFOUND) return zentuctl_fail("ini keys: section [%s] not found in %s", argv[0], file);
    if (rc != KR_SUCCESS)
      return zentuctl_fail("ini keys: cannot read %s: %s%s", file, KR_StatusName(rc), PorQue(why).c_str());
    return PrintList(list);
  }
  return zentuctl_fail("%s", kUsage);
}

}  // namespace

int zentuctl_ini(int argc, char** argv) {
  if (argc >= 1 && (std::strcmp(argv[0], "-h") == 0 || std::strcmp(argv[0], "--help") == 0 ||
                    std::strcmp(argv[0], "help") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 2) return zentuctl_fail("%s", kUsage);
  if (unsetenv("ZENTU_ROOT") != 0)
    return zentuctl_fail("ini: cannot clear ZENTU_ROOT: %s", std::strerror(errno));
  std::string file;
  int rc = AbsolutePath(argv[1], &file);
  if (rc != KR_SUCCESS) return zentuctl_fail("ini: bad file name '%s': %s", argv[1], KR_StatusName(rc));

  // The runtime's trace lines stay off standard error; a failure names the failed call in its one line.
  const Motivo* why = zentuctl::CapturaMotivo();
  if (why == nullptr) return zentuctl_fail("ini: cannot install the trace sink");
  int status = Run(argv[0], file.c_str(), argc - 2, argv + 2, *why);
  if (status == 0 && !zentuctl::SaidaEscrita()) {
    return zentuctl_fail("ini: cannot write the output: %s", std::strerror(errno));
  }
  return status;
}
