/*
 * Converts error numbers from several sources into the library's KR_ status codes and gives
 * printable names for status codes and exception codes. POSIX errno values pass through unchanged,
 * which is correct only because compile-time asserts pin each errno on this platform to the number
 * listed. C-runtime error numbers are mostly passed through with a few remapped, while Windows
 * error values and exception codes go through linear table lookups. Every function is noexcept,
 * has no shared state, and falls back to KR_ERROR_GENERIC or a fixed "unknown" string for anything
 * not covered.
 */
#include "kr_status.h"

#include <cerrno>

// The build fails unless every errno macro below has the listed value, so a platform with
// different numbering stops compilation rather than letting KR_StatusFromErrno return the wrong
// code.
static_assert(EPERM == 1, "KR_EPERM must carry the Linux number of EPERM");
static_assert(ENOENT == 2, "KR_ENOENT must carry the Linux number of ENOENT");
static_assert(ESRCH == 3, "KR_ESRCH must carry the Linux number of ESRCH");
static_assert(EINTR == 4, "KR_EINTR must carry the Linux number of EINTR");
static_assert(EIO == 5, "KR_EIO must carry the Linux number of EIO");
static_assert(ENXIO == 6, "KR_ENXIO must carry the Linux number of ENXIO");
static_assert(E2BIG == 7, "KR_E2BIG must carry the Linux number of E2BIG");
static_assert(ENOEXEC == 8, "KR_ENOEXEC must carry the Linux number of ENOEXEC");
static_assert(EBADF == 9, "KR_EBADF must carry the Linux number of EBADF");
static_assert(ECHILD == 10, "KR_ECHILD must carry the Linux number of ECHILD");
static_assert(EAGAIN == 11, "KR_EAGAIN must carry the Linux number of EAGAIN");
static_assert(ENOMEM == 12, "KR_ENOMEM must carry the Linux number of ENOMEM");
static_assert(EACCES == 13, "KR_EACCES must carry the Linux number of EACCES");
static_assert(EFAULT == 14, "KR_EFAULT must carry the Linux number of EFAULT");
static_assert(ENOTBLK == 15, "KR_ENOTBLK must carry the Linux number of ENOTBLK");
static_assert(EBUSY == 16, "KR_EBUSY must carry the Linux number of EBUSY");
static_assert(EEXIST == 17, "KR_EEXIST must carry the Linux number of EEXIST");
static_assert(EXDEV == 18, "KR_EXDEV must carry the Linux number of EXDEV");
static_assert(ENODEV == 19, "KR_ENODEV must carry the Linux number of ENODEV");
static_assert(ENOTDIR == 20, "KR_ENOTDIR must carry the Linux number of ENOTDIR");
static_assert(EISDIR == 21, "KR_EISDIR must carry the Linux number of EISDIR");
static_assert(EINVAL == 22, "KR_EINVAL must carry the Linux number of EINVAL");
static_assert(ENFILE == 23, "KR_ENFILE must carry the Linux number of ENFILE");
static_assert(EMFILE == 24, "KR_EMFILE must carry the Linux number of EMFILE");
static_assert(ENOTTY == 25, "KR_ENOTTY must carry the Linux number of ENOTTY");
static_assert(ETXTBSY == 26, "KR_ETXTBSY must carry the Linux number of ETXTBSY");
static_assert(EFBIG == 27, "KR_EFBIG must carry the Linux number of EFBIG");
static_assert(ENOSPC == 28, "KR_ENOSPC must carry the Linux number of ENOSPC");
static_assert(ESPIPE == 29, "KR_ESPIPE must carry the Linux number of ESPIPE");
static_assert(EROFS == 30, "KR_EROFS must carry the Linux number of EROFS");
static_assert(EMLINK == 31, "KR_EMLINK must carry the Linux number of EMLINK");
static_assert(EPIPE == 32, "KR_EPIPE must carry the Linux number of EPIPE");
static_assert(EDOM == 33, "KR_EDOM must carry the Linux number of EDOM");
static_assert(ERANGE == 34, "KR_ERANGE must carry the Linux number of ERANGE");
static_assert(EDEADLK == 35, "KR_EDEADLK must carry the Linux number of EDEADLK");
static_assert(ENAMETOOLONG == 36, "KR_ENAMETOOLONG must carry the Linux number of ENAMETOOLONG");
static_assert(ENOLCK == 37, "KR_ENOLCK must carry the Linux number of ENOLCK");
static_assert(ENOSYS == 38, "KR_ENOSYS must carry the Linux number of ENOSYS");
static_assert(ENOTEMPTY == 39, "KR_ENOTEMPTY must carry the Linux number of ENOTEMPTY");
static_assert(ELOOP == 40, "KR_ELOOP must carry the Linux number of ELOOP");
// The list jumps from 40 to 42; 41 is one of the two numbers KR_StatusFromErrno refuses to pass
// through.
static_assert(ENOMSG == 42, "KR_ENOMSG must carry the Linux number of ENOMSG");
static_assert(EIDRM == 43, "KR_EIDRM must carry the Linux number of EIDRM");
static_assert(ECHRNG == 44, "KR_ECHRNG must carry the Linux number of ECHRNG");
static_assert(EL2NSYNC == 45, "KR_EL2NSYNC must carry the Linux number of EL2NSYNC");
static_assert(EL3HLT == 46, "KR_EL3HLT must carry the Linux number of EL3HLT");
static_assert(EL3RST == 47, "KR_EL3RST must carry the Linux number of EL3RST");
static_assert(ELNRNG == 48, "KR_ELNRNG must carry the Linux number of ELNRNG");
static_assert(EUNATCH == 49, "KR_EUNATCH must carry the Linux number of EUNATCH");
static_assert(ENOCSI == 50, "KR_ENOCSI must carry the Linux number of ENOCSI");
static_assert(EL2HLT == 51, "KR_EL2HLT must carry the Linux number of EL2HLT");
static_assert(EBADE == 52, "KR_EBADE must carry the Linux number of EBADE");
static_assert(EBADR == 53, "KR_EBADR must carry the Linux number of EBADR");
static_assert(EXFULL == 54, "KR_EXFULL must carry the Linux number of EXFULL");
static_assert(ENOANO == 55, "KR_ENOANO must carry the Linux number of ENOANO");
static_assert(EBADRQC == 56, "KR_EBADRQC must carry the Linux number of EBADRQC");
static_assert(EBADSLT == 57, "KR_EBADSLT must carry the Linux number of EBADSLT");
// The list jumps from 57 to 59; 58 is the other number KR_StatusFromErrno refuses to pass through.
static_assert(EBFONT == 59, "KR_EBFONT must carry the Linux number of EBFONT");
static_assert(ENOSTR == 60, "KR_ENOSTR must carry the Linux number of ENOSTR");
static_assert(ENODATA == 61, "KR_ENODATA must carry the Linux number of ENODATA");
static_assert(ETIME == 62, "KR_ETIME must carry the Linux number of ETIME");
static_assert(ENOSR == 63, "KR_ENOSR must carry the Linux number of ENOSR");
static_assert(ENONET == 64, "KR_ENONET must carry the Linux number of ENONET");
static_assert(ENOPKG == 65, "KR_ENOPKG must carry the Linux number of ENOPKG");
static_assert(EREMOTE == 66, "KR_EREMOTE must carry the Linux number of EREMOTE");
static_assert(ENOLINK == 67, "KR_ENOLINK must carry the Linux number of ENOLINK");
static_assert(EADV == 68, "KR_EADV must carry the Linux number of EADV");
static_assert(ESRMNT == 69, "KR_ESRMNT must carry the Linux number of ESRMNT");
static_assert(ECOMM == 70, "KR_ECOMM must carry the Linux number of ECOMM");
static_assert(EPROTO == 71, "KR_EPROTO must carry the Linux number of EPROTO");
static_assert(EMULTIHOP == 72, "KR_EMULTIHOP must carry the Linux number of EMULTIHOP");
static_assert(EDOTDOT == 73, "KR_EDOTDOT must carry the Linux number of EDOTDOT");
static_assert(EBADMSG == 74, "KR_EBADMSG must carry the Linux number of EBADMSG");
static_assert(EOVERFLOW == 75, "KR_EOVERFLOW must carry the Linux number of EOVERFLOW");
static_assert(ENOTUNIQ == 76, "KR_ENOTUNIQ must carry the Linux number of ENOTUNIQ");
static_assert(EBADFD == 77, "KR_EBADFD must carry the Linux number of EBADFD");
static_assert(EREMCHG == 78, "KR_EREMCHG must carry the Linux number of EREMCHG");
static_assert(ELIBACC == 79, "KR_ELIBACC must carry the Linux number of ELIBACC");
static_assert(ELIBBAD == 80, "KR_ELIBBAD must carry the Linux number of ELIBBAD");
static_assert(ELIBSCN == 81, "KR_ELIBSCN must carry the Linux number of ELIBSCN");
static_assert(ELIBMAX == 82, "KR_ELIBMAX must carry the Linux number of ELIBMAX");
static_assert(ELIBEXEC == 83, "KR_ELIBEXEC must carry the Linux number of ELIBEXEC");
static_assert(EILSEQ == 84, "KR_EILSEQ must carry the Linux number of EILSEQ");
static_assert(ERESTART == 85, "KR_ERESTART must carry the Linux number of ERESTART");
static_assert(ESTRPIPE == 86, "KR_ESTRPIPE must carry the Linux number of ESTRPIPE");
static_assert(EUSERS == 87, "KR_EUSERS must carry the Linux number of EUSERS");
static_assert(ENOTSOCK == 88, "KR_ENOTSOCK must carry the Linux number of ENOTSOCK");
static_assert(EDESTADDRREQ == 89, "KR_EDESTADDRREQ must carry the Linux number of EDESTADDRREQ");
static_assert(EMSGSIZE == 90, "KR_EMSGSIZE must carry the Linux number of EMSGSIZE");
static_assert(EPROTOTYPE == 91, "KR_EPROTOTYPE must carry the Linux number of EPROTOTYPE");
static_assert(ENOPROTOOPT == 92, "KR_ENOPROTOOPT must carry the Linux number of ENOPROTOOPT");
static_assert(EPROTONOSUPPORT == 93, "KR_EPROTONOSUPPORT must carry the Linux number of EPROTONOSUPPORT");
static_assert(ESOCKTNOSUPPORT == 94, "KR_ESOCKTNOSUPPORT must carry the Linux number of ESOCKTNOSUPPORT");
static_assert(EOPNOTSUPP == 95, "KR_EOPNOTSUPP must carry the Linux number of EOPNOTSUPP");
static_assert(EPFNOSUPPORT == 96, "KR_EPFNOSUPPORT must carry the Linux number of EPFNOSUPPORT");
static_assert(EAFNOSUPPORT == 97, "KR_EAFNOSUPPORT must carry the Linux number of EAFNOSUPPORT");
static_assert(EADDRINUSE == 98, "KR_EADDRINUSE must carry the Linux number of EADDRINUSE");
static_assert(EADDRNOTAVAIL == 99, "KR_EADDRNOTAVAIL must carry the Linux number of EADDRNOTAVAIL");
static_assert(ENETDOWN == 100, "KR_ENETDOWN must carry the Linux number of ENETDOWN");
static_assert(ENETUNREACH == 101, "KR_ENETUNREACH must carry the Linux number of ENETUNREACH");
static_assert(ENETRESET == 102, "KR_ENETRESET must carry the Linux number of ENETRESET");
static_assert(ECONNABORTED == 103, "KR_ECONNABORTED must carry the Linux number of ECONNABORTED");
static_assert(ECONNRESET == 104, "KR_ECONNRESET must carry the Linux number of ECONNRESET");
static_assert(ENOBUFS == 105, "KR_ENOBUFS must carry the Linux number of ENOBUFS");
static_assert(EISCONN == 106, "KR_EISCONN must carry the Linux number of EISCONN");
static_assert(ENOTCONN == 107, "KR_ENOTCONN must carry the Linux number of ENOTCONN");
static_assert(ESHUTDOWN == 108, "KR_ESHUTDOWN must carry the Linux number of ESHUTDOWN");
static_assert(ETOOMANYREFS == 109, "KR_ETOOMANYREFS must carry the Linux number of ETOOMANYREFS");
static_assert(ETIMEDOUT == 110, "KR_ETIMEDOUT must carry the Linux number of ETIMEDOUT");
static_assert(ECONNREFUSED == 111, "KR_ECONNREFUSED must carry the Linux number of ECONNREFUSED");
static_assert(EHOSTDOWN == 112, "KR_EHOSTDOWN must carry the Linux number of EHOSTDOWN");
static_assert(EHOSTUNREACH == 113, "KR_EHOSTUNREACH must carry the Linux number of EHOSTUNREACH");
static_assert(EALREADY == 114, "KR_EALREADY must carry the Linux number of EALREADY");
static_assert(EINPROGRESS == 115, "KR_EINPROGRESS must carry the Linux number of EINPROGRESS");
static_assert(ESTALE == 116, "KR_ESTALE must carry the Linux number of ESTALE");
static_assert(EUCLEAN == 117, "KR_EUCLEAN must carry the Linux number of EUCLEAN");
static_assert(ENOTNAM == 118, "KR_ENOTNAM must carry the Linux number of ENOTNAM");
static_assert(ENAVAIL == 119, "KR_ENAVAIL must carry the Linux number of ENAVAIL");
static_assert(EISNAM == 120, "KR_EISNAM must carry the Linux number of EISNAM");
static_assert(EREMOTEIO == 121, "KR_EREMOTEIO must carry the Linux number of EREMOTEIO");
// The last asserted value, 122, is the upper bound KR_StatusFromErrno passes through.
static_assert(EDQUOT == 122, "KR_EDQUOT must carry the Linux number of EDQUOT");

