// What the tests of the module's units share about the audit file: a reader that splits a file into its
// records, and the fixed day and time (17 March 2024, 14:30 UTC) under which they start the audit, so that
// every test finds its records in the same file name.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kr_time.h"
#include "rot_arqs.h"
#include "testsupport/kr_testroot.h"

struct RegistroAuditLido {
  std::string hora;  // "HH:MM:SS"
  char tipo;
  std::string dados;
};

// Splits an audit file into records; fails the test when a length field is cut or runs past the end.
inline std::vector<RegistroAuditLido> LeAuditTeste(const std::string& bytes) {
  std::vector<RegistroAuditLido> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (pos + 2 > bytes.size()) {
      ADD_FAILURE() << "audit length field cut at " << pos;
      break;
    }
    const std::size_t len = static_cast<uint8_t>(bytes[pos]) | (static_cast<uint8_t>(bytes[pos + 1]) << 8);
    if (len < 9 || pos + 2 + len > bytes.size()) {
      ADD_FAILURE() << "damaged audit record at " << pos;
      break;
    }
    out.push_back({bytes.substr(pos + 2, 8), bytes[pos + 10], bytes.substr(pos + 11, len - 9)});
    pos += 2 + len;
  }
  return out;
}

// The audit file of network 69 started under the fixed clock below.
inline constexpr char kArquivoAuditTeste[] = "audit/03171430.069";

// Fixes the clock at 17 March 2024 14:30 UTC and starts the audit of network 69 below the test's root
// (audit on by default). Undo with EncerraAuditTeste().
inline void IniciaAuditTeste(const KR_TestRoot& root) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 17;
  t.tm_hour = 14;
  t.tm_min = 30;
  ASSERT_EQ(KR_SUCCESS,
            KR_TimeSetClock(KR_TimeClockMode::kFixed, static_cast<int64_t>(timegm(&t)) * 1000000));
  root.Write("config/audit.ini", "[Geral]\r\n");
  AuditFinaliza();
  ASSERT_EQ(KR_SUCCESS, AuditInicializa(69));
}

inline void EncerraAuditTeste() {
  AuditFinaliza();
  KR_TimeResetClock();
}
