#!/bin/sh
# make demo: the module at work on a sample installation below ./demo-root. hostsim plays the Calvane host
# behind the communication drivers, pdvsim the middleware core in front of the points of sale, and
# zencalvane runs between them: a terminal opens, the company's daily opening brings its EMV tables over
# several answers, and a credit purchase is approved with its receipt and confirmed; a second purchase is
# cancelled and the cancellation confirmed; a third gets no answer from the host and times out. Then all
# three are stopped and the day's transaction log is shown.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/tools"
modulo="$top/$build/zencalvane/zencalvane"
ctl="$bin/zentuctl"
root="$top/demo-root"
. "$top/tools/instalacao.sh"

rm -rf "$root"
cria_instalacao "$root" 5  # host time-out of 5 s, so the demo's time-out comes quickly
ZENTU_ROOT="$root"
export ZENTU_ROOT
unset ZENTRACE || true

step() { printf '\n== %s\n' "$1"; }
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done' EXIT

echo "Sample installation in $root: company 00000001, establishment 123456789012345"

step "Start: hostsim (the host, with a table set of 3 AIDs, 2 CA keys and 3 TAG records, 2 records an answer), then zencalvane"
# The 8th message hostsim would answer (after the four of the load and three of the purchases) is left
# unanswered.
"$bin/hostsim" --responder calvane --tables "$top/tools/hostsim/fixtures/tabelas_3aid.txt" --per-answer 2 \
  --no-answer nth=8 \
  --time-limit 120 >"$root/tmp/hostsim.out" 2>&1 &
host=$!
pids="$pids $host"
"$modulo" >"$root/tmp/zencalvane.out" 2>"$root/tmp/zencalvane.err" &
mod=$!
pids="$pids $mod"
echo "hostsim pid $host, zencalvane pid $mod"

step "A terminal opens (pdvsim plays the core): answered at once; the company's opening starts with the host"
"$bin/pdvsim" --time-limit 20 "open" "wait-answer 1" >"$root/tmp/pdv-open.out" 2>&1
grep -E '^(announce|answer|display)' "$root/tmp/pdv-open.out"

step "The company's opening at the host: a 0800, then continuations while the table set arrives"
i=0
until grep -q "LOAD records=.* last" "$root/tmp/hostsim.out"; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "the load did not end" >&2; exit 1; }
  sleep 0.1
done
grep -E '^(RX|TX) ' "$root/tmp/hostsim.out" | cut -c1-60 | sed 's/$/.../'
grep '^LOAD' "$root/tmp/hostsim.out"

step "The tables committed (config/calvane/00000001/calvane.ini) and published as EMV files"
tab="$root/config/calvane/00000001/calvane.ini"
for k in VersaoTabela NumeroAid NumeroCaKey NumeroTags HT; do
  printf '%-14s %s\n' "$k" "$("$ctl" ini get "$tab" Geral "$k")"
done
emv="$root/config/empresas/00000001/tab_0069.emv"
echo "config/empresas/00000001/tab_0069.emv:"
for k in NumeroAid NumeroCaKey VersaoTabela; do
  printf '  %-14s %s\n' "$k" "$("$ctl" ini get "$emv" Geral "$k")"
done
printf '  %-14s %s\n' "Hash 0069" "$("$ctl" ini get "$emv" Hash 0069)"
ls "$root/config/empresas/00000001/"

step "A credit purchase of R\$ 15,00: 0200 to the host, 0210 back, the answer with its receipt at the PDV"
cartao=';4111111111111111=3012201?'
compra="track=$cartao pin=0123456789ABCDEF ECHO:MIG3DH00000"
"$bin/pdvsim" --time-limit 20 "credit $compra amount=1500" "wait-answer 1" "confirm" \
  >"$root/tmp/pdv-credit.out" 2>&1
grep -E '^(answer|display|print|host|ref)' "$root/tmp/pdv-credit.out" | sed 's/^print$/print (empty line)/'
nsu1=$(sed -n 's/^ref date=[0-9]* nsu=\([0-9]*\) .*/\1/p' "$root/tmp/pdv-credit.out")

step "The PDV confirms it: a 0202 goes to the host (message class 1)"
i=0
until grep -q "^RX class=1 .*key=00$nsu1 " "$root/tmp/hostsim.out"; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "no confirmation at the host" >&2; exit 1; }
  sleep 0.1
done
grep "^RX class=1 .*key=00$nsu1 " "$root/tmp/hostsim.out" | cut -c1-60 | sed 's/$/.../'

step "A second purchase of R\$ 25,00, then its cancellation, confirmed"
"$bin/pdvsim" --time-limit 20 "credit $compra amount=2500" "wait-answer 1" "confirm" >"$root/tmp/pdv-2.out" 2>&1
doc=$(sed -n 's/^host code=00 .* doc=\([0-9]*\) .*/\1/p' "$root/tmp/pdv-2.out")
"$bin/pdvsim" --time-limit 20 "cancel-credit track=$cartao amount=2500 doc=$doc date=$(date +%d%m)" \
  "wait-answer 1" "confirm" >"$root/tmp/pdv-cancel.out" 2>&1
grep -E '^(answer|display|print)' "$root/tmp/pdv-cancel.out" | sed 's/^print$/print (empty line)/'

step "A third purchase the host leaves unanswered: after the company's 5 s time-out the PDV hears"
"$bin/pdvsim" --time-limit 20 "credit $compra amount=900" "wait-answer 1" >"$root/tmp/pdv-3.out" 2>&1
grep -E '^(answer|display)' "$root/tmp/pdv-3.out"
i=0
until grep -q "msg=0420" "$root/tmp/hostsim.out"; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "no advice at the host" >&2; exit 1; }
  sleep 0.1
done
echo "and the host gets the advice:"
grep "^RX .*msg=0420" "$root/tmp/hostsim.out" | cut -c1-60 | sed 's/$/.../'

step "Stop: SIGTERM to each; the module leaves with code 0 at its next housekeeping pass"
kill -TERM "$mod"
rc=0
wait "$mod" || rc=$?
echo "zencalvane exited with code $rc"
kill -TERM "$host" 2>/dev/null || true
wait "$host" 2>/dev/null || true
pids=""

step "The day's transaction log (zentuctl log scan): the opening (type 1), its load (type 12), the first
purchase confirmed (04), the second cancelled (87) by its confirmed cancellation (type '6'), the third
timed out (05)"
"$ctl" log scan --company 00000001
echo
echo "Files of this run: $root (trace lines in tmp/zencalvane.err, audit in audit/, host side in tmp/hostsim.out)"
