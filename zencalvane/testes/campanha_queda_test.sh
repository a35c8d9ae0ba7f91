#!/bin/sh
# Crash campaign: terminals run purchase, answer and confirmation in a loop while the module is killed
# (SIGKILL) at random moments and started again each time. Afterwards every day file's header is intact,
# the NSUs are distinct and consecutive, no record is left in state 1 once the module has restarted, every
# purchase a terminal saw approved is in the log in state 2 or later, and every purchase whose
# confirmation reached the host ("0202") is in state 4. CAMPANHA=longa runs the long form (1,000 kills);
# SEMENTE picks the moments.
# Usage: campanha_queda_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=3
. "$(dirname "$0")/e2e_lib.sh"
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_1aid.txt
if [ "${CAMPANHA:-}" = longa ]; then QUEDAS=1000; else QUEDAS=20; fi
SEMENTE=${SEMENTE:-$$}

inicia_host host
inicia_modulo modulo0
pdv abre "open term=T0000099" "wait-answer 1"
espera "$WORK/host.out" "LOAD records="

# The terminals run about as long as the kills take (a pause of 0.33 s on average and a restart each), then
# print their summary.
DURACAO=$(awk -v n="$QUEDAS" 'BEGIN { printf "%d", n * 0.5 + 2 }')
"$PDVSIM" --load --terminals 4 --duration "$DURACAO" --answer-timeout 2 --outcomes "$WORK/desfechos" \
  --timeout 20 >"$WORK/carga.out" 2>"$WORK/carga.err" &
CARGA_PID=$!
PIDS="$PIDS $CARGA_PID"

# Pauses between kills: 50 to 600 ms, from the seed.
awk -v s="$SEMENTE" -v n="$QUEDAS" 'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%.3f\n", 0.05 + rand() * 0.55 }' \
  >"$WORK/pausas"
queda=0
for pausa in $(cat "$WORK/pausas"); do
  sleep "$pausa"
  kill -9 "$MODULO_PID"
  wait "$MODULO_PID" 2>/dev/null || true
  queda=$((queda + 1))
  inicia_modulo "modulo$queda"
  espera "$WORK/modulo$queda.err" "ativado corretamente" 30
done
rc=0
wait "$CARGA_PID" || rc=$?
[ "$rc" = 0 ] || fail "the terminals' load ended with code $rc"
# The last module stops cleanly; one more start closes whatever it had in flight.
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || fail "SIGTERM did not end the module with code 0"
pdv_fundo escuta "sleep 20000"
ESCUTA_PID=$PDV_PID
inicia_modulo final
espera "$WORK/final.err" "ativado corretamente" 30
kill -TERM "$ESCUTA_PID" 2>/dev/null || true
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || fail "SIGTERM did not end the last module with code 0"

# ---- What must hold ----------------------------------------------------------------------------------------
for f in "$ZENTU_ROOT"/log/*; do
  "$ZENTUCTL" log dump "$f" | head -n 1 | grep -q "digest intact" || fail "header of $f not intact"
done
"$ZENTUCTL" log scan --company 00000001 >"$WORK/log"
n=$(wc -l <"$WORK/log")
cut -d' ' -f1 "$WORK/log" | sort -n >"$WORK/nsus"
[ "$(sort -u "$WORK/nsus" | wc -l)" = "$n" ] || fail "repeated NSUs"
awk 'NR > 1 && $1 + 0 != anterior + 1 { exit 1 } { anterior = $1 + 0 }' "$WORK/nsus" ||
  fail "NSUs not consecutive: $(head -n 1 "$WORK/nsus")..$(tail -n 1 "$WORK/nsus") for $n records"
! grep -q "state=01 " "$WORK/log" || fail "records left in state 1: $(grep 'state=01 ' "$WORK/log")"

aprovadas=0
while read -r tipo data nsu terminal; do
  [ "$tipo" = approved ] || continue
  aprovadas=$((aprovadas + 1))
  grep -q "^$nsu state=\(02\|04\|06\|84\|86\|87\) " "$WORK/log" ||
    fail "approved at $terminal, NSU $nsu on $data, but: $(grep "^$nsu " "$WORK/log")"
done <"$WORK/desfechos"
[ "$aprovadas" -gt 0 ] || fail "no purchase was approved during the campaign"

confirmadas=0
for nsu in $(sed -n 's/^RX class=1 .*key=00\([0-9]\{6\}\) .*msg=0202.*/\1/p' "$WORK/host.out" | sort -u); do
  confirmadas=$((confirmadas + 1))
  grep -q "^$nsu state=04 " "$WORK/log" || fail "0202 sent for NSU $nsu, but: $(grep "^$nsu " "$WORK/log")"
done
echo "kills=$QUEDAS seed=$SEMENTE records=$n approved_at_terminals=$aprovadas confirmed_at_host=$confirmadas"
grep "^load \|^approved \|^outcome " "$WORK/carga.out" || true
echo "ok"
