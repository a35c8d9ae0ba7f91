// Status codes of the runtime and of every library built on it.
//
// Every operation returns an int: KR_SUCCESS (0) or one of the codes below. The table is the one place
// where a code, its number and its name are written; the enum and KR_StatusName() are generated from it.
// Codes 1..122 carry the Linux errno numbers (checked at compile time in kr_status.cc).
#pragma once

#include <cstdint>

#define KR_STATUS_MAP(X)                         \
  /* POSIX error codes, numbered as on Linux. */ \
  X(KR_SUCCESS, 0)                               \
  X(KR_EPERM, 1)                                 \
  X(KR_ENOENT, 2)                                \
  X(KR_ESRCH, 3)                                 \
  X(KR_EINTR, 4)                                 \
  X(KR_EIO, 5)                                   \
  X(KR_ENXIO, 6)                                 \
  X(KR_E2BIG, 7)                                 \
  X(KR_ENOEXEC, 8)                               \
  X(KR_EBADF, 9)                                 \
  X(KR_ECHILD, 10)                               \
  X(KR_EAGAIN, 11)                               \
  X(KR_ENOMEM, 12)                               \
  X(KR_EACCES, 13)                               \
  X(KR_EFAULT, 14)                               \
  X(KR_ENOTBLK, 15)                              \
  X(KR_EBUSY, 16)                                \
  X(KR_EEXIST, 17)                               \
  X(KR_EXDEV, 18)                                \
  X(KR_ENODEV, 19)                               \
  X(KR_ENOTDIR, 20)                              \
  X(KR_EISDIR, 21)                               \
  X(KR_EINVAL, 22)                               \
  X(KR_ENFILE, 23)                               \
  X(KR_EMFILE, 24)                               \
  X(KR_ENOTTY, 25)                               \
  X(KR_ETXTBSY, 26)                              \
  X(KR_EFBIG, 27)                                \
  X(KR_ENOSPC, 28)                               \
  X(KR_ESPIPE, 29)                               \
  X(KR_EROFS, 30)                                \
  X(KR_EMLINK, 31)                               \
  X(KR_EPIPE, 32)                                \
  X(KR_EDOM, 33)                                 \
  X(KR_ERANGE, 34)                               \
  X(KR_EDEADLK, 35)                              \
  X(KR_ENAMETOOLONG, 36)                         \
  X(KR_ENOLCK, 37)                               \
  X(KR_ENOSYS, 38)                               \
  X(KR_ENOTEMPTY, 39)                            \
  X(KR_ELOOP, 40)                                \
  X(KR_ENOMSG, 42)                               \
  X(KR_EIDRM, 43)                                \
  X(KR_ECHRNG, 44)                               \
  X(KR_EL2NSYNC, 45)                             \
  X(KR_EL3HLT, 46)                               \
  X(KR_EL3RST, 47)                               \
  X(KR_ELNRNG, 48)                               \
  X(KR_EUNATCH, 49)                              \
  X(KR_ENOCSI, 50)                               \
  X(KR_EL2HLT, 51)                               \
  X(KR_EBADE, 52)                                \
  X(KR_EBADR, 53)                                \
  X(KR_EXFULL, 54)                               \
  X(KR_ENOANO, 55)                               \
  X(KR_EBADRQC, 56)                              \
  X(KR_EBADSLT, 57)                              \
  X(KR_EBFONT, 59)                               \
  X(KR_ENOSTR, 60)                               \
  X(KR_ENODATA, 61)                              \
  X(KR_ETIME, 62)                                \
  X(KR_ENOSR, 63)                                \
  X(KR_ENONET, 64)                               \
  X(KR_ENOPKG, 65)                               \
  X(KR_EREMOTE, 66)                              \
  X(KR_ENOLINK, 67)                              \
  X(KR_EADV, 68)                                 \
  X(KR_ESRMNT, 69)                               \
  X(KR_ECOMM, 70)                                \
  X(KR_EPROTO, 71)                               \
  X(KR_EMULTIHOP, 72)                            \
  X(KR_EDOTDOT, 73)                              \
  X(KR_EBADMSG, 74)                              \
  X(KR_EOVERFLOW, 75)                            \
  X(KR_ENOTUNIQ, 76)                             \
  X(KR_EBADFD, 77)                               \
  X(KR_EREMCHG, 78)                              \
  X(KR_ELIBACC, 79)                              \
  X(KR_ELIBBAD, 80)                              \
  X(KR_ELIBSCN, 81)                              \
  X(KR_ELIBMAX, 82)                              \
  X(KR_ELIBEXEC, 83)                             \
  X(KR_EILSEQ, 84)                               \
  X(KR_ERESTART, 85)                             \
  X(KR_ESTRPIPE, 86)                             \
  X(KR_EUSERS, 87)                               \
  X(KR_ENOTSOCK, 88)                             \
  X(KR_EDESTADDRREQ, 89)                         \
  X(KR_EMSGSIZE, 90)                             \
  X(KR_EPROTOTYPE, 91)                           \
  X(KR_ENOPROTOOPT, 92)                          \
  X(KR_EPROTONOSUPPORT, 93)                      \
  X(KR_ESOCKTNOSUPPORT, 94)                      \
  X(KR_EOPNOTSUPP, 95)                           \
  X(KR_EPFNOSUPPORT, 96)                         \
  X(KR_EAFNOSUPPORT, 97)                         \
  X(KR_EADDRINUSE, 98)                           \
  X(KR_EADDRNOTAVAIL, 99)                        \
  X(KR_ENETDOWN, 100)                            \
  X(KR_ENETUNREACH, 101)                         \
  X(KR_ENETRESET, 102)                           \
  X(KR_ECONNABORTED, 103)                        \
  X(KR_ECONNRESET, 104)                          \
  X(KR_ENOBUFS, 105)                             \
  X(KR_EISCONN, 106)                             \
  X(KR_ENOTCONN, 107)                            \
  X(KR_ESHUTDOWN, 108)                           \
  X(KR_ETOOMANYREFS, 109)                        \
  X(KR_ETIMEDOUT, 110)                           \
  X(KR_ECONNREFUSED, 111)                        \
  X(KR_EHOSTDOWN, 112)                           \
  X(KR_EHOSTUNREACH, 113)                        \
  X(KR_EALREADY, 114)                            \
  X(KR_EINPROGRESS, 115)                         \
  X(KR_ESTALE, 116)                              \
  X(KR_EUCLEAN, 117)                             \
  X(KR_ENOTNAM, 118)                             \
  X(KR_ENAVAIL, 119)                             \
  X(KR_EISNAM, 120)                              \
  X(KR_EREMOTEIO, 121)                           \
  X(KR_EDQUOT, 122)                              \
  /* Codes of the runtime's own. */              \
  X(KR_FINISHED, 301)                            \
  X(KR_ERROR_BUFFER_POSITION, 302)               \
  X(KR_CONTINUE, 303)                            \
  X(KR_NOTFOUND, 304)                            \
  X(KR_NEGREQUEST, 305)                          \
  X(KR_ECOSMIC, 306)                             \
  X(KR_EINTEGRITY, 307)                          \
  X(KR_ABANDONED, 401)                           \
  X(KR_ERROR_SHARING_VIOLATION, 402)             \
  X(KR_WSANOTINITIALISED, 403)                   \
  X(KR_EAI_GENERIC, 500)                         \
  X(KR_EAI_BADFLAGS, 501)                        \
  X(KR_EAI_NONAME, 502)                          \
  X(KR_EAI_AGAIN, 503)                           \
  X(KR_EAI_FAIL, 504)                            \
  X(KR_EAI_NODATA, 505)                          \
  X(KR_EAI_FAMILY, 506)                          \
  X(KR_EAI_SOCKTYPE, 507)                        \
  X(KR_EAI_SERVICE, 508)                         \
  X(KR_EAI_ADDRFAMILY, 509)                      \
  X(KR_EAI_OVERFLOW, 512)                        \
  X(KR_ERROR_GENERIC_SOCKET, 1000)               \
  X(KR_ERROR_GENERIC, 1001)

