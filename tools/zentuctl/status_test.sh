#!/bin/sh
# zentuctl status on a sample installation of its own: without a module (stale lock file, queues with and
# without a reader); with the real module between hostsim and pdvsim (its pid, its queues, the purchase the
# host leaves unanswered named in state 1, the table file intact after the opening's load, the EMV stamps);
# after the module stopped, a table file edited by hand and a day file whose header is damaged, each
# reported with its warning on standard error. Every status run on the stopped installation leaves every
# file below the root as it was (contents, sizes, times, modes).
# Usage: status_test.sh PATH-TO-ZENTUCTL TOOLS-DIR (the module is TOOLS-DIR/../zencalvane/zencalvane)
set -u

ZENTUCTL=${1:?usage: status_test.sh ZENTUCTL TOOLS-DIR}
FERRAMENTAS=${2:?usage: status_test.sh ZENTUCTL TOOLS-DIR}
case $ZENTUCTL in /*) ;; *) ZENTUCTL=$(pwd)/$ZENTUCTL ;; esac
case $FERRAMENTAS in /*) ;; *) FERRAMENTAS=$(pwd)/$FERRAMENTAS ;; esac
MODULO=$FERRAMENTAS/../zencalvane/zencalvane
HOSTSIM=$FERRAMENTAS/hostsim
PDVSIM=$FERRAMENTAS/pdvsim
FONTES=$(cd "$(dirname "$0")/.." && pwd)
TABELAS=$FONTES/hostsim/fixtures/tabelas_3aid.txt
for b in "$MODULO" "$HOSTSIM" "$PDVSIM"; do
  [ -x "$b" ] || { echo "FAIL: $b not built" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentuctl-status.XXXXXX") || exit 1
PIDS=""
cleanup() {
  for p in $PIDS; do kill -9 "$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
ZENTU_ROOT="$WORK/root"
export ZENTU_ROOT
unset ZENTRACE || true
. "$(dirname "$0")/testlib.sh"
. "$FONTES/instalacao.sh"
cria_instalacao "$ZENTU_ROOT"

# espera FILE TEXT: until FILE holds TEXT (30 s at most).
espera() {
  i=0
  while ! grep -qF -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 300 ] || { fail "no '$2' in $1: $(tail -n 20 "$1" 2>/dev/null)"; return 1; }
    sleep 0.1
  done
}

# status [ARGS]: runs zentuctl status; standard output in $WORK/st.out, standard error in $WORK/st.err.
status() {
  timeout 30 "$ZENTUCTL" status "$@" >"$WORK/st.out" 2>"$WORK/st.err"
  rc=$?
  [ "$rc" = 0 ] || fail "status $*: exit $rc: $(cat "$WORK/st.err")"
}
# has LINE...: each LINE is a whole line of the last status output.
has() {
  for l in "$@"; do
    grep -qxF -- "$l" "$WORK/st.out" || fail "status printed no line '$l'; it printed:
$(cat "$WORK/st.out")"
  done
}
# lacks TEXT: no line of the last status output holds TEXT.
lacks() {
  grep -qF -- "$1" "$WORK/st.out" && fail "status printed '$1': $(grep -F -- "$1" "$WORK/st.out")"
}
# err_is TEXT: the last status wrote exactly TEXT (possibly empty) to standard error.
err_is() {
  [ "$(cat "$WORK/st.err")" = "$1" ] || fail "status stderr '$(cat "$WORK/st.err")', wanted '$1'"
}
# estado: every entry below the root with its kind, size, mode, modification time and, for files, a
# digest; status must leave it unchanged.
estado() {
  (cd "$ZENTU_ROOT" && find . -printf '%p %y %s %m %T@\n' | sort &&
    find . -type f -exec sha256sum {} + | sort -k 2)
}
# sem_mudanca ARGS...: status ARGS leaves the installation as it found it.
sem_mudanca() {
  estado >"$WORK/antes"
  status "$@"
  estado >"$WORK/depois"
  cmp -s "$WORK/antes" "$WORK/depois" || {
    diff "$WORK/antes" "$WORK/depois" >&2
    fail "status $* changed the installation"
  }
}

# ---- No module ------------------------------------------------------------------------------------------
sem_mudanca
MMDD=$(sed -n 's/^log \([0-9]\{4\}\): .*/\1/p' "$WORK/st.out")
[ -n "$MMDD" ] || fail "no log line: $(cat "$WORK/st.out")"
has "root: $ZENTU_ROOT" "module: no module" "queues: none" "log $MMDD: no records" \
  "table 00000001: no table file" "emv 00000001: no EMV files"
