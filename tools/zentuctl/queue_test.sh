#!/bin/sh
# zentuctl queue: a reader running in the background and writers sent against it, over a mailslot in
# control mode and over a pipe; control messages, a buffer too small, no reader, bad arguments.
# Every command runs under a time limit, so a hang fails the test instead of stalling it.
# Usage: queue_test.sh PATH-TO-ZENTUCTL TOOLS-DIR
set -u

ZENTUCTL=${1:?usage: queue_test.sh ZENTUCTL TOOLS-DIR}
case $ZENTUCTL in /*) ;; *) ZENTUCTL=$(pwd)/$ZENTUCTL ;; esac
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentuctl-queue.XXXXXX") || exit 1
RECV_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill "$RECV_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
ZENTU_ROOT="$WORK/root"
export ZENTU_ROOT
mkdir -p "$ZENTU_ROOT"
LIMIT=20
EXPECT_LIMIT=$LIMIT
. "$(dirname "$0")/testlib.sh"

# expect_queue STATUS EXPECTED-STDOUT ARGS...: expect for one zentuctl queue command.
expect_queue() {
  want_status=$1
  want_out=$2
  shift 2
  expect "$want_status" "$want_out" queue "$@"
}

# start_recv SOCKET-FILE ARGS...: runs queue recv in the background and waits for its socket file.
start_recv() {
  sock=$1
  shift
  timeout "$LIMIT" "$ZENTUCTL" queue recv "$@" >"$WORK/recv.out" 2>"$WORK/recv.err" &
  RECV_PID=$!
  tries=0
  while [ ! -S "$sock" ] && [ $tries -lt 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  [ -S "$sock" ] || fail "recv $*: no socket file $sock"
}

# finish_recv EXPECTED-OUTPUT: waits for the background reader and checks its lines.
finish_recv() {
  wait "$RECV_PID"
  status=$?
  RECV_PID=
  [ "$status" = 0 ] || fail "recv exited $status: $(cat "$WORK/recv.err")"
  printf '%s\n' "$1" >"$WORK/recv.want"
  cmp -s "$WORK/recv.out" "$WORK/recv.want" || {
    diff "$WORK/recv.want" "$WORK/recv.out" >&2
    fail "recv lines differ"
  }
}

# ---- Mailslot in control mode (flags 65, the default) ----------------------------------------------------
NAME=Zentu/queues/pdvwr.1x
SOCK="$ZENTU_ROOT/run/mailslot/Zentu/queues/pdvwr.1x"
printf '\000\001ABC\377' >"$WORK/msg.bin"

start_recv "$SOCK" "$NAME" --count 5
# The reader follows the sends as they come: its first line is there before the next send.
expect_queue 0 "ok" send "$NAME" --hex 414243
tries=0
while [ ! -s "$WORK/recv.out" ] && [ $tries -lt 200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
[ "$(cat "$WORK/recv.out")" = "ok 3 414243" ] || fail "first line not flushed: '$(cat "$WORK/recv.out")'"
expect_queue 0 "ok" send "$NAME" --file "$WORK/msg.bin"
expect_queue 0 "ok" send "$NAME" --control 8192
expect_queue 0 "ok" send "$NAME" --control 4096
expect_queue 0 "ok" send "$NAME" --flags 0x41 --hex 00ff
# A leading zero is decimal, not octal: 065 is the reader's 65.
expect_queue 0 "ok" send "$NAME" --flags 065 --hex ""
finish_recv "ok 3 414243
ok 6 0001414243FF
status 305 KR_NEGREQUEST
ok 2 00FF
ok 0"
[ ! -e "$SOCK" ] || fail "recv left its socket file behind"
# Numbers are decimal or 0x hexadecimal, nothing else.
for bad in +65 " 65" 0x -1 0x+1 65x; do
  expect_queue 1 "" send "$NAME" --flags "$bad" --hex 00
done

# ---- Named pipe: a buffer too small, then the next message --------------------------------------------
PIPE_SOCK="$ZENTU_ROOT/run/pipe/velmoratechnics:Zentu:queues:pdvwr.1x"
start_recv "$PIPE_SOCK" "$NAME" --flags 0 --count 2 --size 4
expect_queue 0 "ok" send "$NAME" --flags 0 --hex 0102030405
expect_queue 0 "ok" send "$NAME" --flags 0 --hex 01020304
finish_recv "status 90 KR_EMSGSIZE
ok 4 01020304"

# ---- Failures ------------------------------------------------------------------------------------------
# Nobody reads: the writer cannot open.
expect_queue 1 "status 2 KR_ENOENT" send "$NAME" --hex 41
# A pipe carries no control messages; a live reader cannot be created twice.
start_recv "$PIPE_SOCK" "$NAME" --flags 0 --count 1
expect_queue 1 "status 38 KR_ENOSYS" send "$NAME" --flags 0 --control 4096
expect_queue 1 "" recv "$NAME" --flags 0
expect_queue 0 "ok" send "$NAME" --flags 0 --hex 7A
finish_recv "ok 1 7A"

# Bad arguments: one line on stderr, nothing sent.
expect_queue 1 "" send "$NAME"
expect_queue 1 "" send "$NAME" --hex 4G
expect_queue 1 "" send "$NAME" --hex 414
expect_queue 1 "" send "$NAME" --hex 41 --control 4096
expect_queue 1 "" send "$NAME" --file "$WORK/missing"
expect_queue 1 "" send "$NAME" --control
expect_queue 1 "" send "$NAME" --bogus 1
expect_queue 1 "" recv "$NAME" --count x
expect_queue 1 "" recv "$NAME" --size -1
expect_queue 1 "" recv
expect_queue 1 "status 22 KR_EINVAL" send 'Zentu/queues/a|b' --hex 41
expect_queue 1 "" frobnicate "$NAME"

[ "$FAILED" = 0 ] && echo "queue_test: ok"
exit "$FAILED"