// Returns a string literal, so the pointer stays valid for the life of the program and callers
// must not free it.
const char* KR_StatusName(int status) noexcept {
  switch (status) {
// Each (name, value) pair in KR_STATUS_MAP becomes a case returning the stringized name; two pairs
// sharing a value would be a duplicate case label and fail to compile.
#define KR_STATUS_CASE(name, value) \
  case value:                       \
    return #name;
    KR_STATUS_MAP(KR_STATUS_CASE)
#undef KR_STATUS_CASE
  }
  // Any status absent from the map, including negative or out-of-range values, gets this fixed
  // name.
  return "KR_ERROR_UNKNOWN";
}

// Relies on the asserts above: every accepted errno equals the matching KR_ status.
int KR_StatusFromErrno(int err) noexcept {
  // Zero and negative values are not errors to convert, so they become KR_ERROR_GENERIC rather
  // than a success code.
  if (err <= 0) return KR_ERROR_GENERIC;
  // Example: 110 is returned as 110, while 41, 58 and 123 all become KR_ERROR_GENERIC, since those
  // are the numbers the asserts leave out or exceed.
  if (err <= 122 && err != 41 && err != 58) return err;
  return KR_ERROR_GENERIC;
}

// Unlike KR_StatusFromErrno, 0 passes through here as 0, and a few values above 34 are renumbered
// rather than passed through.
int KR_StatusFromCrtErrno(int err) noexcept {
  // Values 0 to 34 are returned unchanged except 15 and 26, which become KR_ERROR_GENERIC;
  // negative values fail this test and reach the generic fallback.
  if (err >= 0 && err <= 34) return (err == 15 || err == 26) ? KR_ERROR_GENERIC : err;
  // Only these six values above 34 have a mapping; example: 36 gives KR_EDEADLK, while 35 and 37
  // match no case and give KR_ERROR_GENERIC.
  switch (err) {
    case 36:
      return KR_EDEADLK;
    case 38:
      return KR_ENAMETOOLONG;
    case 39:
      return KR_ENOLCK;
    case 40:
      return KR_ENOSYS;
    case 41:
      return KR_ENOTEMPTY;
    case 42:
      return KR_EILSEQ;
  }
  // Reached for negative values and for any value above 34 not handled by the switch.
  return KR_ERROR_GENERIC;
}

