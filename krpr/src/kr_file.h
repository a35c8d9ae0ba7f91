// Files with explicit open flags, positional read and write, and byte-range locks.
//
// A KR_FILE is owned through KR_FilePtr: letting it go closes the file silently (or, for a handle of the
// file-handle cache, gives it back to the cache); KR_FileClose does the same and reports the status.
//
// Sharing: the original platform enforced "deny read / deny write" between opens. Linux has no such
// mandatory sharing; the mode is checked and recorded, and sharing between processes is advisory through
// the byte-range locks, which every writer of a shared file takes (the transaction log locks byte 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kr_status.h"

// Open flags: access in the low 4 bits, creation in the next 4, KR_FILE_QUIET_MISSING and
// KR_FILE_CALLER_CHECKS_PATH. Anything else is KR_EINVAL.
inline constexpr int KR_FILE_READ = 0x2;
inline constexpr int KR_FILE_WRITE = 0x4;
inline constexpr int KR_FILE_RDWR = 0x6;
inline constexpr int KR_FILE_CREATE_NEW = 0x30;     // fails with KR_EEXIST when the file exists
inline constexpr int KR_FILE_CREATE_ALWAYS = 0x50;  // creates or truncates
inline constexpr int KR_FILE_OPEN_EXISTING = 0x60;  // fails with KR_ENOENT when missing
inline constexpr int KR_FILE_OPEN_ALWAYS = 0x90;    // opens or creates
inline constexpr int KR_FILE_ACCESS_MASK = 0x0F;
inline constexpr int KR_FILE_CREATION_MASK = 0xF0;
// Not one of the original flags: a missing file or folder is answered KR_ENOENT without a trace event, for
// callers to whom it is an expected answer (a day file not created yet), not a failure of the system.
inline constexpr int KR_FILE_QUIET_MISSING = 0x1000;
// Not one of the original flags, and meaningful to the handle cache alone (KR_FileCacheOpen): a cached
// handle is handed out without asking its path first whether it still names the cached file. The caller
// asks instead, once it holds its lock (KR_FileCacheCheckPath), where the answer cannot change under it
// any more, and opens again when the file was replaced.
inline constexpr int KR_FILE_CALLER_CHECKS_PATH = 0x2000;

// Sharing denied to other opens (KR_FileOptions::share_deny). 0 and 8 both deny nothing.
inline constexpr int KR_FILE_SHARE_DENY_NONE = 0;
inline constexpr int KR_FILE_SHARE_DENY_NONE_ALT = 8;
inline constexpr int KR_FILE_SHARE_DENY_READ = 2;
inline constexpr int KR_FILE_SHARE_DENY_WRITE = 4;
inline constexpr int KR_FILE_SHARE_DENY_BOTH = 6;

// Access hints (KR_FileOptions::access_hint), passed on as posix_fadvise advice. 0 gives no advice;
// other values, both together included, are KR_EINVAL.
inline constexpr unsigned KR_FILE_HINT_SEQUENTIAL = 0x08000000u;
inline constexpr unsigned KR_FILE_HINT_RANDOM = 0x10000000u;

struct KR_FileOptions {
  int share_deny;        // 0, 8, 2, 4 or 6
  unsigned access_hint;  // 0, KR_FILE_HINT_SEQUENTIAL or KR_FILE_HINT_RANDOM
  bool inheritable;      // false: the descriptor is closed on exec (O_CLOEXEC)
};

// File mode of files that an open creates (less the umask): the installation's user and group.
inline constexpr unsigned KR_FILE_CREATE_MODE = 0660;

struct KR_FILE;

struct KR_FileCloser {
  void operator()(KR_FILE* f) const noexcept;
};
using KR_FilePtr = std::unique_ptr<KR_FILE, KR_FileCloser>;

// Opens `path` (resolved by KR_PathResolve). `options` may be null: share nothing denied, no hint, not
// inheritable. On failure `out` is left empty.
[[nodiscard]] int KR_FileOpen(KR_FilePtr& out, const char* path, int flags, const KR_FileOptions* options);

// Reads up to `len` bytes at `pos`, going on after short reads and EINTR; stops early only at the end of
// the file. *moved (may be null) gets the bytes read, also when an error ends the read.
[[nodiscard]] int KR_FileRead(KR_FILE* f, int64_t pos, void* buf, std::size_t len, std::size_t* moved);

// Writes `len` bytes at `pos`, going on after short writes and EINTR. A write that cannot complete
// (KR_ENOSPC, KR_EIO, ...) reports the error, and *moved (may be null) the bytes that did reach the file.
[[nodiscard]] int KR_FileWrite(KR_FILE* f, int64_t pos, const void* buf, std::size_t len, std::size_t* moved);

// Moves the handle's own position (whence 0 start, 1 current, 2 end) and returns it in *new_pos (may be
// null); KR_FileSeek(f, 0, 2, &size) gives the size. The position belongs to this handle alone (reads and
// writes take explicit positions), so duplicates do not move each other. A negative result is KR_EINVAL.
[[nodiscard]] int KR_FileSeek(KR_FILE* f, int64_t offset, int whence, int64_t* new_pos);

// Sets the file's length (cuts or extends with zero bytes).
[[nodiscard]] int KR_FileSetSize(KR_FILE* f, int64_t size);

// Forces written data to the disk (fsync).
[[nodiscard]] int KR_FileFlush(KR_FILE* f);

// Exclusive lock of `length` bytes from `offset` (open-file-description locks: a lock belongs to this
// handle and its duplicates; two handles conflict even within one process, and closing another descriptor
// of the file never drops it). Without `wait` a range held by another handle fails at once with KR_EAGAIN,
// the code the callers retry on; with `wait` the call blocks until the range is free. Negative offset or
// length: KR_EINVAL; length 0 locks nothing and succeeds. Linux grants exclusive locks only to handles
// open for writing: a read-only handle gets KR_EBADF.
[[nodiscard]] int KR_FileLock(KR_FILE* f, int64_t offset, int64_t length, bool wait);
[[nodiscard]] int KR_FileUnlock(KR_FILE* f, int64_t offset, int64_t length);

// A second handle of the same open file (its locks are shared with the original; its position is its own).
[[nodiscard]] int KR_FileDuplicate(KR_FilePtr& out, KR_FILE* f);

// The file's identity (st_dev, st_ino) as seen through the handle (taken when it was opened: an open
// handle's file never changes).
[[nodiscard]] int KR_FileIdentity(KR_FILE* f, uint64_t* dev, uint64_t* ino);

// Closes (or gives back to the cache) and empties `f`, reporting the status. The handle is released also
// when the close reports an error; closing an empty pointer is KR_SUCCESS.
[[nodiscard]] int KR_FileClose(KR_FilePtr& f);

// The open flags the handle was opened with (access and creation), and its path as resolved (for messages).
int KR_FileFlags(const KR_FILE* f) noexcept;
const char* KR_FilePath(const KR_FILE* f) noexcept;
