// What the fuzz targets share: the invariant check and a quiet, reproducible process.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kr_time.h"
#include "kr_trace.h"

// Stops the run at a failed invariant, naming the file and line of the check.
inline void KR_FuzzCheck(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s:%d\n", file, line);
  std::abort();
}

// Refusals raise trace events by the thousand: they are built, not printed. Local time is UTC and the
// clock stands at 2024-03-06 10:00, so fields that come from the clock are the same in every run.
inline void KR_FuzzQuietProcess() {
  KR_TraceSinkClear();
  setenv("TZ", "UTC", 1);
  tzset();
  (void)KR_TimeSetClock(KR_TimeClockMode::kFixed, int64_t{1709719200} * 1000000);
}
