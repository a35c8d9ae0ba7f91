#!/bin/sh
# hostsim against the module's side of the driver queues played by zentuctl: usage errors, a missing
# module, the echo with scrambling byte for byte, the time limit and SIGTERM.
# Usage: hostsim_test.sh PATH-TO-HOSTSIM TOOLS-FOLDER
set -eu

HOSTSIM=$1
ZENTUCTL=$2/zentuctl
[ -x "$ZENTUCTL" ] || { echo "FAIL: zentuctl not built in $2" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/hostsim-test-XXXXXX")
PIDS=""
cleanup() {
  # TERM, which timeout(1) passes on to the zentuctl it watches and hostsim answers with a clean exit.
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
ZENTU_ROOT="$WORK/root"
export ZENTU_ROOT
SOCKETS="$ZENTU_ROOT/run/mailslot/Zentu/Drivers"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for FILE TEXT: until FILE holds TEXT, 20 s at most.
wait_for() {
  i=0
  while ! grep -qF -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || { cat "$1" >&2 || true; fail "no '$2' in $1"; }
    sleep 0.1
  done
}

# wait_exit PID: its exit status in RC. Every process waited for has a bound of its own (hostsim's
# --time-limit, timeout(1) around zentuctl), so this never hangs.
wait_exit() {
  RC=0
  wait "$1" || RC=$?
}

# ---- Usage ----------------------------------------------------------------------------------------------
"$HOSTSIM" --help >"$WORK/help" || fail "--help exited $?"
for opt in --network --responder --scramble --count --time-limit --timeout --root "READY network=" \
  "ANNOUNCE 4096" "RX class=" "TX class=" "SHORT len=" "END handled="; do
  grep -qF -- "$opt" "$WORK/help" || fail "--help does not document $opt"
done
for args in "--bogus" "--count" "--count x" "--count -1" "--network 65536" "--responder nobody" "--root relative"; do
  rc=0
  # shellcheck disable=SC2086
  "$HOSTSIM" $args >/dev/null 2>"$WORK/err" || rc=$?
  [ $rc -eq 2 ] || fail "hostsim $args exited $rc, not 2"
  grep -q "hostsim:" "$WORK/err" || fail "hostsim $args says nothing on standard error"
done

# ---- No module: gives up after --timeout, names the queue, leaves no socket behind -----------------------
rc=0
timeout 20 "$HOSTSIM" --network 70 --timeout 1 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ $rc -eq 1 ] || fail "without a module hostsim exited $rc, not 1"
grep -qF "Zentu/Drivers/RX-1y" "$WORK/err" || fail "the missing queue is not named: $(cat "$WORK/err")"
[ ! -e "$SOCKETS/TX-1y" ] || fail "TX-1y left behind"

# ---- Echo with scrambling, against zentuctl as the module -----------------------------------------------
timeout 30 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 3 >"$WORK/modulo" 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --responder echo --scramble --count 2 --time-limit 30 >"$WORK/hostsim" 2>"$WORK/hostsim.err" &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/hostsim" "READY network=69 tx=Zentu/Drivers/TX-1x rx=Zentu/Drivers/RX-1x"
"$ZENTUCTL" queue send Zentu/Drivers/TX-1x --control 4096 >/dev/null
# class 0, key "00000042", "0200ABC"
"$ZENTUCTL" queue send Zentu/Drivers/TX-1x --hex 00303030303030343230323030414243 >/dev/null
# too short for an envelope
"$ZENTUCTL" queue send Zentu/Drivers/TX-1x --hex 0130 >/dev/null
wait_exit $HS
[ $RC -eq 0 ] || fail "hostsim exited $RC after --count 2: $(cat "$WORK/hostsim.err")"
wait_exit $RECV
[ $RC -eq 0 ] || fail "zentuctl recv exited $RC: $(cat "$WORK/modulo")"
cat >"$WORK/hostsim.expected" <<'EOF'
TX class=127 scrambled=0 key=00000000 len=0 msg=
READY network=69 tx=Zentu/Drivers/TX-1x rx=Zentu/Drivers/RX-1x
ANNOUNCE 4096
RX class=0 scrambled=0 key=00000042 len=7 msg=0200ABC
  error TAMANHO ERRADO
TX class=0 scrambled=1 key=00000042 len=7 msg=0200ABC
  error TAMANHO ERRADO
SHORT len=2
END handled=2
EOF
cmp -s "$WORK/hostsim.expected" "$WORK/hostsim" || { diff "$WORK/hostsim.expected" "$WORK/hostsim" >&2 || true; fail "hostsim lines differ"; }
# The announcement, the switch (class 127, key of zeros) and the echo: class 0x80, the key, and "0200ABC"
# scrambled (chain, then the shuffle by the middle byte).
cat >"$WORK/modulo.expected" <<'EOF'
status 305 KR_NEGREQUEST
ok 9 7F3030303030303030
ok 16 8030303030303034322EBC231E83301E
EOF
cmp -s "$WORK/modulo.expected" "$WORK/modulo" || { diff "$WORK/modulo.expected" "$WORK/modulo" >&2 || true; fail "the module side got other bytes"; }
[ ! -e "$SOCKETS/TX-1x" ] || fail "TX-1x left behind after a normal end"

# ---- Time limit and SIGTERM -----------------------------------------------------------------------------
timeout 60 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 1000 >/dev/null 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --count 3 --time-limit 1 >"$WORK/limite" 2>&1 &
HS=$!
PIDS="$PIDS $HS"
wait_exit $HS
[ $RC -eq 3 ] || fail "the time limit before --count exited $RC, not 3"
grep -qx "END handled=0" "$WORK/limite" || fail "no END line at the time limit"

"$HOSTSIM" --time-limit 30 >"$WORK/sinal" 2>&1 &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/sinal" "READY"
kill -TERM $HS
wait_exit $HS
[ $RC -eq 0 ] || fail "SIGTERM gave exit $RC, not a clean 0"
grep -qx "END handled=0" "$WORK/sinal" || fail "no END line after SIGTERM"
[ ! -e "$SOCKETS/TX-1x" ] || fail "TX-1x left behind after SIGTERM"
kill $RECV 2>/dev/null || true

echo "hostsim_test: ok"
