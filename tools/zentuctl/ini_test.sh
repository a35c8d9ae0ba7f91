#!/bin/sh
# zentuctl ini against real files: every command, quoting, a comment kept through a set, the errors and
# the exit codes. $1 is the zentuctl binary.
set -u

ZENTUCTL=${1:?usage: ini_test.sh ZENTUCTL}
case $ZENTUCTL in /*) ;; *) ZENTUCTL=$(pwd)/$ZENTUCTL ;; esac
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentuctl-ini.XXXXXX") || exit 1
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM
. "$(dirname "$0")/testlib.sh"

INI="$WORK/conf.ini"
printf '; keep this comment\r\n[Geral]\r\nNome = antigo\r\n[Outra]\r\nx=1\r\n' >"$INI"

# get: value, case-blind names, default, missing key with and without default.
expect 0 "antigo" ini get "$INI" geral NOME
expect 0 "antigo" ini get "$INI" GERAL nome padrao
expect 0 "padrao" ini get "$INI" geral falta padrao
expect 1 "" ini get "$INI" geral falta
expect 1 "" ini get "$INI" nosection x
grep -q "not found" "$WORK/stderr" || fail "missing key: stderr says '$(cat "$WORK/stderr")'"

# set: changes one line and keeps the comment and the layout of the others.
expect 0 "" ini set "$INI" Geral Nome novo
printf '; keep this comment\r\n[Geral]\r\nNome = novo\r\n[Outra]\r\nx=1\r\n' >"$WORK/expected"
cmp -s "$INI" "$WORK/expected" || fail "set changed more than its line: $(od -c "$INI" | head -20)"

# A value with blanks at its ends is written between quotes and reads back whole.
expect 0 "" ini set "$INI" Geral Frase "  com brancos  "
grep -q '^Frase = "  com brancos  "' "$INI" || fail "quoted value not written: $(cat "$INI")"
expect 0 "  com brancos  " ini get "$INI" geral frase

# sections and keys, as spelled in the file.
expect 0 "$(printf 'Geral\nOutra')" ini sections "$INI"
expect 0 "$(printf 'Nome\nFrase')" ini keys "$INI" GERAL

# del: a key, then a section; removing what is missing succeeds.
expect 0 "" ini del "$INI" geral frase
expect 0 "$(printf 'Nome')" ini keys "$INI" geral
expect 0 "" ini del "$INI" outra
expect 0 "Geral" ini sections "$INI"
expect 0 "" ini del "$INI" outra
grep -q '^; keep this comment' "$INI" || fail "comment lost: $(cat "$INI")"

# A relative FILE is taken against the working folder, and ZENTU_ROOT does not move it.
mkdir "$WORK/sub" "$WORK/root"
cd "$WORK/sub" || exit 1
printf '[s]\nk=below the root\n' >"$WORK/root/x.ini"
export ZENTU_ROOT="$WORK/root"
expect 0 "" ini set rel.ini s k v
[ -f "$WORK/sub/rel.ini" ] || fail "relative FILE not written in the working folder"
expect 0 "v" ini get rel.ini S K
expect 0 "not mapped" ini get /zentu/x.ini s k "not mapped"
unset ZENTU_ROOT
cd "$WORK" || exit 1

# Errors: missing arguments, unknown command, missing file, unwritable folder, refused value.
expect 1 "" ini
expect 1 "" ini get "$INI"
expect 1 "" ini get "$INI" geral
expect 1 "" ini set "$INI" geral nome
expect 1 "" ini keys "$INI"
expect 1 "" ini frobnicate "$INI"
expect 1 "" ini sections "$WORK/missing.ini"
expect 1 "" ini keys "$WORK/missing.ini" geral
expect 0 "padrao" ini get "$WORK/missing.ini" geral nome padrao
expect 1 "" ini set "$INI" geral nome "$(printf 'two\nlines')"
printf 'not a folder' >"$WORK/file"
expect 1 "" ini set "$WORK/file/x.ini" s k v
grep -q "x.ini" "$WORK/stderr" || fail "folder that is a file: stderr says '$(cat "$WORK/stderr")'"
mkdir "$WORK/ro"
printf '[s]\nk=1\n' >"$WORK/ro/ro.ini"
chmod a-w "$WORK/ro"
if [ "$(id -u)" != 0 ]; then  # root writes in any folder
  expect 1 "" ini set "$WORK/ro/ro.ini" s k 2
  grep -q "ro.ini" "$WORK/stderr" || fail "unwritable folder: stderr says '$(cat "$WORK/stderr")'"
  [ "$(cat "$WORK/ro/ro.ini")" = "$(printf '[s]\nk=1')" ] || fail "unwritable folder: file changed"
fi
expect 0 "1" ini get "$WORK/ro/ro.ini" s k
ls "$WORK"/ini*.tmp "$WORK"/ro/ini*.tmp >/dev/null 2>&1 && fail "temporary files left behind"

"$ZENTUCTL" ini --help >/dev/null || fail "ini --help failed"

exit $FAILED
