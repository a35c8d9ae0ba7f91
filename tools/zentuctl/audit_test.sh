#!/bin/sh
# zentuctl audit dump against audit files built byte by byte: the lines of whole records, the escaping
# of bytes that are not printable, and a file whose last record runs past its end.
# Usage: audit_test.sh PATH-TO-ZENTUCTL
set -eu

ZENTUCTL=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentuctl-audit-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# The path is taken as given: a root set for the product must not move it.
ZENTU_ROOT="$WORK/elsewhere"
export ZENTU_ROOT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Record: u16 LE length - 2, "HH:MM:SS", type, data.
#   1: type '1', "hello"                                    -> 14 = \016
#   2: type '3', 'a' '\' 'b' 0x01 0xff                      -> 14 = \016
#   3: type '0', "ctx:AUDIT,lvl:20 @c:AUDIT,s:x"            -> 38 = \046
#   4: type 0x00, no data                                   ->  9 = \011
printf '\016\000%s' '12:34:56' >"$WORK/a.069"
printf '1hello' >>"$WORK/a.069"
printf '\016\000%s' '12:34:57' >>"$WORK/a.069"
printf '3a\\b\001\377' >>"$WORK/a.069"
printf '\046\000%s' '23:59:59' >>"$WORK/a.069"
printf '0ctx:AUDIT,lvl:20 @c:AUDIT,s:x' >>"$WORK/a.069"
printf '\011\000%s\000' '00:00:00' >>"$WORK/a.069"

cat >"$WORK/expected" <<'EOF'
12:34:56 1 hello
12:34:57 3 a\\b\x01\xff
23:59:59 0 ctx:AUDIT,lvl:20 @c:AUDIT,s:x
00:00:00 \x00 
EOF

"$ZENTUCTL" audit dump "$WORK/a.069" >"$WORK/out" 2>"$WORK/err" || fail "dump of a whole file exited $?"
cmp -s "$WORK/out" "$WORK/expected" || { diff "$WORK/expected" "$WORK/out" >&2 || true; fail "dump lines differ"; }
[ ! -s "$WORK/err" ] || fail "dump of a whole file wrote to stderr: $(cat "$WORK/err")"

# An empty file has no records and is not an error.
: >"$WORK/empty.069"
"$ZENTUCTL" audit dump "$WORK/empty.069" >"$WORK/out" 2>"$WORK/err" || fail "empty file exited $?"
[ ! -s "$WORK/out" ] || fail "empty file printed something"

# Damaged: a record claiming 64 bytes with 5 left. Offset = 16 + 16 + 40 + 11 = 83.
cp "$WORK/a.069" "$WORK/cut.069"
printf '\100\000%s' 'short' >>"$WORK/cut.069"
rc=0
"$ZENTUCTL" audit dump "$WORK/cut.069" >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" -eq 1 ] || fail "damaged file exited $rc, expected 1"
cmp -s "$WORK/out" "$WORK/expected" || fail "records before the damage not all printed"
[ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "expected one line on stderr, got: $(cat "$WORK/err")"
grep -q 'offset 83' "$WORK/err" || fail "stderr does not name offset 83: $(cat "$WORK/err")"

# A file cut inside the length field of its second record.
head -c 17 "$WORK/a.069" >"$WORK/half.069"
rc=0
"$ZENTUCTL" audit dump "$WORK/half.069" >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" -eq 1 ] || fail "file cut in a length field exited $rc"
[ "$(cat "$WORK/out")" = "12:34:56 1 hello" ] || fail "first record missing before a cut length field"
grep -q 'offset 16' "$WORK/err" || fail "stderr does not name offset 16: $(cat "$WORK/err")"

# A length too short to hold time and type.
printf '\004\000abcd' >"$WORK/short.069"
rc=0
"$ZENTUCTL" audit dump "$WORK/short.069" >/dev/null 2>"$WORK/err" || rc=$?
[ "$rc" -eq 1 ] || fail "too-short record exited $rc"
grep -q 'offset 0' "$WORK/err" || fail "stderr does not name offset 0"

# Missing file and bad usage.
rc=0
"$ZENTUCTL" audit dump "$WORK/missing.069" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "missing file exited $rc"
rc=0
"$ZENTUCTL" audit dump >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "missing FILE argument exited $rc"

echo "audit_test: ok"
