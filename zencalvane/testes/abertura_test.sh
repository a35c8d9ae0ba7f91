#!/bin/sh
# The module between the core and the host: a company's opening with its table load over several answers
# (EMV files and table file written), a purchase sent while the opening runs (deferred, then released),
# purchases approved with their receipt and refused, the chip card-reading answer, a "0600" probe answered
# "0610", and SIGTERM ending the process with code 0 with every record in its state.
# Usage: abertura_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
. "$(dirname "$0")/e2e_lib.sh"

# Records: 8 in all, 2 per answer: the opening and three continuations. hostsim counts the "0800"s, so the
# first purchase (refused) is the 5th message it answers and the second (approved) the 6th.
inicia_host host --per-answer 2 --refuse 51:nth=5 --refuse-text "Saldo insuficiente"
inicia_modulo modulo

# The opening answer comes at once. Another terminal's purchase, queued right behind it, finds the company
# opening: it is deferred and answered once the load has ended (the opening terminal itself is busy while
# its load's continuations are pending).
pdv compra "open" "credit term=T0000002 track=$CARTAO amount=1500 pin=$SENHA $ECO" "wait-answer 2" \
  "credit track=$CARTAO amount=2599 pin=$SENHA $ECO" "wait-answer 1"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"
espera "$WORK/compra.out" "display Terminal Aberto"
espera "$WORK/compra.out" "announce credit-bin=520000-529999 emp=00000001"
espera "$WORK/compra.out" "announce debit-bin=589916 emp=00000001"

# The load: four "0810"s, the last one ending it; the table file and the EMV files committed.
[ "$(conta "$WORK/host.out" "LOAD records=")" = 4 ] || fail "the load did not take four answers"
espera "$WORK/host.out" "LOAD records=7-8 of 8 last"
TAB="$ZENTU_ROOT/config/calvane/00000001/calvane.ini"
[ "$("$ZENTUCTL" ini get "$TAB" Geral VersaoTabela)" = 007 ] || fail "table version not committed"
[ "$("$ZENTUCTL" ini get "$TAB" Geral NumeroAid)" = 3 ] || fail "AID count not committed"
[ -n "$("$ZENTUCTL" ini get "$TAB" Geral HT)" ] || fail "no control hash"
[ ! -e "$ZENTU_ROOT/config/calvane/00000001/calvane.tmp" ] || fail "staging file left behind"
EMV="$ZENTU_ROOT/config/empresas/00000001/tab_0069.emv"
[ "$("$ZENTUCTL" ini get "$EMV" Geral NumeroAid)" = 3 ] || fail "EMV file without its AIDs"
[ "$("$ZENTUCTL" ini get "$EMV" Geral NumeroCaKey)" = 2 ] || fail "EMV file without its CA keys"
STAMP=$("$ZENTUCTL" ini get "$EMV" Geral VersaoTabela)
[ "$("$ZENTUCTL" ini get "$ZENTU_ROOT/config/empresas/00000001/geral.emv" Geral VersaoTabela)" = "$STAMP" ] ||
  fail "geral.emv and tab_0069.emv disagree"

# The refused purchase (the deferred one): the code as the answer code, the host's text on the display, no
# receipt.
NSU1=$(nsu_de "$WORK/compra.out")
grep -q "answer code=51 func=48" "$WORK/compra.out" || fail "no refused answer"
grep -q "^display Saldo insuficiente" "$WORK/compra.out" || fail "refusal text not shown"
registro "$NSU1" | grep -q "state=04 .*response=51" || fail "refused purchase not in state 4: $(registro "$NSU1")"
[ "$(sed -n '/answer code=0 func=1/,/answer code=51/p' "$WORK/compra.out" | grep -c '^print')" = 0 ] ||
  fail "refusal printed a receipt"

# The approved purchase: its receipt (the host's text under the company's header lines) and items.
NSU2=$(sed -n 's/^ref date=[0-9]* nsu=\([0-9]*\) .*/\1/p' "$WORK/compra.out" | sed -n 2p)
grep -q "answer code=0 func=48" "$WORK/compra.out" || fail "no approved answer"
grep -q "^display Transacao OK" "$WORK/compra.out" || fail "no display text"
grep -q "^print LOJA DEMONSTRACAO ZENTU" "$WORK/compra.out" || fail "no receipt header"
grep -q "^print COMPROVANTE DE TESTE" "$WORK/compra.out" || fail "no host receipt text"
grep -q "^host code=00 .*merchant=123456789012345 .*nsu=$NSU2 net=69" "$WORK/compra.out" || fail "no H item"
registro "$NSU2" | grep -q "state=02 type='0' .*card=411111\*\*\*\*\*\*1111 amount=000000002599 response=00" ||
  fail "approved purchase not in state 2: $(registro "$NSU2")"

# A request that fails its checks never reaches the host.
pdv recusa "credit track=$CARTAO amount=0 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=255" "$WORK/recusa.out" && grep -q "^display Valor invalido" "$WORK/recusa.out" ||
  fail "zero amount not refused"

# The chip card-reading request: card data, capabilities, key block and service fields.
pdv chip "chip track=;4111111111111111=3012201? aid=A0000000031010 EMV:1" "wait-answer 1"
grep -q "answer code=0 func=21" "$WORK/chip.out" || fail "chip request not answered"
for tag in 1 2 3 5; do
  grep -q "^item tag=$tag " "$WORK/chip.out" || fail "chip answer without item $tag"
done
grep -q "^item tag=5 .*data=XVENC:1;DPCHIP:2;ECHO:MIG3DH" "$WORK/chip.out" ||
  fail "chip answer service fields"

# A chip purchase: the chip data's AID (tag 9F06) has a TAG record in the loaded tables, so the answer
# carries the AID-parameter block with the host's field 55. The TAG record's first list leaves out 9F06,
# so the element leaves the chip data sent in field 55.
CHIP="DPCHIP:010429F0607A00000000310109F26081122334455667788;03003003"
pdv compra_chip "credit track=$CARTAO amount=3100 pin=$SENHA $ECO $CHIP" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/compra_chip.out" || fail "chip purchase not approved"
grep -q "^item tag=R form=long .*data=1100000088A023030000" "$WORK/compra_chip.out" || fail "no AID-parameter block"
NSU3=$(nsu_de "$WORK/compra_chip.out")
awk -v n="$NSU3" '/^RX / { m = ($0 ~ "key=00" n) } m && /^  F022=/ { print }' "$WORK/host.out" | grep -q "F022=040" ||
  fail "chip purchase not sent with entry mode 040"
awk -v n="$NSU3" '/^RX / { m = ($0 ~ "key=00" n) } m && /^  F055=/ { print }' "$WORK/host.out" |
  grep -qx "  F055=9F26081122334455667788" || fail "chip data of field 55"

# A "0600" probe for the latest approved purchase, still awaiting its confirmation: "77".
kill -USR1 "$HOST_PID"
espera "$WORK/host.out" "PROBE-ANSWER nsu=$NSU3 code=77"

# SIGTERM: code 0 at the next housekeeping pass.
kill -TERM "$MODULO_PID"
rc=0
wait "$MODULO_PID" || rc=$?
[ "$rc" = 0 ] || fail "SIGTERM ended the module with code $rc"
registro "$NSU2" | grep -q "state=02" || fail "the stop changed a record"
echo "ok"
