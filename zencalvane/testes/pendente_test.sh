#!/bin/sh
# Transactions in flight: a purchase the host leaves unanswered stays pending (state 1) and its terminal
# waits; a second module started on the same root changes nothing and leaves with code 10; the late answer
# reaches the first module and its terminal; the same answer again is ignored; a module killed with a
# purchase in flight is restarted and closes that record (state 6, response "00").
# Usage: pendente_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
. "$(dirname "$0")/e2e_lib.sh"

hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# responde_como_host NSU VALOR: an approved "0210" for NSU written to the module's driver receive queue,
# as the driver would deliver it.
responde_como_host() {
  msg=$(printf '%s\n' MTI=0210 F003=003660 "F004=$2" F007=1213101010 "F011=$1" F012=101010 F013=1213 F039=00 \
    F041=T0000001 F042=123456789012345 F062=FRECIBO@ATRASADO F127=000777 | "$ZENTUCTL" iso encode)
  "$ZENTUCTL" queue send Zentu/Drivers/RX-1x --hex "00$(hexof "00$1")$(hexof "$msg")" >/dev/null ||
    fail "could not write to the driver receive queue"
}

# Four "0800"s for the load, then the purchases: the 5th and 6th messages hostsim would answer.
inicia_host host --per-answer 2 --no-answer nth=5 --no-answer nth=6
inicia_modulo modulo
pdv abre "open" "wait-answer 1"
espera "$WORK/host.out" "LOAD records=7-8 of 8 last"

# ---- A purchase without an answer: pending, its terminal waiting --------------------------------------
pdv_fundo compra "credit track=$CARTAO amount=1000 pin=$SENHA $ECO" "wait-answer 1"
COMPRA_PID=$PDV_PID
espera "$WORK/host.out" "NOANSWER"
NSU=$(sed -n 's/^NOANSWER nsu=\([0-9]*\).*/\1/p' "$WORK/host.out" | head -n 1)
[ -n "$NSU" ] || fail "no NSU in hostsim's NOANSWER line"
registro "$NSU" | grep -q "state=01 type='0'" || fail "unanswered purchase not in state 1: $(registro "$NSU")"

# ---- A second module on the same root ---------------------------------------------------------------------
rc=0
timeout 10 "$MODULO" >"$WORK/segundo.out" 2>"$WORK/segundo.err" || rc=$?
[ "$rc" = 10 ] || fail "a second module exited $rc, not 10"
grep -q "already runs on $ZENTU_ROOT" "$WORK/segundo.err" || fail "the second module did not say why"
kill -0 "$MODULO_PID" 2>/dev/null || fail "the first module is gone"
registro "$NSU" | grep -q "state=01" || fail "the second module touched the pending record"

# ---- The late answer reaches the first module and the waiting terminal ----------------------------------
responde_como_host "$NSU" 000000001000
rc=0
wait "$COMPRA_PID" || rc=$?
[ "$rc" = 0 ] || fail "the waiting terminal got no answer (pdvsim exited $rc)"
grep -q "answer code=0 func=48" "$WORK/compra.out" || fail "late answer not delivered"
grep -q "^print ATRASADO" "$WORK/compra.out" || fail "late answer's receipt"
registro "$NSU" | grep -q "state=02 .*response=00" || fail "answered purchase not in state 2: $(registro "$NSU")"

# ---- The same answer again: no pending entry, dropped; nothing reaches the terminal ----------------------
pdv_fundo escuta --answers 1 --time-limit 3
ESCUTA_PID=$PDV_PID
sleep 0.5
responde_como_host "$NSU" 000000001000
rc=0
wait "$ESCUTA_PID" || rc=$?
[ "$rc" = 3 ] || fail "a duplicate answer reached the terminal (pdvsim exited $rc)"
registro "$NSU" | grep -q "state=02" || fail "the duplicate changed the record"

# ---- Killed with a purchase in flight: the next start closes it -------------------------------------------
pdv_fundo compra2 "credit track=$CARTAO amount=2000 pin=$SENHA $ECO" "wait-answer 1"
espera "$WORK/host.out" "NOANSWER nsu="
i=0
while [ "$(conta "$WORK/host.out" "NOANSWER nsu=")" -lt 2 ]; do
  i=$((i + 1))
  [ $i -le 200 ] || fail "the second purchase never reached the host"
  sleep 0.1
done
NSU2=$(sed -n 's/^NOANSWER nsu=\([0-9]*\).*/\1/p' "$WORK/host.out" | sed -n 2p)
registro "$NSU2" | grep -q "state=01" || fail "second purchase not in state 1: $(registro "$NSU2")"
kill -9 "$MODULO_PID"
wait "$MODULO_PID" 2>/dev/null || true
inicia_modulo modulo2
espera "$WORK/modulo2.err" "ativado corretamente"
registro "$NSU2" | grep -q "state=06 .*response=00" || fail "restart did not close the record: $(registro "$NSU2")"
registro "$NSU" | grep -q "state=02" || fail "restart touched an answered record"
kill -TERM "$MODULO_PID"
echo "ok"
