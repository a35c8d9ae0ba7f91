#!/bin/sh
# A chip purchase the host never answers: the time-out answer ("Servico indisp.", 131, "S0") carries the
# chip answer field with response code "00" for the card's AID, the record ends in state 5 and the host
# gets the advice.
# Usage: timeout_chip_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=2
. "$(dirname "$0")/e2e_lib.sh"
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_3aid.txt

# The opening's load takes four answers; the purchase is the 5th message hostsim would answer.
inicia_host host --per-answer 2 --no-answer nth=5
inicia_modulo modulo
pdv abre "open term=T0000009" "wait-answer 1"
espera "$WORK/host.out" "LOAD records=7-8 of 8 last"
CHIP="DPCHIP:010429F0607A00000000310109F26081122334455667788;03003003"
pdv chip "credit track=$CARTAO amount=4200 pin=$SENHA $ECO $CHIP" "wait-answer 1"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"
grep -q "answer code=131 func=48" "$WORK/chip.out" && grep -q "^display Servico indisp." "$WORK/chip.out" ||
  fail "no time-out answer"
grep -q "^item tag=R form=long .*data=1100000000000" "$WORK/chip.out" || fail "time-out answer without the chip field"
NSU=$(sed -n 's/^NOANSWER nsu=\([0-9]*\).*/\1/p' "$WORK/host.out" | head -n 1)
registro "$NSU" | grep -q "state=05" || fail "timed-out chip purchase: $(registro "$NSU")"
espera "$WORK/host.out" "msg=0420"
grep -q "^RX class=0 .*key=00$NSU .*msg=0420" "$WORK/host.out" || fail "no advice for the timed-out purchase"
kill -TERM "$MODULO_PID"
echo "ok"
