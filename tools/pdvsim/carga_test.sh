#!/bin/sh
# pdvsim --load against the real module and hostsim: four terminals share the answer queue for 40
# purchase cycles, every one approved and confirmed (40 records in state 4, a "0202" from each terminal);
# then a host that answers later than the terminals wait, whose purchases end as "no answer".
# $1: the pdvsim binary; $2: the build's tools folder (the module is $2/../zencalvane/zencalvane).
MODULO=$2/../zencalvane/zencalvane
FERRAMENTAS=$2
. "$(dirname "$0")/../../zencalvane/testes/e2e_lib.sh"
PDVSIM=$1

inicia_host host
inicia_modulo modulo

RC=0
"$PDVSIM" --load --terminals 4 --cycles 40 --timeout 20 >"$WORK/carga.out" 2>"$WORK/carga.err" || RC=$?
[ "$RC" = 0 ] || fail "pdvsim --load exited $RC"
grep -Eq '^load terminals=4 cycles=40 seconds=[0-9.]+ cycles_per_s=[0-9.]+ confirmations=40$' "$WORK/carga.out" ||
  fail "summary: not 40 cycles confirmed"
grep -qx 'approved count=40' "$WORK/carga.out" || fail "not every purchase approved"
grep -Eq '^(outcome|late|unrouted) ' "$WORK/carga.out" && fail "outcomes other than approvals"
grep -Eq '^latency_ms answers=40 p50=[0-9]+\.[0-9]+ p95=[0-9]+\.[0-9]+ p99=[0-9]+\.[0-9]+ max=[0-9]+\.[0-9]+$' \
  "$WORK/carga.out" || fail "no latency line"

# The confirmations are not answered: wait for the last one to reach the log and the host.
i=0
while [ "$("$ZENTUCTL" log scan --company 00000001 | grep -c "state=04 type='0'")" != 40 ]; do
  i=$((i + 1))
  [ $i -le 200 ] || fail "the log holds $("$ZENTUCTL" log scan --company 00000001 | grep -c "state=04 type='0'") purchases in state 4, not 40"
  sleep 0.1
done
[ "$("$ZENTUCTL" log scan --company 00000001 | grep -c "type='0'")" = 40 ] || fail "purchases other than the 40"
i=0
while [ "$(conta "$WORK/host.out" "msg=0202")" != 40 ]; do
  i=$((i + 1))
  [ $i -le 200 ] || fail "$(conta "$WORK/host.out" "msg=0202") confirmations reached the host, not 40"
  sleep 0.1
done
for t in T0000001 T0000002 T0000003 T0000004; do
  awk '/^RX .*msg=0202/ { m = 1; next } /^(RX|TX) / { m = 0 } m' "$WORK/host.out" | grep -qx "  F041=$t" ||
    fail "no confirmation from terminal $t"
done

# A host slower than the terminals' patience: each purchase ends as "no answer", none approved.
kill -TERM "$HOST_PID"
wait "$HOST_PID" || true
inicia_host lento --delay 3000 --quiet
espera "$WORK/lento.out" READY
RC=0
"$PDVSIM" --load --terminals 2 --cycles 2 --answer-timeout 1 --timeout 20 >"$WORK/lenta.out" 2>"$WORK/lenta.err" ||
  RC=$?
[ "$RC" = 0 ] || fail "pdvsim --load exited $RC with a slow host"
grep -qx 'outcome count=2 no-answer' "$WORK/lenta.out" || fail "the unanswered purchases were not counted"
grep -qx 'approved count=0' "$WORK/lenta.out" || fail "a purchase approved before the host answered"
grep -Eq '^latency_ms answers=0 ' "$WORK/lenta.out" || fail "latency of answers that never came"
echo "ok"