namespace {

// One table row: an inclusive range of Windows error values and the status every value in it
// converts to.
struct Win32Range {
  // Lowest value of the range, included.
  uint32_t first;
  // Highest value of the range, included; a single value uses the same number for first and last.
  uint32_t last;
  // KR_ status returned for any value in the range.
  int status;
};

// Windows error values and the code each converts to; anything not listed is KR_ERROR_GENERIC.
constexpr Win32Range kWin32Errors[] = {
    {0, 0, KR_SUCCESS},       {1, 1, KR_EINVAL},          {12, 13, KR_EINVAL},
    {87, 87, KR_EINVAL},      {131, 131, KR_EINVAL},      {2, 3, KR_ENOENT},
    {15, 15, KR_ENOENT},      {18, 18, KR_ENOENT},        {53, 53, KR_ENOENT},
    {67, 67, KR_ENOENT},      {161, 161, KR_ENOENT},      {206, 206, KR_ENOENT},
    {4, 4, KR_EMFILE},        {5, 5, KR_EACCES},          {16, 16, KR_EACCES},
    {19, 31, KR_EACCES},      {33, 36, KR_EACCES},        {65, 65, KR_EACCES},
    {82, 83, KR_EACCES},      {108, 108, KR_EACCES},      {132, 132, KR_EACCES},
    {158, 158, KR_EACCES},    {167, 167, KR_EACCES},      {6, 6, KR_EBADF},
    {114, 114, KR_EBADF},     {130, 130, KR_EBADF},       {7, 9, KR_ENOMEM},
    {1816, 1816, KR_ENOMEM},  {10, 10, KR_E2BIG},         {11, 11, KR_ENOEXEC},
    {188, 202, KR_ENOEXEC},   {17, 17, KR_EXDEV},         {32, 32, KR_ERROR_SHARING_VIOLATION},
    {80, 80, KR_EEXIST},      {183, 183, KR_EEXIST},      {89, 89, KR_EAGAIN},
    {164, 164, KR_EAGAIN},    {215, 215, KR_EAGAIN},      {104, 104, KR_EINTR},
    {109, 109, KR_EPIPE},     {112, 112, KR_ENOSPC},      {121, 121, KR_ETIMEDOUT},
    {258, 258, KR_ETIMEDOUT}, {1460, 1460, KR_ETIMEDOUT}, {122, 122, KR_ENOBUFS},
    {128, 129, KR_ECHILD},    {145, 145, KR_ENOTEMPTY},   {998, 998, KR_EFAULT},
};

// Pairs one exception code with its printable name for KR_ExceptionName.
struct ExceptionName {
  uint32_t code;
  const char* name;
};

// Each code appears once, so the exact-match lookup gives at most one name per code.
constexpr ExceptionName kExceptionNames[] = {
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
};

}  // namespace

// Linear scan over kWin32Errors, returning the first row whose inclusive range holds err; the
// listed ranges do not overlap, so their order does not change the result.
int KR_StatusFromWin32Error(uint32_t err) noexcept {
  for (const Win32Range& r : kWin32Errors) {
    // Example: 20 falls in the row 19..31 and gives KR_EACCES; 0 gives KR_SUCCESS.
    if (err >= r.first && err <= r.last) return r.status;
  }
  // Values in none of the ranges, such as 14 or 1817, give KR_ERROR_GENERIC.
  return KR_ERROR_GENERIC;
}

// Returns a string literal from the table or the fallback, so the pointer never needs freeing and
// stays valid.
const char* KR_ExceptionName(uint32_t code) noexcept {
  for (const ExceptionName& e : kExceptionNames) {
    // Exact comparison only: a code differing in any bit from every entry gets the fallback.
    if (e.code == code) return e.name;
  }
  return "EXCEPTION_UNKNOWN";
}