err_is ""
[ -e "$ZENTU_ROOT/run/zencalvane.lock" ] && fail "status created the lock file"
# A lock file that a module left behind, nobody holding its lock: still no module.
printf '4242\n' >"$ZENTU_ROOT/run/zencalvane.lock"
sem_mudanca
has "module: no module"
# A company named on the command line is the only one looked at.
status --company 00000009
has "table 00000009: no table file"
lacks "table 00000001"

# Bad options: one line on standard error, nothing on standard output.
for args in "--bogus" "--company" "--company ../x" "--company 123456789" "--company 00000001 --company 2" "x"; do
  # shellcheck disable=SC2086 # each case is a list of words
  expect 1 "" status $args
done

# Queues: a reader that answers, then the same socket file left behind by a reader killed with -9.
"$ZENTUCTL" queue recv Zentu/queues/teste.1x --count 1 >/dev/null 2>&1 &
LEITOR=$!
PIDS="$PIDS $LEITOR"
"$ZENTUCTL" queue recv Zentu/queues/tubo.1x --flags 0 --count 1 >/dev/null 2>&1 &
TUBO=$!
PIDS="$PIDS $TUBO"
i=0
until [ -S "$ZENTU_ROOT/run/mailslot/Zentu/queues/teste.1x" ] &&
  [ -S "$ZENTU_ROOT/run/pipe/velmoratechnics:Zentu:queues:tubo.1x" ]; do
  i=$((i + 1))
  [ $i -le 300 ] || break
  sleep 0.1
done
status
has "queue: mailslot Zentu/queues/teste.1x: reader answers" \
  "queue: pipe velmoratechnics:Zentu:queues:tubo.1x: reader answers"
lacks "queues: none"
kill -9 "$LEITOR" "$TUBO"
wait "$LEITOR" "$TUBO" 2>/dev/null
status
has "queue: mailslot Zentu/queues/teste.1x: no reader" "queue: pipe velmoratechnics:Zentu:queues:tubo.1x: no reader"
rm -f "$ZENTU_ROOT/run/mailslot/Zentu/queues/teste.1x" "$ZENTU_ROOT/run/pipe/velmoratechnics:Zentu:queues:tubo.1x"

# ---- The module at work ---------------------------------------------------------------------------------
# The opening's load takes four answers; the purchase after it is the 5th message, left unanswered.
"$HOSTSIM" --responder calvane --tables "$TABELAS" --per-answer 2 --no-answer nth=5 --time-limit 120 \
  --timeout 30 >"$WORK/host.out" 2>&1 &
PIDS="$PIDS $!"
"$MODULO" >"$WORK/modulo.out" 2>"$WORK/modulo.err" &
MODULO_PID=$!
PIDS="$PIDS $MODULO_PID"
timeout 60 "$PDVSIM" --time-limit 30 --timeout 20 "open" "wait-answer 1" >"$WORK/abre.out" 2>&1 ||
  fail "the opening got no answer: $(tail -n 20 "$WORK/abre.out")"
espera "$WORK/host.out" "LOAD records=7-8 of 8 last"
"$PDVSIM" --time-limit 60 --timeout 20 "credit track=;4111111111111111=3012201? amount=1000 pin=0123456789ABCDEF ECHO:MIG3DH00000" \
  "wait-answer 1" >"$WORK/compra.out" 2>&1 &
PIDS="$PIDS $!"
espera "$WORK/host.out" "NOANSWER nsu="
NSU=$(sed -n 's/^NOANSWER nsu=\([0-9]*\).*/\1/p' "$WORK/host.out" | head -n 1)
[ -n "$NSU" ] || fail "no NSU in hostsim's NOANSWER line"

