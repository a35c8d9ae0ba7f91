#!/bin/sh
# Card data at rest: after an opening with its load, magnetic and chip purchases, a debit purchase with its
# PIN, a cancellation, confirmations and a time-out, no file below the product root (log and its mirror,
# audit, message files, table and EMV files, anything else) holds a card number, a track 2 or a PIN block
# in clear. Any find fails the test, naming the file.
# Usage: dados_sensiveis_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=2
. "$(dirname "$0")/e2e_lib.sh"

PAN1=4111111111111111
PAN2=5200000000000007
PAN3=5899160000000000012
PIN=7A3F9C21B4D8E605
T1=";$PAN1=30122011234567890?"
T2=";$PAN2=30126011234567?"
T3=";$PAN3=3012201?"
CHIP="DPCHIP:010429F0607A00000000310109F26081122334455667788;03003003"

# Everything approved but the 9th message hostsim would answer (after the load's four, three purchases and
# the advice of the unconfirmed one): the fourth purchase, left to time out.
inicia_host host --per-answer 2 --no-answer nth=9
inicia_modulo modulo
pdv tudo --time-limit 30 "open term=T0000009" "wait-answer 1" \
  "credit track=$T1 amount=1500 pin=$PIN ECHO:MIG3DH00000" "wait-answer 1" "confirm" \
  "credit track=$T2 amount=2500 pin=$PIN ECHO:MIG3DH00000 $CHIP" "wait-answer 1" "confirm" \
  "debit track=$T3 amount=3500 pin=$PIN ECHO:MIG3DH00000" "wait-answer 1" "unconfirm" \
  "credit track=$T1 amount=4500 pin=$PIN ECHO:MIG3DH00000" "wait-answer 1" \
  "chip track=$T2 aid=A0000000031010 EMV:1" "wait-answer 1" \
  "cancel-credit track=$T1 amount=1500 doc=1 date=$(date +%d%m)" "wait-answer 1" "confirm"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"
grep -q "answer code=131" "$WORK/tudo.out" || fail "the time-out did not happen"
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || true

# The records are there, with the card masked as the log shows it.
"$ZENTUCTL" log scan --company 00000001 | grep -q "card=411111\*\*\*\*\*\*1111" || fail "no purchase in the log"

achados=$(grep -rlaE -e "$PAN1" -e "$PAN2" -e "$PAN3" -e "$PIN" -e "=3012201" -e "=3012601" "$ZENTU_ROOT" || true)
[ -z "$achados" ] || fail "card data in clear in: $achados"
# Also the card numbers split by the masking's own separators would be caught by the above; runs of 13 to
# 19 digits that pass the Luhn check are looked for in every text-like line as well.
luhn=$(find "$ZENTU_ROOT" -type f -exec cat {} + 2>/dev/null | tr -c '0-9' '\n' | awk '
  length($0) >= 13 && length($0) <= 19 {
    s = 0; n = length($0)
    for (i = n; i >= 1; i--) { d = substr($0, i, 1) + 0; if ((n - i) % 2 == 1) { d *= 2; if (d > 9) d -= 9 } s += d }
    if (s % 10 == 0 && $0 ~ /^(4|5[1-5]|589916)/) print $0
  }' | sort -u)
[ -z "$luhn" ] || fail "card-number-like digit runs in clear: $luhn"
echo "ok"
