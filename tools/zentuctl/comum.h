// The small pieces the zentuctl commands share: hexadecimal text, the escaped printing of bytes, reading a
// descriptor, the reason of the last failed system call caught from the runtime's trace, and the
// "status CODE NAME" failure line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "kr_trace.h"

namespace zentuctl {

// ---- Hexadecimal ----------------------------------------------------------------------------------------

// The value of one hexadecimal digit (upper or lower case), or -1.
int DigitoHexa(char c);

// Pairs of hexadecimal digits, upper or lower case, to their bytes. Empty text gives no bytes. False for an
// odd count or a character that is not a digit (out is then unspecified).
bool DeHexa(std::string_view hex, std::string* out);

// Appends the n bytes at p as upper-case hexadecimal, two digits a byte.
void AnexaHexa(std::string* s, const void* p, std::size_t n);

// ---- Escaped bytes --------------------------------------------------------------------------------------

// The case of the digits in \xNN. Each command keeps the one its output has always had.
enum class Caixa { kMinusculas, kMaiusculas };

// Writes the bytes to standard output: printable ASCII as itself, a backslash as \\, any other byte as
// \xNN, so the text reads back to exactly these bytes.
void EscreveEscapado(std::string_view bytes, Caixa caixa);

// A text field for a line: printable ASCII as itself, '.' for any other byte, "-" when empty.
std::string TextoImprimivel(std::string_view texto);

// The transaction type byte of a log record: 'c' for a printable one, else its decimal value (1 opening,
// 12 table load).
std::string TipoTrn(uint8_t tipo);

// ---- Files ----------------------------------------------------------------------------------------------

// Owns a descriptor opened through the system-call seam (KR_Sys); a negative one is owned as nothing.
class Descritor {
 public:
  explicit Descritor(int fd) : fd_(fd) {}
  ~Descritor();
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to len bytes from the descriptor's position (LeTudo) or at pos (LeTudoEm), across short reads
// and EINTR. Returns the bytes read, fewer only at the end of the file, or -1 with errno set.
ssize_t LeTudo(int fd, void* buf, std::size_t len);
ssize_t LeTudoEm(int fd, int64_t pos, void* buf, std::size_t len);

// Appends what is left of the stream up to its end; false when reading it failed.
bool LeFluxo(std::FILE* f, std::string* out);

// ---- Failures -------------------------------------------------------------------------------------------

// The reason of the last failure the runtime traced: "call object: error text" for a failed system call
// (the object left out when the event names none), else the event's message.
struct Motivo {
  char texto[256] = "";
};

// Adds, behind the warning sink (InstalaAvisos), the sink that fills the returned Motivo, so the command
// can name the failed call in its one line. The Motivo lives as long as the process: events raised while
// the process exits still find it. nullptr when the sink cannot be installed.
const Motivo* CapturaMotivo();

// ---- Warnings -------------------------------------------------------------------------------------------

// Replaces the runtime's default sink (every event of level 30 and above, in the trace's own form) by the
// warning sink: what the libraries report while zentuctl works, one line each on standard error,
//   zentuctl: warning: CONTEXT: MESSAGE
// It takes the events of level 20 and above (the module's messages, such as a day file whose header is
// damaged or a table file whose control hash does not hold; the runtime's notices; cut names) and leaves
// out two kinds: audit records, which are data and may hold card fields, and failed system calls, which
// are either the command's own failure or a probe for a file that is not there yet. Messages never carry
// card numbers by the trace's rule; a run of 13 or more digits is masked all the same. False when the sink
// cannot be installed (the trace then stays silent).
//
// The lines are held until the command has run (the first 64 of them; a count stands for the rest) and
// written by EscreveAvisos when it succeeded. A command that fails writes its one line only: the events on
// its way there are its reason (an ini write refused, a host message that fails its checks), and the line
// names it already.
bool InstalaAvisos();
void EscreveAvisos();

// The warning line of an event (ended by a newline), or "" when the event is not a warning (the rules
// above).
std::string LinhaDeAviso(const KR_TraceEvent& evento);

// " (reason)", or "" when nothing failed.
std::string PorQue(const Motivo& m);

// Writes "zentuctl: status CODE NAME" to standard error and returns 1.
int FalhaStatus(int codigo, const char* nome);

// Flushes standard output; false when it or an earlier write to it failed.
bool SaidaEscrita();

}  // namespace zentuctl