// The enum has no name and its underlying type is fixed to int, so its names are plain int
// constants. Functions that return int can return them, and callers can compare results against
// them with no cast. No separate type exists that would force a conversion at every call boundary.
// Because the type is fixed, every number in the table is representable no matter how large it
// gets, and a negative int such as -1 can still be passed to KR_StatusName without leaving the
// type.
enum : int {
// This helper turns one entry into an enumerator, so X(KR_ENOENT, 2) becomes "KR_ENOENT = 2,". The
// comma left after the last entry is allowed in an enumerator list. The macro is undefined right
// after its single use, so its name does not leak into files that include this header and can be
// defined again for another expansion of the same table.
#define KR_STATUS_ENUM(name, value) name = value,
  // The whole table expands here in written order. Each number is given explicitly, so order only
  // affects readability, and a gap such as 41 leaves no enumerator rather than shifting the later
  // ones. The numbers fall in bands: 0 for success, 1..122 for errno values, 301..307 and 401..403
  // for the runtime's own codes, 500..512 for the KR_EAI_ names, and 1000..1001 for the generic
  // errors.
  KR_STATUS_MAP(KR_STATUS_ENUM)
#undef KR_STATUS_ENUM
};

// The code's name ("KR_SUCCESS", "KR_ENOENT", ...); "KR_ERROR_UNKNOWN" for any other value.
const char* KR_StatusName(int status) noexcept;

// Converts an errno value of this platform (Linux). Named codes keep their number; anything else,
// including 0 when a call failed without setting errno, is KR_ERROR_GENERIC.
int KR_StatusFromErrno(int err) noexcept;

// Converts an errno value of the original platform's C library, whose numbering differs above 34
// (36 EDEADLK, 38 ENAMETOOLONG, 39 ENOLCK, 40 ENOSYS, 41 ENOTEMPTY, 42 EILSEQ). Kept for records and
// peers that carry such values.
int KR_StatusFromCrtErrno(int err) noexcept;

// Converts a Windows error value (GetLastError). Anything not listed is KR_ERROR_GENERIC.
int KR_StatusFromWin32Error(uint32_t err) noexcept;

// Name of a structured-exception code ("EXCEPTION_ACCESS_VIOLATION", ...); "EXCEPTION_UNKNOWN" otherwise.
const char* KR_ExceptionName(uint32_t code) noexcept;
