// The host message parser alone, on the answers it meets most: an approved "0210" with its receipt text
// and an "0810" carrying a table block. Figures are per message parsed.
#include <benchmark/benchmark.h>

#include <string>

#include "tab_campos.h"

namespace {

// Writes the MTI and 32 zero characters as a bitmap placeholder, encodes each field with its table
// entry, then writes the real bitmap over the placeholder; any failure returns an empty string,
// which Parse turns into a skipped benchmark.
std::string Monta(const char* mti, std::initializer_list<std::pair<int, std::string>> campos) {
  char area[TAM_MAX_MSG_HOST];
  BufMsg buf{area, sizeof area, 0};
  uint8_t bitmap[16] = {};
  // Bit 1 is set so the 16-byte bitmap also covers fields past 64, such as 127 and 70 below.
  bitmap_liga(bitmap, 1);
  if (!buf_anexa(buf, mti, TAM_MTI) || !buf_anexa(buf, "00000000000000000000000000000000", 32)) return {};
  for (const auto& [c, v] : campos) {
    bitmap_liga(bitmap, c);
    if (monta_campo(buf, v.data(), v.size(), *busca_campo(c)) != RET_OK) return {};
  }
  // The 16 bitmap bytes become 32 hex characters, exactly filling the placeholder written right
  // after the MTI.
  bitmap_para_hex(bitmap, 16, area + TAM_MTI);
  return std::string(area, buf.len);
}

void Parse(benchmark::State& st, const std::string& msg) {
  if (msg.empty()) {
    st.SkipWithError("message not built");
    return;
  }
  // One parse result is reused by every iteration, so its setup stays outside the timing.
  MsgParseada m;
  for (auto _ : st) {
    const int ret = parse_msg_host(msg.data(), msg.size(), &m);
    benchmark::DoNotOptimize(ret);
    benchmark::DoNotOptimize(m.pos);
  }
  st.SetItemsProcessed(st.iterations());
  // With a 400-byte message and 1000 iterations this reports 400000 bytes.
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(msg.size()));
}

void BM_Parse0210(benchmark::State& st) {
  // Field 62 is "F" followed by 300 'R', 301 characters of receipt text.
  Parse(st, Monta("0210", {{3, "003660"},
                           {4, "1500"},
                           {7, "0315142530"},
                           {11, "000123"},
                           {12, "142530"},
                           {13, "0315"},
                           {39, "00"},
                           {41, "TERM0001"},
                           {42, "LOJA01"},
                           {62, "F" + std::string(300, 'R')},
                           {67, "02"},
                           {127, "000004567"}}));
}
BENCHMARK(BM_Parse0210);

void BM_Parse0810(benchmark::State& st) {
  // Fields 48 and 62 carry 999 and 600 characters, the table block that makes this message the
  // larger one.
  Parse(st, Monta("0810", {{7, "0315142530"},
                           {11, "000001"},
                           {12, "142530"},
                           {13, "0315"},
                           {39, "00"},
                           {42, "LOJA01"},
                           {48, std::string(999, 'T')},
                           {62, std::string(600, 'T')},
                           {70, "100"}}));
}
BENCHMARK(BM_Parse0810);

}  // namespace

BENCHMARK_MAIN();
