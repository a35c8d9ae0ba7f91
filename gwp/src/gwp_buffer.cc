#include "gwp_buffer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#define GWP_BUFFER_CHECK(b) KR_GWP_ASSERT((b)->start <= (b)->end && (b)->end <= (b)->size)

namespace {

// Smallest area worth allocating: frames of the queues are rarely much shorter, and tiny areas would
// only be regrown at once.
constexpr std::size_t kMinArea = 256;

}  // namespace

void KR_GwpAssertFail(const char* expr, const char* file, int line) noexcept {
  // Built by hand and written with one write(2): the process may be in no state for stdio buffering.
  char msg[512];
  int n = snprintf(msg, sizeof msg, "gwp: assertion failed: %s (%s:%d)\n", expr, file, line);
  if (n > 0) {
    std::size_t len = static_cast<std::size_t>(n) < sizeof msg ? static_cast<std::size_t>(n) : sizeof msg - 1;
    ssize_t w = write(STDERR_FILENO, msg, len);
    (void)w;  // nothing left to report a failure to
  }
  abort();
}

int KR_GwpBufferInit(KR_GwpBuffer* b) {
  if (b == nullptr) return KR_EINVAL;
  b->area.reset();
  b->start = b->end = b->size = 0;
  GWP_BUFFER_CHECK(b);
  return KR_SUCCESS;
}

int KR_GwpBufferReserve(KR_GwpBuffer* b, std::size_t n) {
  if (b == nullptr) return KR_EINVAL;
  GWP_BUFFER_CHECK(b);
  if (b->size - b->end >= n) return KR_SUCCESS;
  const std::size_t len = b->end - b->start;
  if (n > KR_GWP_BUFFER_MAX || len > KR_GWP_BUFFER_MAX - n) return KR_ENOMEM;
  const std::size_t need = len + n;
  if (need <= b->size) {
    // Enough room once the consumed front is given back.
    memmove(b->area.get(), b->area.get() + b->start, len);
    b->start = 0;
    b->end = len;
    GWP_BUFFER_CHECK(b);
    return KR_SUCCESS;
  }
  std::size_t grown = b->size < kMinArea ? kMinArea : b->size;
  while (grown < need)
    grown = grown > KR_GWP_BUFFER_MAX / 2 ? KR_GWP_BUFFER_MAX : grown * 2;
  if (b->start != 0) {
    memmove(b->area.get(), b->area.get() + b->start, len);
    b->start = 0;
    b->end = len;
  }
  void* p = realloc(b->area.get(), grown);
  if (p == nullptr) {
    GWP_BUFFER_CHECK(b);
    return KR_ENOMEM;  // the old area is still ours, data moved to the front but intact
  }
  (void)b->area.release();
  b->area.reset(static_cast<uint8_t*>(p));
  b->size = grown;
  GWP_BUFFER_CHECK(b);
  return KR_SUCCESS;
}

int KR_GwpBufferAppend(KR_GwpBuffer* b, const void* data, std::size_t n) {
  if (b == nullptr || (data == nullptr && n != 0)) return KR_EINVAL;
  GWP_BUFFER_CHECK(b);
  if (n == 0) return KR_SUCCESS;
  int rc = KR_GwpBufferReserve(b, n);
  if (rc != KR_SUCCESS) return rc;
  memcpy(b->area.get() + b->end, data, n);
  b->end += n;
  GWP_BUFFER_CHECK(b);
  return KR_SUCCESS;
}

int KR_GwpBufferConsume(KR_GwpBuffer* b, std::size_t n) {
  if (b == nullptr) return KR_EINVAL;
  GWP_BUFFER_CHECK(b);
  if (n > b->end - b->start) return KR_EINVAL;
  b->start += n;
  // An emptied buffer starts again at the front, so a stream of whole frames never needs a memmove.
  if (b->start == b->end) b->start = b->end = 0;
  GWP_BUFFER_CHECK(b);
  return KR_SUCCESS;
}

int KR_GwpBufferClear(KR_GwpBuffer* b) {
  if (b == nullptr) return KR_EINVAL;
  GWP_BUFFER_CHECK(b);
  b->start = b->end = 0;
  return KR_SUCCESS;
}

int KR_GwpBufferSwap(KR_GwpBuffer* a, KR_GwpBuffer* b) {
  if (a == nullptr || b == nullptr) return KR_EINVAL;
  GWP_BUFFER_CHECK(a);
  GWP_BUFFER_CHECK(b);
  std::swap(a->area, b->area);
  std::swap(a->start, b->start);
  std::swap(a->end, b->end);
  std::swap(a->size, b->size);
  return KR_SUCCESS;
}

int KR_GwpBufferFree(KR_GwpBuffer* b) {
  if (b == nullptr) return KR_EINVAL;
  GWP_BUFFER_CHECK(b);
  return KR_GwpBufferInit(b);
}

uint8_t* KR_GwpBufferData(const KR_GwpBuffer* b) noexcept {
  GWP_BUFFER_CHECK(b);
  return b->area ? b->area.get() + b->start : nullptr;
}

std::size_t KR_GwpBufferLength(const KR_GwpBuffer* b) noexcept {
  GWP_BUFFER_CHECK(b);
  return b->end - b->start;
}

uint8_t* KR_GwpBufferTail(const KR_GwpBuffer* b) noexcept {
  GWP_BUFFER_CHECK(b);
  return b->area ? b->area.get() + b->end : nullptr;
}

std::size_t KR_GwpBufferTailRoom(const KR_GwpBuffer* b) noexcept {
  GWP_BUFFER_CHECK(b);
  return b->size - b->end;
}

int KR_GwpBufferCommit(KR_GwpBuffer* b, std::size_t n) {
  if (b == nullptr) return KR_EINVAL;
  GWP_BUFFER_CHECK(b);
  if (n > b->size - b->end) return KR_EINVAL;
  b->end += n;
  GWP_BUFFER_CHECK(b);
  return KR_SUCCESS;
}
