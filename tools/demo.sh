#!/bin/sh
# make demo: a sample installation below ./demo-root and a tour of what runs today.
# The module process itself is not built yet; until it is, the demo shows the runtime pieces that the
# module stands on, through the operators' tool.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
ctl="$top/$build/tools/zentuctl"
root="$top/demo-root"

rm -rf "$root"
mkdir -p "$root/config" "$root/audit" "$root/tmp" "$root/log"
printf '; Modulo Calvane\r\n[GERAL]\r\nCodigoEstabelecimento=000000012345678\r\n\r\n[00000001]\r\n  CodigoEstabelecimento = 999888777666555\r\n' \
  > "$root/config/calvane.ini"
printf '[Geral]\r\nDiretorioAudit=\r\nEstadoPadraoAudit=1\r\n[ControleAudit]\r\n69=1\r\n' > "$root/config/audit.ini"

echo "Sample installation in $root"
echo
echo "\$ zentuctl ini sections config/calvane.ini"
"$ctl" ini sections "$root/config/calvane.ini"
echo "\$ zentuctl ini get config/calvane.ini 00000001 codigoestabelecimento"
"$ctl" ini get "$root/config/calvane.ini" 00000001 codigoestabelecimento
echo "\$ zentuctl ini set config/calvane.ini 00000002 CodigoEstabelecimento 123"
"$ctl" ini set "$root/config/calvane.ini" 00000002 CodigoEstabelecimento 123
echo "--- config/calvane.ini now (comments, spacing and line endings kept):"
sed -n 'l' "$root/config/calvane.ini"
echo
echo "The module process (zencalvane) is not built yet: this demo stops here."
