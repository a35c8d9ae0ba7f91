// Ini files of the runtime: reads and writes of Windows-style ini files through a process-wide cache.
//
// A file is parsed once and kept; every access compares the file's attributes (one stat) with those
// taken when it was read and reloads it when they differ, so a change made by another process is seen on
// the next access. Writes rewrite the whole file through a temporary file in its folder, renamed over it,
// and keep every line they do not change byte for byte (comments, malformed lines, spacing, quoting,
// line endings).
//
// Paths are the system's paths ("/zentu/./config/audit.ini"), resolved by KR_PathResolve (product root,
// letter case of existing names ignored). Section and key names are compared with A-Z folded to a-z; the
// lists give the names as spelled in the file.
//
// Syntax as read (a rewrite keeps it):
//   - lines end with "\r\n", "\n" or "\r"; lines written anew use the ending of the first line ("\r\n"
//     when the file has none);
//   - blanks (space, tab) and char 26 at the start of a line are skipped;
//   - an empty line or one starting with ';' is a comment;
//   - "[name]" starts a section; the name runs to the LAST ']' of the line; no ']' makes the line malformed;
//   - "key = value": the key runs to the first '=' (trailing blanks dropped), the value from the first
//     non-blank after '=' to the last non-blank; a value of 2 or more characters between matching quotes
//     ('"' or '\'') loses them; a line without '=' is malformed and otherwise ignored;
//   - keys before the first header belong to the section with the empty name;
//   - the first occurrence of a section, or of a key within a section, counts; a rewrite drops the later
//     ones (a repeated header with the key lines after it).
//
// Any thread may call any function. Lock order: callers' locks first, the cache's table lock inside. The
// table lock is never held while a trace event is raised, so a trace sink may itself read ini files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_status.h"

// ---- Reads ----------------------------------------------------------------------------------------------

// Copies the value of `key` in `section`, or `def` (null: "") when the file, section or key is missing or
// the file cannot be read, cut to size - 1 characters and NUL-terminated. Returns the number of characters
// copied. A null section or key reads as missing; a null buffer or size 0 copies nothing and returns 0.
std::size_t KR_InifileGetString(const char* section, const char* key, const char* def, char* buf,
                                std::size_t size, const char* file);

// The value as a decimal integer: optional blanks, an optional sign, 1 to 19 digits, optional blanks, and
// nothing else, within the range of int64_t. Anything else ("12abc", "", "0x10", 20 digits) gives `def`,
// as does a missing key: a half-numeric value is a typing error that must not pass as a number. Blanks
// are allowed because a quoted " 7" and an unquoted 7 mean the same to whoever wrote them.
int64_t KR_InifileGetInt(const char* section, const char* key, int64_t def, const char* file);

// The entries "key=value" of a section (key as spelled in the file), each NUL-terminated, the list ended
// by one more NUL. Returns the length without that final NUL, or size - 2 when the list was cut (the text
// then ends in two NULs). size < 2 gives 0 (with buf[0] = 0 when size is 1).
std::size_t KR_InifileGetSection(const char* section, char* buf, std::size_t size, const char* file);

// The section names in file order, in the same list form. The section with the empty name (keys before
// the first header) is not listed: an empty entry would end the list.
std::size_t KR_InifileGetSectionNames(char* buf, std::size_t size, const char* file);

// The key names of a section in file order, in the same list form (an empty key name is not listed).
std::size_t KR_InifileGetKeyNames(const char* section, char* buf, std::size_t size, const char* file);

// ---- Writes ---------------------------------------------------------------------------------------------

// Sets `key` of `section` to `value`, adding the section and the key when missing. Returns non-zero on
// success, 0 on failure. As with the original platform's profile calls, a null value removes the key and
// a null key removes the section. Refused (0), because they would not read back as written: a value with
// a line break; a section name with a line break or ']'; a key name with a line break or '=', starting
// with '[' or ';', or starting or ending with a blank or char 26. In write-through mode (the default) the
// file is rewritten before the call returns; when that fails the file is left as it was, the change is
// dropped from the cache and 0 is returned.
[[nodiscard]] int KR_InifileWriteString(const char* section, const char* key, const char* value,
                                        const char* file);

// Removes `key` of `section`, or the whole section (its header and key lines) when `key` is null. A key
// or section that does not exist is success. Non-zero on success, 0 on failure.
[[nodiscard]] int KR_InifileRemoveKey(const char* section, const char* key, const char* file);

// ---- Cache control --------------------------------------------------------------------------------------

inline constexpr int KR_INIFILE_CFG_WRITEMODE = 1;   // item 1
inline constexpr int KR_INIFILE_WRITE_THROUGH = 1;   //   changes written at once (default)
inline constexpr int KR_INIFILE_WRITE_DEFERRED = 2;  //   changes written by a flush
inline constexpr int KR_INIFILE_CFG_CHECK = 2;       // item 2
inline constexpr int KR_INIFILE_CHECK_OFF = 1;       //   no attribute check once loaded
inline constexpr int KR_INIFILE_CHECK_ON = 2;        //   stat on every access (default)
inline constexpr int KR_INIFILE_IDENTITY_ON = 3;     //   the check compares dev/ino too (default)
inline constexpr int KR_INIFILE_IDENTITY_OFF = 4;    //   the check ignores dev/ino
inline constexpr int KR_INIFILE_CFG_DEFAULT = 255;   // both items: back to the default

// Settings of one file (null or empty: the defaults that apply to files without their own). Item 1 values
// 1, 2, 255; item 2 values 1..4, 255 (both checks on, and for a file: back to the default). KR_EINVAL
// otherwise.
[[nodiscard]] int KR_InifileCacheConfigure(const char* file, int item, int value);

inline constexpr int KR_INIFILE_FLUSH_WRITE = 1;  // write pending changes
inline constexpr int KR_INIFILE_FLUSH_DROP = 2;   // drop pending changes and reload
inline constexpr int KR_INIFILE_FLUSH_KEEP = 4;   // keep the file cached afterwards

// Flushes a cached file: mode 0 means 1; modes outside 1..7 or with both WRITE and DROP give KR_EINVAL.
// A file not cached is success. Without KEEP the file leaves the cache, unless writing its changes
// failed: they then stay pending and the error is returned.
[[nodiscard]] int KR_InifileCacheFlush_internal(const char* file, int mode);

// Drops every cached file (pending changes are lost). The per-file settings stay.
void KR_InifileCacheClear_internal() noexcept;

// ---- Lookups with a status ------------------------------------------------------------------------------
// The functions behind the reads above, file first. KR_SUCCESS, KR_NOTFOUND (section or key missing, also
// when the file is missing), KR_ERANGE when the result was cut (the cut text is in buf), or the error of
// reading the file. *len (may be null) gets the length of what was stored, as the reads above return it.
// KR_EINVAL for a null file, section, key or buffer, or size 0 (size < 2 for the lists).

[[nodiscard]] int KR_InifileCacheGetValue(const char* file, const char* section, const char* key, char* buf,
                                          std::size_t size, std::size_t* len);
[[nodiscard]] int KR_InifileCacheGetSections(const char* file, char* buf, std::size_t size, std::size_t* len);
[[nodiscard]] int KR_InifileCacheGetKeys(const char* file, const char* section, char* buf, std::size_t size,
                                         std::size_t* len);
[[nodiscard]] int KR_InifileCacheGetKeyValues(const char* file, const char* section, char* buf,
                                              std::size_t size, std::size_t* len);