TAB=$ZENTU_ROOT/config/calvane/00000001/calvane.ini
EMV=$ZENTU_ROOT/config/empresas/00000001/tab_0069.emv
DATA=$("$ZENTUCTL" ini get "$TAB" Geral DataUltimaInicializacao)
HORA=$(printf '%06d' "$("$ZENTUCTL" ini get "$TAB" Geral HorarioUltimaInicializacao)")
CARIMBO=$("$ZENTUCTL" ini get "$EMV" Geral VersaoTabela)
HASH=$("$ZENTUCTL" ini get "$EMV" Hash 0069)
{ [ ${#CARIMBO} = 10 ] && [ ${#HASH} = 64 ]; } || fail "EMV file stamp '$CARIMBO' hash '$HASH'"

status
has "module: pid $MODULO_PID" \
  "queue: mailslot Zentu/queues/pdvwr.1x: reader answers" \
  "queue: mailslot Zentu/Drivers/RX-1x: reader answers" \
  "queue: mailslot Zentu/Drivers/TX-1x: reader answers" \
  "log $MMDD: state 01 (sent, no answer): 1" \
  "pending: nsu $NSU company 00000001 type '0'" \
  "table 00000001: version 007, loaded $DATA $HORA, control hash holds" \
  "emv 00000001: tab_0069.emv $CARIMBO, geral.emv $CARIMBO: stamps agree" \
  "emv 00000001: Hash 0069=$HASH"
lacks "geral.emv Hash"
err_is ""
# The card number of the pending purchase is nowhere in what status shows.
grep -q 411111 "$WORK/st.out" "$WORK/st.err" && fail "status showed the card number"
# Status touched nothing the module relies on: the module still answers and the record is still pending.
kill -0 "$MODULO_PID" 2>/dev/null || fail "the module is gone"
"$ZENTUCTL" log scan --company 00000001 | grep -q "^$NSU state=01 " || fail "the pending record changed"

# ---- The module stopped ---------------------------------------------------------------------------------
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || fail "the module did not stop with code 0"
for p in $PIDS; do kill -9 "$p" 2>/dev/null; done
wait 2>/dev/null
PIDS=""
sem_mudanca
has "module: no module" "pending: nsu $NSU company 00000001 type '0'" \
  "table 00000001: version 007, loaded $DATA $HORA, control hash holds"
err_is ""

# A table file edited by hand: reported, warned about, and left where it is (the module moves it to the
# backups at the company's next opening, not status).
"$ZENTUCTL" ini set "$TAB" DadosDoEstabelecimento AID_002 X || fail "could not edit the table file"
sem_mudanca
has "table 00000001: version 007, loaded $DATA $HORA, control hash does NOT hold"
err_is "zentuctl: warning: zencalvane: Hash da Tabela nao confere!"
[ -e "$TAB" ] || fail "the edited table file is gone"
[ -z "$(find "$ZENTU_ROOT/config" -iname 'calvane.0*')" ] || fail "status made a backup of the table file"
status --company 00000001
has "table 00000001: version 007, loaded $DATA $HORA, control hash does NOT hold"

# A day file whose header digest is damaged: the records are still counted, the header is left as it is.
LOGFILE=$ZENTU_ROOT/log/LOG_$MMDD.dat
[ -f "$LOGFILE" ] || fail "no day file $LOGFILE"
printf 'X' | dd of="$LOGFILE" bs=1 seek=100 conv=notrunc 2>/dev/null
"$ZENTUCTL" log dump "$LOGFILE" | head -n 1 | grep -q ' digest damaged$' || fail "the header was not damaged"
sem_mudanca --company 00000001
has "pending: nsu $NSU company 00000001 type '0'"
# The log names its files by their installation path, "/zentu/./log/...".
grep -qxF "zentuctl: warning: NBIBLLOG: Arquivo '/zentu/./log/LOG_$MMDD.dat' com cabecalho corrompido" "$WORK/st.err" ||
  fail "no warning of the damaged header: $(cat "$WORK/st.err")"
[ "$(wc -l <"$WORK/st.err")" = 2 ] || fail "status warned $(wc -l <"$WORK/st.err") times: $(cat "$WORK/st.err")"

[ "$FAILED" = 0 ] && echo "status_test: ok"
exit "$FAILED"
