#!/bin/sh
# The end of a transaction's life, with the real processes: a refused purchase not confirmed stays as it
# is; a purchase the host never answers times out ("Servico indisp.", state 5, an advice); an approved one
# confirmed ("0202", state 4) and confirmed again (ignored); one not confirmed (state 6, advice); one
# confirmed by a repeated confirmation (state 0x84); one undone twice (state 0x86, an advice each time);
# the terminal's previous transaction undone (state 6); a cancellation confirmed ("0402", the purchase in
# state 0x87).
# Usage: confirmacao_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=2
. "$(dirname "$0")/e2e_lib.sh"
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_1aid.txt

# hostsim counts what it answers: the opening is the 1st, the refused purchase the 2nd, the unanswered
# one the 3rd; everything after is approved.
inicia_host host --refuse 51:nth=2 --no-answer nth=3
inicia_modulo modulo
compra() { echo "credit track=$CARTAO amount=$1 pin=$SENHA $ECO"; }
HOJE=$(date +%d%m)

pdv ciclo --time-limit 40 "open" "wait-answer 1" \
  "$(compra 1100)" "wait-answer 1" "unconfirm" \
  "$(compra 1200)" "wait-answer 1" \
  "$(compra 1300)" "wait-answer 1" "confirm" "confirm" \
  "$(compra 1400)" "wait-answer 1" "unconfirm" \
  "$(compra 1500)" "wait-answer 1" "reconfirm" \
  "$(compra 1600)" "wait-answer 1" "undo" "undo" \
  "$(compra 1700)" "wait-answer 1" "undo-last" "wait-answer 1" \
  "cancel-credit track=$CARTAO amount=1300 doc=1 date=$HOJE" "wait-answer 1" "confirm"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"

# The NSUs of the purchases in order, from the log (amount identifies each).
nsu_valor() { "$ZENTUCTL" log scan --company 00000001 | grep "amount=00000000$1 " | grep -v "type='6'" | cut -d' ' -f1; }
estado() { registro "$(nsu_valor "$1")" | sed 's/.*state=\([0-9a-f]*\).*/\1/'; }
# advices: the "0420"s the host got for NSU.
advices() { grep -c "^RX class=0 .*key=00$1 .*msg=0420" "$WORK/host.out" || true; }
confirmacoes() { grep -c "^RX class=1 .*key=00$1 .*msg=$2" "$WORK/host.out" || true; }

# Refused, then not confirmed: stays in state 4, nothing sent.
[ "$(estado 1100)" = 04 ] || fail "refused purchase: state $(estado 1100)"
[ "$(advices "$(nsu_valor 1100)")" = 0 ] || fail "an advice for a refused purchase"

# Unanswered: the time-out answers the PDV, closes the record and advises the host.
grep -q "answer code=131 func=48" "$WORK/ciclo.out" && grep -q "^display Servico indisp." "$WORK/ciclo.out" ||
  fail "no time-out answer"
[ "$(estado 1200)" = 05 ] || fail "timed-out purchase: state $(estado 1200)"
espera "$WORK/host.out" "key=00$(nsu_valor 1200) "
[ "$(advices "$(nsu_valor 1200)")" = 1 ] || fail "no advice for the timed-out purchase"

# Confirmed once: "0202" in class 1; the second confirmation finds state 4 and does nothing. (Its state is
# 0x87 at the end: it is the purchase cancelled below.)
[ "$(confirmacoes "$(nsu_valor 1300)" 0202)" = 1 ] || fail "not exactly one 0202 for the confirmed purchase"

# Not confirmed after approval: state 6 and an advice.
[ "$(estado 1400)" = 06 ] || fail "unconfirmed purchase: state $(estado 1400)"
[ "$(advices "$(nsu_valor 1400)")" = 1 ] || fail "no advice for the unconfirmed purchase"

# Repeated confirmation: state 0x84, a "0202".
[ "$(estado 1500)" = 84 ] || fail "reconfirmed purchase: state $(estado 1500)"
[ "$(confirmacoes "$(nsu_valor 1500)" 0202)" = 1 ] || fail "no 0202 for the reconfirmed purchase"

# Undone twice: state 0x86 after the first, an advice each time.
[ "$(estado 1600)" = 86 ] || fail "undone purchase: state $(estado 1600)"
[ "$(advices "$(nsu_valor 1600)")" = 2 ] || fail "not one advice per undo request"

# The terminal's previous transaction undone: code 0 with an empty body, state 6, an advice.
grep -q "kind=0 func=0 term=T0000001 .*bodylen=0 len=30" "$WORK/ciclo.out" || fail "undo of the previous transaction not answered"
[ "$(estado 1700)" = 06 ] || fail "previous transaction: state $(estado 1700)"
[ "$(advices "$(nsu_valor 1700)")" = 1 ] || fail "no advice for the undone previous transaction"

# The cancellation of the confirmed purchase, confirmed: "0402", the cancellation in state 4, the
# purchase in state 0x87.
CANC=$("$ZENTUCTL" log scan --company 00000001 | grep "type='6'" | cut -d' ' -f1)
[ -n "$CANC" ] || fail "no cancellation in the log"
registro "$CANC" | grep -q "state=04" || fail "confirmed cancellation: $(registro "$CANC")"
[ "$(confirmacoes "$CANC" 0402)" = 1 ] || fail "no 0402 for the cancellation"
[ "$(estado 1300)" = 87 ] || fail "cancelled purchase: state $(estado 1300)"
# An undo request for a record already undone (state 6) advises again without rewriting it; the undo of
# the previous transaction with a PDV sequence two ahead of it finds nothing to undo.
NSU_B=$(nsu_valor 1400)
pdv mais "undo date=$(date +%m%d) nsu=$NSU_B" "credit seq=50 track=$CARTAO amount=1800 pin=$SENHA $ECO" \
  "wait-answer 1" "undo-last seq=52" "wait-answer 1"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"
duas_advices() { [ "$(advices "$NSU_B")" = 2 ]; }
espera_que "a second advice for the undone record" duas_advices
[ "$(estado 1400)" = 06 ] || fail "undone record rewritten: state $(estado 1400)"
grep -q "^display Trn nao existe" "$WORK/mais.out" || fail "undo with a sequence two ahead not refused"
[ "$(estado 1800)" = 02 ] || fail "the purchase was undone all the same: state $(estado 1800)"
kill -TERM "$MODULO_PID"
echo "ok"
