#!/bin/sh
# make demo: a sample installation below ./demo-root and a tour of what runs today.
# The module process itself is not built yet; until it is, the demo shows the pieces it stands on: the
# ini files, the PDV link between a stand-in module and the core's side, the host message codec and the
# transaction log, through the operators' tool and the two test peers.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/tools"
ctl="$bin/zentuctl"
root="$top/demo-root"

rm -rf "$root"
mkdir -p "$root/config" "$root/audit" "$root/tmp" "$root/log"
printf '; Modulo Calvane\r\n[GERAL]\r\nCodigoEstabelecimento=000000012345678\r\n\r\n[00000001]\r\n  CodigoEstabelecimento = 999888777666555\r\n' \
  > "$root/config/calvane.ini"
printf '[Geral]\r\nDiretorioAudit=\r\nEstadoPadraoAudit=1\r\n[ControleAudit]\r\n69=1\r\n' > "$root/config/audit.ini"
ZENTU_ROOT="$root"
export ZENTU_ROOT

step() { printf '\n== %s\n' "$1"; }

echo "Sample installation in $root"

step "Ini files: reads are case-blind, a write keeps every other line byte for byte"
echo "\$ zentuctl ini sections config/calvane.ini"
"$ctl" ini sections "$root/config/calvane.ini"
echo "\$ zentuctl ini get config/calvane.ini 00000001 codigoestabelecimento"
"$ctl" ini get "$root/config/calvane.ini" 00000001 codigoestabelecimento
echo "\$ zentuctl ini set config/calvane.ini 00000002 CodigoEstabelecimento 123"
"$ctl" ini set "$root/config/calvane.ini" 00000002 CodigoEstabelecimento 123
sed -n 'l' "$root/config/calvane.ini"

step "PDV link: the core's side (pdvsim) sends a request to a stand-in module, which answers"
"$bin/pdvsim" --module-echo --echo-text "Demo aprovada" --audit >"$root/tmp/module.out" 2>&1 &
module=$!
trap 'kill $module 2>/dev/null || true' EXIT
"$bin/pdvsim" --count 1 --time-limit 10 \
  "kind=1 func=8 term=T0000001 pdv=007 seq=1 emp=00000001 ver=768 -- 1500 01" || true
kill "$module" 2>/dev/null || true
wait "$module" 2>/dev/null || true
trap - EXIT
audit=$(ls "$root/audit" 2>/dev/null | head -n 1 || true)
if [ -n "$audit" ]; then
  echo "--- the stand-in module's audit file ($audit), header-only for requests:"
  "$ctl" audit dump "$root/audit/$audit" || true
fi

step "Host messages: an opening 0800 built from fields, then read back"
msg=$(printf 'MTI=0800\nF007=0000000000\nF011=000000\nF012=000000\nF013=0000\nF042=999888777666555\nF048=001003000\nF061=001011KR3DESv1.00004000\nF070=001\n' |
  "$ctl" iso encode)
echo "$msg"
echo "$msg" | "$ctl" iso decode

step "Transaction log: two inserts receive consecutive NSUs; the card number is stored masked"
# A credit sale's record as the module keeps it: terminal, PDV, state 1 (sent), type '0', card number
# (masked before it is written), amount, network 69, company.
recfile="$root/tmp/record.bin"
head -c 214 /dev/zero > "$recfile"
put() { printf "$2" | dd of="$recfile" bs=1 seek="$1" conv=notrunc status=none; }
put 0 'T0000001'; put 9 '007'; put 29 '\001'; put 30 '0'; put 57 '400012******1234'
put 112 '000000001500'; put 140 '\105'; put 185 '00000001'
rec=$(od -An -v -tx1 "$recfile" | tr -d ' \n')
echo "\$ zentuctl log insert --company 00000001 --hex ... (twice)"
"$ctl" log insert --company 00000001 --hex "$rec"
"$ctl" log insert --company 00000001 --hex "$rec"
echo "\$ zentuctl log scan --company 00000001"
"$ctl" log scan --company 00000001

echo
echo "The module process (zencalvane) is not built yet: this demo stops here."
