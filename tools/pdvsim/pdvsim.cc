// pdvsim: plays the middleware core's side of the PDV link against a module (or, with --module-echo, a
// stand-in module against a core). See the help text below for the script and the output lines.
#include "pdvsim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "interpdv.h"
#include "kr_trace.h"

namespace {

// Printed unchanged by --help or -h. The text states option ranges that main checks by hand
// (--net, --seq, --terminals and so on), so a range changed below has to be changed here as well,
// and the reverse.
constexpr char kAjuda[] = R"(Usage: pdvsim [OPTIONS] [LINE...]

Plays the middleware core's side of the PDV link of one network number N:
  - creates the answer queue   "Zentu/queues/pdvrd.<N in base 36>" and reads it,
  - opens the request queue    "Zentu/queues/pdvwr.<N in base 36>" as its writer, waiting for the module
    to create it (--timeout),
  - announces itself with control message 4096 (the module acknowledges with 8192, which the queue layer
    consumes), and answers every announcement 4096 of the module with 8192,
  - runs the script: each LINE argument is one script line; the argument "-" reads script lines from
    standard input, one per line,
  - then prints messages of the module until --count of them have arrived.
Queues live below the product root: $ZENTU_ROOT when set and absolute, else /zentu.

Script lines:
  [kind=K] [func=F] [term=T] [pdv=P] [seq=S] [res=R] [emp=E] [ver=V] [bodylen=L] [-- FIELD...]
      Sends one request: a 30-byte header and a body of NUL-terminated fields.
      kind, func, seq: 0..255; ver: client version 0..65535; numbers in decimal or 0x hexadecimal.
      term (8 bytes), pdv (3), res (4, reserved), emp (8, company): text with \xNN escapes, padded with
      NUL bytes. Defaults: every number 0, pdv=000, every other text all NUL bytes.
      bodylen overrides the header's body length (to send a malformed request).
      Each FIELD after "--" becomes one NUL-terminated body field; \xNN and \\ are escapes (\x20 for a
      blank); the word "" alone is an empty field.
      Example: kind=1 func=0x20 term=T0000001 pdv=007 seq=1 emp=00000001 ver=768 -- 1000 ;0000000000000000=0000? 0123456789ABCDEF
  wait N       prints the next N messages of the module before the script goes on
  wait-answer N  the same, counting answers only (announcements, function 254, are printed, not counted)
  sleep MS     pauses MS milliseconds
  announce     sends control message 4096 again
  # text       a comment; empty lines are ignored too

Request verbs (the header from --company, --terminal, --pdv, --seq and --client-version, each of which a
verb's emp=, term=, pdv=, seq=, ver= overrides; the sequence goes one up after every verb request). Every
verb also takes service fields as NAME:VALUE words (ECHO:MIG3DH00000, DPCHIP:..., EMV:1, FALLDIG:0,
VRSCLI:...), appended to the body after its positional fields in the order given. Values take \xNN
escapes (\x04 between the two parts of a card field, \x20 for a blank).
  open [load] [func=F]        kind 1, function 1 (terminal opening); with "load": function 3 and the body
                              field "SolicitaCarga"
  close [silent]              kind 1, function 2 (4 with "silent")
  credit track=T amount=A [pin=P] [inst=N] [plan=C] [mode=M] [expiry=YYMM]
                              kind 1, function '8'; body: mode (1), plan (1), track, amount, installments
                              (1), "", expiry, "", "", pin
  debit amount=A track=T pin=P                      kind 1, function ' '; body: amount, track, pin
  cancel-credit track=T amount=A doc=D [date=DDMM]  kind 1, function '6'; body: track, amount, doc, date
  cancel-debit track=T amount=A doc=D [date=DDMM]   the same with function '#'
  chip track=T [type=credit|debit] [aid=HEX] [ind7=N] [ind8=N] [f3=] [f4=] [f6=]
                              kind 1, function 21; body: 0 credit / 1 debit, track, f3, f4, aid, f6,
                              ind7 (0), ind8 (0)
  load                        kind 1, function 0xF0, body "31" (table load)
  confirm | unconfirm | reconfirm | undo [date=MMDD nsu=NNNNNN]
                              kinds 0x80, 0x81, 0x86, 0x87; body "MMDD" + NSU, by default those of the
                              latest 'Z' item received (exit 1 when none came yet)
  undo-last                   kind 2, empty body (undo of the terminal's previous transaction)
  Example: credit track=;4000000000000002=3012201? amount=1500 pin=0123456789ABCDEF ECHO:MIG3DH00000

Output (standard output, one line each, fields separated by blanks, bytes outside printable ASCII and
the backslash as \xNN; blanks inside header texts as \x20):
  sent ver=V kind=K func=F term=T pdv=P seq=S res=HHHHHHHH emp=E bodylen=B len=L    a request sent
  msg route=R ver=... len=L     a message of the module (answer or announcement); R is the u16 routing
                                number in front of it, len the message's length without it
  item tag=C form=short|long len=N data=BYTES     one field of the message's body, in order
  error bodylen=B received=N    the body length is larger than what arrived (the rest is decoded)
  error field at=N rest=BYTES   a malformed field; decoding of that message stops
  extra len=N                   bytes after the body length
  control 4096                  the module announced itself (answered with 8192)
The same message again as an operator reads it, after its item lines:
  answer code=N func=F          an answer (not an announcement): its answer code and function code
  display TEXT                  item 'D'
  print TEXT                    one receipt line (item 'I'; "print" alone for an empty line)
  print-cut                     a cut mark (item '/')
  host code=CC date=MMDD time=hhmmss doc=D merchant=M auth=A orig-doc=D orig-date=MMDD orig-time=hhmmss
       network=N nsu=NNNNNN net=69      item 'H' taken apart (blanks as \x20; a plain answer's 'H' is the
                                        code followed by NUL bytes)
  ref date=MMDD nsu=NNNNNN net=69       item 'Z'
  announce services=1;7;                item 'y'
  announce credit-bin=B emp=E           item 'c' ('d': debit-bin=)
  error read=STATUS             a message the queue layer refused (too long, malformed)
Progress and failures go to standard error, prefixed "pdvsim: ".

Options:
  --net N          network number (default 69, queues "...pdvwr.1x" and "...pdvrd.1x")
  --count N        after the script, wait for N more messages of the module (default 0)
  --answers N      after the script, wait for N answers first, announcements not counted (default 0)
  --company E      company code of the request verbs (default 00000001)
  --terminal T     terminal code (default T0000001)
  --pdv P          PDV number, three digits (default 001)
  --seq S          first PDV sequence, 0..255 (default 1)
  --client-version V  client version, 0..65535 (default 768)
  --time-limit S   give up all waiting for messages after S seconds from the moment the request queue
                   is open (default 10; exit code 3)
  --timeout S      give up waiting for the module's request queue after S seconds (default 10; exit 4)
  --no-announce    do not send control message 4096 at start
  --legacy         queue flags of a "legado" build (reader 3, writer 5: no control messages)
  --help           this text

Stand-in module (--module-echo): sets up the module's side of the link exactly as the module does (creates
"pdvwr.N", waits without limit for "pdvrd.N", announces 4096), then answers every request with a plain
answer. SIGTERM or SIGINT ends it with exit code 0.
  --echo-text T    text of field 'D' (default "Recebido")
  --echo-kind K    answer code in the kind byte (default 0)
  --echo-code CC   two-character code of field 'H' (default "00")
  --services       send the service announcement (function 254, field 'y') once the link is up
  --audit          write the module's audit (<root>/audit) and message files through the module's sink
  --full-audit     link mode 3: requests are audited whole (card data masked)
  --count N        exit with code 0 after answering N requests (default 0: never)
  --time-limit S   exit with code 3 after S seconds (default: no limit)
  --net N, --legacy   as above
  Output: "recv ver=... len=L" per request (header only: bodies carry card data), "answered len=L rc=R"
  per answer, "recv len=0" when an empty message arrives (the reading stops, as the module's does).

Load (--load): N terminals (T0000001 to T<N in 7 digits>, each with its own PDV sequence from --seq) run
concurrently, each in a loop: a credit purchase (the credit verb's request: track
;4111111111111111=3012201?, amount=--amount, pin=0123456789ABCDEF, ECHO:MIG3DH00000), its answer, and,
when the answer carries a 'Z' item (the host answered, approved or not), the confirmation (kind 0x80,
body "MMDD" + NSU of the 'Z' item). Answers are routed to their terminal by the header's terminal code
and matched to the purchase by its PDV sequence. Takes --company, --pdv, --seq, --client-version, --net,
--timeout, --no-announce and --legacy as above; no script.
  --terminals N      terminals (default 8, at most 9999999)
  --cycles K         purchases in all, over every terminal
  --duration S       start no purchase after S seconds (one of --cycles and --duration is needed; with
                     both, whichever ends first)
  --rate R           start at most R purchases a second in all, evenly spaced (default: each terminal
                     goes on as soon as its cycle ends)
  --answer-timeout S a purchase whose answer has not come after S seconds counts as "no answer" and the
                     terminal goes on (default 10)
  --amount A         purchase amount in cents (default 1500)
  --outcomes FILE    write "approved MMDD NSU TERMINAL" when a terminal reads an approval and
                     "confirmed MMDD NSU TERMINAL" once its confirmation is written, one line each, flushed at
                     once; and ride out a module that goes away: a request that cannot be written counts
                     as "no answer" and the terminal tries again 100 ms later (crash campaigns)
  --warmup S         run the terminals for S seconds first (at --rate when given) and leave those cycles
                     out of the summary, --cycles and --duration: the module's first answers to a core
                     that has just started wait for it to reconnect to the new answer queue
  Summary on standard output when the run ends:
    load terminals=N cycles=K seconds=S cycles_per_s=R confirmations=C
    latency_ms answers=A p50=X p95=X p99=X max=X     from writing a purchase to reading its answer
    approved count=N                                 answer code 0 with a 'Z' item
    outcome count=N code=C display=TEXT              each other answer, by answer code and display text
                                                     (blanks as \x20, trailing blanks dropped)
    outcome count=N no-answer                        purchases whose answer did not come in time
    late count=N          answers that came after their terminal gave up on them (dropped)
    unrouted count=N      answers for no terminal of the run
  The last three lines only when N > 0. Exit 0 when the run ended (whatever the outcomes), 2 on a queue
  failure, 4 when the module's request queue is not there.

Exit codes: 0 done, 1 bad command line or script, 2 queue error, 3 time limit, 4 no request queue.
)";

// Parses a seconds option with strtod and stores it in *out only on success, leaving the caller's
// default untouched otherwise. The value must be the whole text, not NaN, not negative and at most
// one 365-day year (31,536,000 s). Zero is accepted, so options that need a positive value check
// that themselves. Examples: "2.5" gives 2.5; "10s" fails because fim stops at 's'; "nan" fails
// the !(v >= 0) test; "1e9" fails the upper bound.
bool SegundosOpcao(const char* texto, double* out) {
  // strtod sets errno only when it fails, so a stale value left by an earlier call would make a
  // good number look out of range.
  errno = 0;
  char* fim = nullptr;
  const double v = std::strtod(texto, &fim);
  // fim == texto catches an empty text or one with no number at all, and *fim != '\0' catches
  // trailing characters. !(v >= 0) is written this way so that NaN, for which every comparison is
  // false, is rejected along with negatives.
  if (errno != 0 || fim == texto || *fim != '\0' || !(v >= 0) || v > 86400.0 * 365) return false;
  *out = v;
  return true;
}

// Reports a command-line error on standard error with the "pdvsim: " prefix and returns the usage
// exit code, so main can end with a single return Uso(...).
int Uso(const std::string& erro) {
  std::fprintf(stderr, "pdvsim: %s (see --help)\n", erro.c_str());
  return kSaidaUso;
}

}  // namespace

// Options and script lines may come in any order. Every argument not recognised as an option
// becomes a script line, a later copy of an option overrides an earlier one, and the checks that
// combine options run only after the loop. Each option that takes a value consumes the next
// argument with ++i, so the loop's own ++i moves past it.
int main(int argc, char** argv) {
  // Output lines are read by scripts while the program runs: one write per line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Opcoes op;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Checked before argv[i + 1] is read, so an option given as the last argument reports its
    // usage error instead of reading past argv. A value that fails to parse also ends the program,
    // so the ++i taken on it never matters.
    const bool tem_valor = i + 1 < argc;
    // Scratch value for --echo-kind: the number is parsed as long and only then assigned to
    // op.tipo_eco.
    long n = 0;
    // -h is accepted as well as --help. The exit is immediate, so errors in later arguments are
    // never reported.
    if (a == "--help" || a == "-h") {
      std::fputs(kAjuda, stdout);
      return kSaidaOk;
    } else if (a == "--net") {
      // The range in the message is spelled out by hand and has to follow kPdvRedeMax if that
      // changes.
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 0, kPdvRedeMax, &op.rede))
        return Uso("--net needs 0..1679615");
    } else if (a == "--count") {
      // --count and --answers share the bound of one million, and zero is allowed for both.
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 0, 1000000, &op.contagem))
        return Uso("--count needs a number");
    } else if (a == "--answers") {
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 0, 1000000, &op.respostas))
        return Uso("--answers needs a number");
    } else if (a == "--company" || a == "--terminal" || a == "--pdv") {
      // Length is counted in bytes by strlen and is only an upper bound: shorter texts, the empty
      // one included, are stored as given. The conditional expression on the assignment picks
      // which of the three defaults receives the text. Example: --pdv 0007 has four bytes and is
      // rejected, while --pdv 7 is accepted.
      const std::size_t max = a == "--pdv" ? 3 : 8;
      if (!tem_valor || std::strlen(argv[i + 1]) > max)
        return Uso(a + " needs a text of at most " + std::to_string(max));
      (a == "--company"    ? op.padroes.empresa
       : a == "--terminal" ? op.padroes.terminal
                           : op.padroes.pdv) = argv[++i];
    } else if (a == "--seq") {
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 0, 255, &op.padroes.sequencia))
        return Uso("--seq needs 0..255");
    } else if (a == "--client-version") {
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 0, 0xFFFF, &op.padroes.versao))
        return Uso("--client-version needs 0..65535");
    } else if (a == "--time-limit") {
      // Zero is accepted here and for --timeout, since SegundosOpcao allows it.
      if (!tem_valor || !SegundosOpcao(argv[++i], &op.limite_s)) return Uso("--time-limit needs seconds");
    } else if (a == "--timeout") {
      if (!tem_valor || !SegundosOpcao(argv[++i], &op.espera_s)) return Uso("--timeout needs seconds");
    } else if (a == "--no-announce") {
      op.anuncia = false;
    } else if (a == "--legacy") {
      op.legado = true;
    } else if (a == "--module-echo") {
      op.modulo_eco = true;
    } else if (a == "--echo-text") {
      if (!tem_valor) return Uso("--echo-text needs a text");
      // Any text, the empty one included, is stored as given.
      op.texto_eco = argv[++i];
    } else if (a == "--echo-kind") {
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 0, 255, &n)) return Uso("--echo-kind needs 0..255");
      op.tipo_eco = n;
    } else if (a == "--echo-code") {
      // Exactly two bytes, checked with strlen before the value is consumed, so "0" and "000" are
      // both refused.
      if (!tem_valor || std::strlen(argv[i + 1]) != 2) return Uso("--echo-code needs two characters");
      op.codigo_eco = argv[++i];
    } else if (a == "--services") {
      op.servicos = true;
    } else if (a == "--audit") {
      op.audit = true;
    } else if (a == "--full-audit") {
      op.audit_completo = true;
    } else if (a == "--load") {
      op.carga = true;
    } else if (a == "--terminals") {
      // At most 9999999, so the terminal numbers fit the seven digits after the T of the load
      // run's terminal codes.
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 1, 9999999, &op.terminais))
        return Uso("--terminals needs 1..9999999");
    } else if (a == "--cycles") {
      // The lower bound of 1 lets the --load check below read ciclos == 0 as --cycles not given.
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 1, 1000000000, &op.ciclos))
        return Uso("--cycles needs a number above 0");
    } else if (a == "--duration") {
      if (!tem_valor || !SegundosOpcao(argv[++i], &op.duracao_s)) return Uso("--duration needs seconds");
    } else if (a == "--answer-timeout") {
      // SegundosOpcao accepts zero, so the extra test refuses it. The || chain evaluates that test
      // only after a successful parse has stored the value. --rate is checked the same way.
      if (!tem_valor || !SegundosOpcao(argv[++i], &op.espera_resposta_s) || op.espera_resposta_s <= 0)
        return Uso("--answer-timeout needs seconds above 0");
    } else if (a == "--warmup") {
      if (!tem_valor || !SegundosOpcao(argv[++i], &op.aquecimento_s)) return Uso("--warmup needs seconds");
    } else if (a == "--rate") {
      if (!tem_valor || !SegundosOpcao(argv[++i], &op.taxa) || op.taxa <= 0)
        return Uso("--rate needs cycles a second above 0");
    } else if (a == "--outcomes") {
      if (!tem_valor) return Uso("--outcomes needs a file");
      op.desfechos = argv[++i];
    } else if (a == "--amount") {
      if (!tem_valor || !NumeroDecimalOuHexa(argv[++i], 1, 999999999, &op.valor))
        return Uso("--amount needs cents above 0");
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return Uso("unknown option " + a);
    } else {
      // Script lines are kept in command-line order.
      op.linhas.push_back(a);
    }
  }
  // These checks sit after the loop so they hold whatever order the options came in.
  if (op.modulo_eco && !op.linhas.empty()) return Uso("--module-echo takes no script");
  if (op.carga) {
    if (op.modulo_eco || !op.linhas.empty()) return Uso("--load takes no script and no --module-echo");
    // ciclos can be 0 only when --cycles was not given, since its parse requires at least 1.
    // duracao_s can be below zero only when --duration was not given, since SegundosOpcao never
    // stores a negative value. Both unset is a usage error; either one alone is enough.
    if (op.ciclos == 0 && op.duracao_s < 0) return Uso("--load needs --cycles or --duration");
    // The load run's own return value becomes the exit code, so its codes reach the shell
    // unchanged.
    return ExecutaCarga(op);
  }
  return op.modulo_eco ? ExecutaModuloEco(op) : ExecutaNucleo(op);
}
