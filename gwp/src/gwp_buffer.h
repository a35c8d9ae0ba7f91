// GWP buffer: a growable byte area with three positions.
//
//   area: [0 ......... start ========= end .......... size)
//                      ^ data lies here ^  free tail
//
// Data lies between start and end. Consuming advances start; appending writes at end, first moving the
// data to the front of the area, or growing the area, when the free tail is too small. The invariant
//   (b)->start <= (b)->end && (b)->end <= (b)->size
// is checked in every operation; a violation ends the process with an assertion message (the checks stay
// on in release builds: a buffer that lies about its bounds would otherwise turn into a copy past the
// area).
//
// The area is owned: KR_GwpBufferFree releases it, and so does the destructor. A buffer is used by one
// thread at a time (its owner's lock, if any, guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kr_status.h"

// Ends the process with "gwp: assertion failed: EXPR (file:line)" on standard error. Never returns.
[[noreturn]] void KR_GwpAssertFail(const char* expr, const char* file, int line) noexcept;
#define KR_GWP_ASSERT(expr) ((expr) ? (void)0 : KR_GwpAssertFail(#expr, __FILE__, __LINE__))

// The area never grows past this (a GWP frame is far smaller; the limit turns a runaway length into
// KR_ENOMEM instead of an attempt to allocate it).
inline constexpr std::size_t KR_GWP_BUFFER_MAX = std::size_t{1} << 30;

struct KR_GwpBuffer {
  KR_GwpBuffer() = default;
  ~KR_GwpBuffer() = default;  // the unique_ptr frees the area
  KR_GwpBuffer(const KR_GwpBuffer&) = delete;
  KR_GwpBuffer& operator=(const KR_GwpBuffer&) = delete;

  struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };
  // malloc/realloc rather than new[]: growing keeps the data in place when the allocator can.
  std::unique_ptr<uint8_t, FreeDeleter> area;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size = 0;
};

// Empties the buffer and releases its area (KR_SUCCESS; KR_EINVAL for a null buffer).
[[nodiscard]] int KR_GwpBufferInit(KR_GwpBuffer* b);
// Makes room for at least n more bytes after end: moves the data to the front when that is enough, else
// grows the area (at least doubling). KR_ENOMEM when the allocation fails or would pass KR_GWP_BUFFER_MAX;
// the data held is then unchanged (it may have moved to the front).
[[nodiscard]] int KR_GwpBufferReserve(KR_GwpBuffer* b, std::size_t n);
// Copies n bytes to the end (data may be null when n is 0). KR_ENOMEM as for Reserve.
[[nodiscard]] int KR_GwpBufferAppend(KR_GwpBuffer* b, const void* data, std::size_t n);
// Drops n bytes from the front. KR_EINVAL, with nothing dropped, when fewer than n bytes are held.
[[nodiscard]] int KR_GwpBufferConsume(KR_GwpBuffer* b, std::size_t n);
// Drops all data, keeping the area for reuse.
[[nodiscard]] int KR_GwpBufferClear(KR_GwpBuffer* b);
// Exchanges contents and areas.
[[nodiscard]] int KR_GwpBufferSwap(KR_GwpBuffer* a, KR_GwpBuffer* b);
// Releases the area; the buffer is empty afterwards and may be used again.
[[nodiscard]] int KR_GwpBufferFree(KR_GwpBuffer* b);

// Direct access. Data and Tail are invalidated by any operation that may move or grow the area.
uint8_t* KR_GwpBufferData(const KR_GwpBuffer* b) noexcept;       // first data byte (null when no area)
std::size_t KR_GwpBufferLength(const KR_GwpBuffer* b) noexcept;  // end - start
// Free tail for a transport to read into: Reserve first, receive into Tail, then Commit what came.
uint8_t* KR_GwpBufferTail(const KR_GwpBuffer* b) noexcept;
std::size_t KR_GwpBufferTailRoom(const KR_GwpBuffer* b) noexcept;  // size - end
// Takes n bytes written at Tail as data. KR_EINVAL when n exceeds the tail room.
[[nodiscard]] int KR_GwpBufferCommit(KR_GwpBuffer* b, std::size_t n);
