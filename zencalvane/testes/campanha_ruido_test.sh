#!/bin/sh
# Bad-input campaign: while a terminal runs purchases and confirmations, ruido sends the live module random
# and mutated PDV requests (every kind, cut and overlong bodies, damaged service fields) and random and
# mutated host messages on its driver receive queue. The module never ends, every valid purchase
# completes, and nothing of the garbage lands in the log. CAMPANHA=longa runs the long form.
# Usage: campanha_ruido_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
. "$(dirname "$0")/e2e_lib.sh"
RUIDO=$FERRAMENTAS/ruido
[ -x "$RUIDO" ] || fail "$RUIDO not built"
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_1aid.txt
# The garbage is spread over the run (one message every 10 ms), and the terminals go on for a while after
# it: whatever the module does with the last of it, valid purchases must still complete.
if [ "${CAMPANHA:-}" = longa ]; then
  RUIDOS=20000
else
  RUIDOS=400
fi
DURACAO=$((RUIDOS / 100 + 3))

inicia_host host
inicia_modulo modulo
pdv abre "open term=T0000009" "wait-answer 1"
espera "$WORK/host.out" "LOAD records="

# The valid traffic: two terminals, purchase, answer, confirmation, over and over; answers to the garbage
# reach the same answer queue and are left aside as belonging to no terminal of the load.
"$PDVSIM" --load --terminals 2 --duration "$DURACAO" --rate 20 --answer-timeout 20 --timeout 20 \
  >"$WORK/compras.out" 2>"$WORK/compras.err" &
COMPRAS_PID=$!
PIDS="$PIDS $COMPRAS_PID"

"$RUIDO" --count "$RUIDOS" --interval-ms 10 --seed "${SEMENTE:-7}" >"$WORK/ruido.out" 2>"$WORK/ruido.err" ||
  fail "ruido exited $?"
rc=0
wait "$COMPRAS_PID" || rc=$?
[ "$rc" = 0 ] || fail "the terminal's purchases did not all complete (pdvsim exited $rc)"
kill -0 "$MODULO_PID" 2>/dev/null || fail "the module ended under bad input"

COMPRAS=$(sed -n 's/^load terminals=2 cycles=\([0-9]*\) .*/\1/p' "$WORK/compras.out")
feitas=$(sed -n 's/^approved count=//p' "$WORK/compras.out")
[ -n "$COMPRAS" ] && [ "$COMPRAS" -gt 0 ] || fail "no purchases ran: $(cat "$WORK/compras.out")"
[ "$feitas" = "$COMPRAS" ] || fail "${feitas:-0} of $COMPRAS purchases approved: $(cat "$WORK/compras.out")"
# The log: the opening and the purchases, each purchase confirmed; nothing else.
espera_confirmadas() {
  n=0
  while [ "$("$ZENTUCTL" log scan --company 00000001 | grep -c "state=04 type='0'")" != "$COMPRAS" ]; do
    n=$((n + 1))
    [ $n -le 100 ] || fail "not every purchase confirmed"
    sleep 0.1
  done
}
espera_confirmadas
"$ZENTUCTL" log scan --company 00000001 >"$WORK/log"
[ "$(grep -c "type='0'" "$WORK/log")" = "$COMPRAS" ] || fail "the log does not hold exactly the $COMPRAS purchases"
! grep -v "type='0'\|type=1 \|type=12 " "$WORK/log" || fail "garbage in the log"
[ -z "$("$ZENTUCTL" log scan --company 99999999 2>/dev/null)" ] || fail "garbage logged for an unknown company"
kill -0 "$MODULO_PID" 2>/dev/null || fail "the module ended under bad input"
kill -TERM "$MODULO_PID"
echo "bad messages sent: $(cat "$WORK/ruido.out"); purchases completed: $feitas"
echo "ok"
