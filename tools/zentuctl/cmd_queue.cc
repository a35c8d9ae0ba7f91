// zentuctl queue: talk to the module's message queues from the shell.
//
//   queue recv NAME [--flags N] [--count K] [--size S]
//       creates NAME as its reader (flags 65 unless given) and makes K reads (1) with an S-byte buffer
//       (16384); one line per read, flushed at once so a script can follow it while it runs:
//         ok LEN HEX               a message (HEX upper-case, nothing after LEN for an empty one)
//         status CODE NAME         any other result, e.g. "status 305 KR_NEGREQUEST"
//   queue send NAME [--flags N] (--hex HEX | --file F | --control CODE)
//       opens NAME as its writer and sends one message, or control message CODE; prints "ok", or
//       "status CODE NAME" and exits 1.
//
// Unlike the ini and audit commands, NAME is a queue name and lives below the product root, so
// ZENTU_ROOT is honoured: a test or a second installation talks to its own queues. F is a file as the
// operator names it. N accepts decimal or 0x-prefixed hexadecimal.
//
// The runtime's trace lines are kept off standard error: a failure is told in the tool's one line, with
// the failed system call when there was one. A recv killed by a signal leaves its socket file behind;
// the next reader of the name replaces it (a socket nobody answers on is stale).
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comum.h"
#include "gwp.h"
#include "msgqueue.h"
#include "zentuctl.h"

namespace {

constexpr char kUsage[] =
    "usage: zentuctl queue recv NAME [--flags N] [--count K] [--size S] |"
    " queue send NAME [--flags N] (--hex HEX | --file F | --control CODE)";

constexpr long kMaxSize = 16L << 20;  // a read buffer no message needs to exceed

using zentuctl::Motivo;
using zentuctl::PorQue;

// A whole number in [min, max]; decimal, or hexadecimal after 0x.
// Decimal, or hexadecimal after "0x": a leading zero is not octal ("065" is 65), and no sign or blank.
bool Number(const char* text, long min, long max, long* out) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex && text[2] == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (hex && (text[2] == '+' || text[2] == '-' || text[2] == ' ')) return false;
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ReadFile(const char* path, std::string* out, std::string* error) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  out->clear();
  const bool ok = zentuctl::LeFluxo(f, out);
  if (!ok) *error = "read error";
  std::fclose(f);
  return ok;
}

void PrintStatus(int rc) {
  std::printf("status %d %s\n", rc, KR_GwpStatusName(rc));
  std::fflush(stdout);
}

int Recv(const char* name, int argc, char** argv, const Motivo& why) {
  long flags = KR_MSGQUEUE_FLAGS_MODULE, count = 1, size = static_cast<long>(KR_MSGQUEUE_MAX_RECEIVE);
  for (int i = 0; i < argc; i += 2) {
    const char* opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (std::strcmp(opt, "--flags") == 0) {
      ok = Number(val, 0, 0xFFFF, &flags);
    } else if (std::strcmp(opt, "--count") == 0) {
      ok = Number(val, 0, 1L << 30, &count);
    } else if (std::strcmp(opt, "--size") == 0) {
      ok = Number(val, 0, kMaxSize, &size);
    }
    if (!ok) return zentuctl_fail("queue recv: bad option '%s %s'; %s", opt, val ? val : "", kUsage);
  }

  KR_MsgQueuePtr q;
  int rc = KR_MsgQueueCreate(q, name, static_cast<int>(flags));
  if (rc != KR_SUCCESS)
    return zentuctl_fail("queue recv: cannot create %s: %s%s", name, KR_StatusName(rc), PorQue(why).c_str());

  std::vector<uint8_t> buf(static_cast<std::size_t>(size));
  std::string line;
  for (long i = 0; i < count; ++i) {
    std::size_t len = 0;
    rc = KR_MsgQueueRead(q.get(), buf.data(), buf.size(), &len);
    if (rc != KR_SUCCESS) {
      PrintStatus(rc);
      continue;
    }
    line.assign("ok ");
    line.append(std::to_string(len));
    if (len > 0) line.push_back(' ');
    zentuctl::AnexaHexa(&line, buf.data(), len);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  rc = KR_MsgQueueClose(q);
  if (rc != KR_SUCCESS)
    return zentuctl_fail("queue recv: closing %s: %s%s", name, KR_StatusName(rc), PorQue(why).c_str());
  return 0;
}

int Send(const char* name, int argc, char** argv, const Motivo& why) {
  long flags = KR_MSGQUEUE_FLAGS_MODULE, control = 0;
  std::string data;
  int payloads = 0;
  for (int i = 0; i < argc; i += 2) {
    const char* opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = val != nullptr;
    std::string error = "bad value";
    if (ok && std::strcmp(opt, "--flags") == 0) {
      ok = Number(val, 0, 0xFFFF, &flags);
    } else if (ok && std::strcmp(opt, "--hex") == 0) {
      ok = zentuctl::DeHexa(val, &data);
      ++payloads;
    } else if (ok && std::strcmp(opt, "--file") == 0) {
      ok = ReadFile(val, &data, &error);
      ++payloads;
    } else if (ok && std::strcmp(opt, "--control") == 0) {
      ok = Number(val, 1, 0xFFFF, &control);
      ++payloads;
    } else {
      ok = false;
    }
    if (!ok) return zentuctl_fail("queue send: '%s %s': %s; %s", opt, val ? val : "", error.c_str(), kUsage);
  }
  if (payloads != 1) return zentuctl_fail("queue send: give one of --hex, --file, --control; %s", kUsage);

  KR_MsgQueuePtr q;
  int rc = KR_MsgQueueOpen(q, name, static_cast<int>(flags));
  if (rc == KR_SUCCESS) {
    rc = control != 0 ? KR_MsgQueueControl(q.get(), static_cast<int>(control), nullptr, 0)
                      : KR_MsgQueueWrite(q.get(), data.data(), data.size());
  }
  const int close_rc = KR_MsgQueueClose(q);
  if (rc == KR_SUCCESS) rc = close_rc;
  if (rc != KR_SUCCESS) {
    PrintStatus(rc);
    return zentuctl_fail("queue send: %s: %s%s", name, KR_GwpStatusName(rc), PorQue(why).c_str());
  }
  std::puts("ok");
  return 0;
}

}  // namespace

int zentuctl_queue(int argc, char** argv) {
  if (argc < 2) return zentuctl_fail("%s", kUsage);
  const Motivo* why = zentuctl::CapturaMotivo();
  if (why == nullptr) return zentuctl_fail("queue: cannot catch the trace");
  if (std::strcmp(argv[0], "recv") == 0) return Recv(argv[1], argc - 2, argv + 2, *why);
  if (std::strcmp(argv[0], "send") == 0) return Send(argv[1], argc - 2, argv + 2, *why);
  return zentuctl_fail("%s", kUsage);
}
