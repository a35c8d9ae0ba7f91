// The process-wide cache of open file handles.
//
// The transaction log and the audit open the same few files for every operation; the cache keeps each
// open for a while after use, so an operation costs a lock and a pwrite rather than an open and a close.
// A handle that the caller closes stays open in the cache until its keep-open deadline passes; a background
// thread closes it then (within a second) and notices files that were replaced under the cache (another
// process deleted and recreated them): such an entry is marked stale and the next cached open reopens.
//
// One entry per access flags and resolved path. A cached handle is lent to one caller at a time; a second
// open of the same entry while it is lent gets a handle of its own (opened normally, closed for real).
// Opens in shared read-only mode (nothing denied, read access) get a duplicate of the cached handle, which
// is closed, not cached, when given back.
//
// Every open asks the path whether it still names the cached file, except an open with
// KR_FILE_CALLER_CHECKS_PATH, whose caller asks under its own lock instead (KR_FileCacheCheckPath).
#pragma once

#include <cstddef>

#include "kr_file.h"

// Opens through the cache. Flags and options as for KR_FileOpen; `keep_open_ms` is how long the handle
// stays open after the caller gives it back. Give it back by letting `out` go or with KR_FileClose.
[[nodiscard]] int KR_FileCacheOpen(KR_FilePtr& out, const char* path, int flags,
                                   const KR_FileOptions* options, unsigned keep_open_ms);

// Asks the path `f` was opened by (a handle of the cache, or any other) whether it still names the file
// behind `f`, and gives that file's size in *size (may be null). KR_ESTALE: the file was deleted, renamed
// or replaced since the handle was opened; its cache entry is dropped, so that the next open opens the file
// now at the path. Callers that open with KR_FILE_CALLER_CHECKS_PATH ask this once they hold their lock.
[[nodiscard]] int KR_FileCacheCheckPath(KR_FILE* f, int64_t* size);

// Closes every cached handle that no caller holds now, whatever its deadline (tests, and a process that
// is about to replace files it cached).
[[nodiscard]] int KR_FileCacheFlushAll();

// Number of handles the cache holds open (lent and idle). For tests and diagnostics.
std::size_t KR_FileCacheOpenCount() noexcept;
