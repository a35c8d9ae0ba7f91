// Framing and parsing of 200-byte messages, the size of a typical PDV request, alone and through a
// context over an in-memory stream (what a queue pays per message besides its system calls).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "gwp.h"
#include "gwp_buffer.h"

namespace {

// Sizes the payload and every buffer here; the byte counts reported below use this payload size
// only, so header bytes are never counted.
constexpr std::size_t kMessage = 200;

void BM_Frame92(benchmark::State& state) {
  const std::string payload(kMessage, 'p');
  // Room for the 200-byte payload plus the largest header the framing can add.
  char out[kMessage + KR_GWP92_HEADER_MAX + 1];
  std::size_t n = 0;
  for (auto _ : state) {
    if (KR_GwpFrameMode92(payload.data(), payload.size(), out, sizeof out, &n) != KR_SUCCESS) std::abort();
    benchmark::DoNotOptimize(out);
  }
  // Counts payload bytes only: 1000 iterations report 200000 bytes, whatever header size the
  // framing chose.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_Frame92);

void BM_Parse92(benchmark::State& state) {
  const std::string payload(kMessage, 'p');
  char frame[kMessage + KR_GWP92_HEADER_MAX + 1];
  std::size_t frame_len = 0;
  // The frame is built once, outside the timed loop, so BM_Parse92 times only the append and the
  // parse.
  if (KR_GwpFrameMode92(payload.data(), payload.size(), frame, sizeof frame, &frame_len) != KR_SUCCESS) {
    std::abort();
  }
  KR_GwpBuffer b;
  // Exactly the payload size, so the parse has no spare room beyond the 200 bytes it must return.
  char out[kMessage];
  std::size_t len = 0;
  for (auto _ : state) {
    // Append and parse are paired so that each iteration hands the parser exactly one complete
    // frame.
    if (KR_GwpBufferAppend(&b, frame, frame_len) != KR_SUCCESS) std::abort();
    if (KR_GwpParseMode92(&b, 16384, out, sizeof out, &len) != KR_SUCCESS) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_Parse92);

// A loop-back stream: what is written is read back in the next call.
struct Loop {
  std::string bytes;
};

// Returns up to `size` bytes from the front and erases them; when nothing is buffered it reports 0
// bytes and still succeeds.
int LoopRead(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* got) {
  auto* l = static_cast<Loop*>(ctx->user);
  *got = std::min(size, l->bytes.size());
  memcpy(buf, l->bytes.data(), *got);
  l->bytes.erase(0, *got);
  return KR_SUCCESS;
}

// Takes every byte at once, so the context never sees a short write.
int LoopWrite(KR_GwpContext* ctx, const void* data, std::size_t len, std::size_t* written) {
  static_cast<Loop*>(ctx->user)->bytes.append(static_cast<const char*>(data), len);
  *written = len;
  return KR_SUCCESS;
}

void BM_ContextRoundTrip92(benchmark::State& state) {
  Loop loop;
  KR_GwpContext ctx;
  // The user pointer and both transport callbacks are set before KR_GwpReady, which is called
  // last; any failed step aborts the run.
  if (KR_GwpSetup(&ctx, KR_GWP_MODE_FRAMED, 0) != KR_SUCCESS || KR_GwpSetUser(&ctx, &loop) != KR_SUCCESS ||
      KR_GwpSetTransportRead(&ctx, LoopRead) != KR_SUCCESS ||
      KR_GwpSetTransportWrite(&ctx, LoopWrite) != KR_SUCCESS || KR_GwpReady(&ctx) != KR_SUCCESS) {
    std::abort();
  }
  const std::string payload(kMessage, 'p');
  char out[kMessage];
  std::size_t n = 0;
  for (auto _ : state) {
    // Each message written is read back in the same iteration, so the loop-back string never holds
    // more than one message between iterations.
    if (KR_GwpWriteMessage(&ctx, payload.data(), payload.size(), &n) != KR_SUCCESS) std::abort();
    if (KR_GwpReadMessage(&ctx, out, sizeof out, &n, nullptr) != KR_SUCCESS) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_ContextRoundTrip92);

}  // namespace

BENCHMARK_MAIN();
