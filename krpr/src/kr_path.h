// Paths of the runtime: where "/zentu/..." lives on this machine, case-blind name lookup, and the path
// operations (exists, attributes, directories, rename, delete, copy, pattern search, temporary files).
//
// The system was written for a file system that ignores letter case and spells one file in several ways
// ("calvane.ini" and "Calvane.ini"). KR_PathResolve is the one place where a system path becomes a Linux
// path: every other path function of the runtime resolves its arguments through it, so callers pass the
// system's paths ("/zentu/./config/audit.ini", "\zentu\config\x.cnf", "../config/Calvane/x") as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "kr_status.h"

// Longest resolved path the runtime handles, terminating NUL included (Linux PATH_MAX).
inline constexpr std::size_t KR_PATH_MAX = 4096;

// The product root: ZENTU_ROOT when it is set and absolute (trailing '/' removed), else "/zentu". Read on
// every call, so a test may change it between cases. KR_ENAMETOOLONG when it does not fit.
[[nodiscard]] int KR_PathRoot(char* out, std::size_t size);

// Turns a system path into the Linux path to use:
//   - '\' and '/' both separate components; empty and "." components are dropped;
//   - a first component "zentu" (any case) of an absolute path, and a leading "..", stand for the root:
//     "/zentu/x", "/zentu/./x", "\zentu\x", "\Zentu\x" -> <root>/x, "../config/Calvane/x" ->
//     <root>/config/...;
//   - other absolute paths stay where they are; other relative paths stay relative to the working folder;
//   - each existing component is found whatever its case (the exact name first, then a case-blind match in
//     its folder, the first in byte order when several differ only in case); from the first missing
//     component on, the spelling given is kept, so creating "Config/New.ini" beside an existing "config/"
//     lands in "config/".
// KR_ENAMETOOLONG when the result does not fit `size` (out is then empty); KR_EINVAL for null or empty.
[[nodiscard]] int KR_PathResolve(const char* path, char* out, std::size_t size);

// KR_SUCCESS when the entry exists (file or folder), KR_ENOENT when it does not; other codes for a path
// that cannot be looked at (KR_EACCES, KR_ENAMETOOLONG, ...).
[[nodiscard]] int KR_PathExists(const char* path);

// What the attributes call give. Linux keeps no creation time that stat(2) reports: `ctime` is the time
// of the last status change, the nearest thing. Times are UTC instants; KR_PathLocalTime breaks them down
// in local time as the callers of the original system expect.
struct KR_PathAttributes {
  uint64_t size;
  struct timespec ctime, atime, mtime;
  uint64_t dev, ino;  // the file's identity
  bool is_dir;
};

[[nodiscard]] int KR_PathGetAttributes(const char* path, KR_PathAttributes* out);

// Local broken-down time of an attribute time, with its milliseconds.
[[nodiscard]] int KR_PathLocalTime(const struct timespec& t, struct tm* out, int* milliseconds);

// Creates the folder with every missing parent. An existing folder is success; an existing entry that is
// not a folder is KR_EEXIST (or KR_ENOTDIR for a parent). New folders get mode 0770 (less the umask): the
// installation's user and group work in them, nobody else.
[[nodiscard]] int KR_PathCreateDirectory(const char* path);

inline constexpr unsigned KR_RENAME_REPLACE = 1;       // an existing target is replaced (atomically)
inline constexpr unsigned KR_RENAME_COPY_ALLOWED = 2;  // across file systems: copy, then delete the source

// Renames `from` to `to`. Without KR_RENAME_REPLACE an existing target gives KR_EEXIST and is never
// touched, with no window in which another process could slip a file in between test and rename. Across
// file systems KR_EXDEV, unless KR_RENAME_COPY_ALLOWED (files only): the copy is complete on disk under
// the target name before the source is deleted. Other flag bits: KR_EINVAL.
[[nodiscard]] int KR_PathRename(const char* from, const char* to, unsigned flags);

// Flushes a folder's entries to disk (fsync of the folder): after a rename or a create, the new name itself
// survives a power cut only once its folder is synced.
[[nodiscard]] int KR_PathSyncDirectory(const char* path);

// Deletes a file; a read-only file is made writable first, as deleting one must succeed here.
[[nodiscard]] int KR_PathDelete(const char* path);

// Copies a file's bytes and permission bits. The copy is written beside the target under a temporary
// name, flushed and then renamed into place, so a failure (disk full) never leaves a cut target behind
// and an existing target is either kept whole or replaced whole. fail_if_exists: an existing target gives
// KR_EEXIST and is kept.
[[nodiscard]] int KR_PathCopy(const char* from, const char* to, bool fail_if_exists);

// Search of one folder for names matching a pattern in its last component ('*' any run, '?' one
// character, letter case ignored), FindFirst/FindNext style:
//   KR_PathFind find;
//   int rc = find.First("/zentu/config/????????.cnf");
//   while (rc == KR_SUCCESS && (rc = find.Next(name, sizeof name)) == KR_SUCCESS) { ... }
// The folder is read whole by First (a snapshot, in byte order of the names); "." and ".." are never
// returned. Names only, without the folder.
class KR_PathFind {
 public:
  KR_PathFind();
  ~KR_PathFind();
  KR_PathFind(const KR_PathFind&) = delete;
  KR_PathFind& operator=(const KR_PathFind&) = delete;

  // KR_SUCCESS (even when nothing matches: Next then gives KR_FINISHED), KR_ENOENT when the folder does
  // not exist, other codes when it cannot be read.
  [[nodiscard]] int First(const char* pattern);
  // The next matching name: KR_SUCCESS, KR_FINISHED after the last, KR_ENAMETOOLONG when it does not fit
  // (the name is then skipped), KR_EINVAL before First.
  [[nodiscard]] int Next(char* name, std::size_t size);
  // The folder the search runs in, resolved (empty before First).
  const char* Directory() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `name` matches `pattern` ('*', '?', letter case ignored).
bool KR_PathMatch(const char* pattern, const char* name) noexcept;

// Creates a new empty file named dir + "/" + prefix + six characters + suffix (the folder resolved),
// exclusively, mode 0660, and closes it; its full name goes to name_out. The six characters are lower-case
// letters and digits, so no two names differ only in case. KR_ENAMETOOLONG when the name would not fit
// name_size (nothing is created); KR_EEXIST when no free name was found after many attempts.
[[nodiscard]] int KR_TempFileCreate(const char* dir, const char* prefix, const char* suffix, char* name_out,
                                    std::size_t name_size);
