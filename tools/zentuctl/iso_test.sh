#!/bin/sh
# zentuctl iso against messages written out by hand: a debit sale encoded to the character, round trips
# through decode and encode (primary and secondary bitmap, binary and escaped values), and the failures
# of both directions with their exit status and "error" lines.
# Usage: iso_test.sh PATH-TO-ZENTUCTL
set -eu

ZENTUCTL=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentuctl-iso-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_same FILE-EXPECTED FILE-GOT WHAT
expect_same() {
  cmp -s "$1" "$2" || { diff "$1" "$2" >&2 || true; fail "$3"; }
}

# A debit sale: no field 1, so a 20-character header. Bitmap of fields 3 4 7 11 12 13 22 35 41 42:
# 32 38 04 00 20 C0 00 00.
cat >"$WORK/sale.in" <<'EOF'
MTI=0200
F004=1500
F003=002660
F007=0315142530
F011=123
F012=142530
F013=0315
F022=080
F035=;4000123412341234=2512?
F041=TERM0001
F042=LOJA01
EOF
printf '%s\n' "02003238040020C00000002660000000001500031514253000012314253003150802140001234123412\
34=2512TERM0001LOJA01         " >"$WORK/sale.expected"

"$ZENTUCTL" iso encode <"$WORK/sale.in" >"$WORK/sale.msg" 2>"$WORK/err" || fail "encode of the sale exited $?"
expect_same "$WORK/sale.expected" "$WORK/sale.msg" "the sale is not encoded to the character"
[ ! -s "$WORK/err" ] || fail "encode wrote to stderr: $(cat "$WORK/err")"

cat >"$WORK/sale.decoded" <<'EOF'
MTI=0200
F003=002660
F004=000000001500
F007=0315142530
F011=000123
F012=142530
F013=0315
F022=080
F035=4000123412341234=2512
F041=TERM0001
F042=LOJA01         
EOF
"$ZENTUCTL" iso decode <"$WORK/sale.msg" >"$WORK/out" || fail "decode of the sale exited $?"
expect_same "$WORK/sale.decoded" "$WORK/out" "decode of the sale"

# --hex gives the same bytes; so does a message without the trailing newline.
hex=$(tr -d '\n' <"$WORK/sale.msg" | od -An -tx1 -v | tr -d ' \n')
"$ZENTUCTL" iso decode --hex "$hex" >"$WORK/out" || fail "decode --hex exited $?"
expect_same "$WORK/sale.decoded" "$WORK/out" "decode --hex of the sale"
hex_upper=$(printf '%s' "$hex" | tr a-f A-F)
"$ZENTUCTL" iso decode --hex "$hex_upper" >"$WORK/out" || fail "decode --hex in upper case exited $?"
expect_same "$WORK/sale.decoded" "$WORK/out" "decode --hex in upper case of the sale"
tr -d '\n' <"$WORK/sale.msg" | "$ZENTUCTL" iso decode >"$WORK/out" || fail "decode without newline exited $?"
expect_same "$WORK/sale.decoded" "$WORK/out" "decode without a trailing newline"

# Decoded lines encode back to the same bytes.
"$ZENTUCTL" iso encode <"$WORK/sale.decoded" >"$WORK/out" || fail "re-encode of the sale exited $?"
expect_same "$WORK/sale.msg" "$WORK/out" "decode then encode of the sale"

# An opening with the secondary bitmap, a binary field given as hex, and a value with a control byte and
# a backslash (escaped both ways).
cat >"$WORK/open.in" <<'EOF'
MTI=0800
F001=
F007=0315142530
F011=000001
F042=LOJA01
F048=001003000
F061=001011KR3DESv1.00004000
F064=01ab
F070=001
F062=a\\b\x09c
EOF
"$ZENTUCTL" iso encode <"$WORK/open.in" >"$WORK/open.msg" || fail "encode of the opening exited $?"
head -c 36 "$WORK/open.msg" >"$WORK/out"
printf '%s' "0800822000000041000D0400000000000000" >"$WORK/hdr.expected"
expect_same "$WORK/hdr.expected" "$WORK/out" "the opening's two bitmaps"
grep -q '00000000000001AB001$' "$WORK/open.msg" || fail "field 64 is not 16 hex digits right-aligned"
"$ZENTUCTL" iso decode <"$WORK/open.msg" >"$WORK/open.decoded" || fail "decode of the opening exited $?"
grep -qx 'F001=0400000000000000' "$WORK/open.decoded" || fail "field 1 is not the secondary bitmap"
grep -qx 'F064=00000000000001AB' "$WORK/open.decoded" || fail "field 64 decoded wrong"
grep -qx 'F062=a\\\\b\\x09c' "$WORK/open.decoded" || fail "field 62 not escaped: $(grep F062 "$WORK/open.decoded")"
"$ZENTUCTL" iso encode <"$WORK/open.decoded" >"$WORK/out" || fail "re-encode of the opening exited $?"
expect_same "$WORK/open.msg" "$WORK/out" "decode then encode of the opening"

# Escapes are read with digits in either case and written with upper-case digits.
printf 'MTI=0800\nF062=a\\x1bb\\x1Cc\\xffd\n' | "$ZENTUCTL" iso encode >"$WORK/case.msg" ||
  fail "encode of escapes in both cases exited $?"
"$ZENTUCTL" iso decode <"$WORK/case.msg" >"$WORK/out" || fail "decode of escaped bytes exited $?"
grep -qx 'F062=a\\x1Bb\\x1Cc\\xFFd' "$WORK/out" || fail "escapes not upper case: $(grep F062 "$WORK/out")"

# A lower-case bitmap and trailing characters are accepted.
sed 's/^0800822000000041000D/0800822000000041000d/' "$WORK/open.msg" >"$WORK/lower.msg"
"$ZENTUCTL" iso decode <"$WORK/lower.msg" >"$WORK/out" || fail "lower-case bitmap refused"
expect_same "$WORK/open.decoded" "$WORK/out" "decode of a lower-case bitmap"
printf '%sXYZ\n' "$(tr -d '\n' <"$WORK/sale.msg")" | "$ZENTUCTL" iso decode >"$WORK/out" ||
  fail "trailing characters refused"
expect_same "$WORK/sale.decoded" "$WORK/out" "decode with trailing characters"

# decode_fails INPUT TEXT: exit 1, "error TEXT" on stdout, one line on stderr.
decode_fails() {
  if printf '%s' "$1" | "$ZENTUCTL" iso decode >"$WORK/out" 2>"$WORK/err"; then
    fail "decode of '$1' succeeded"
  fi
  [ "$(cat "$WORK/out")" = "error $2" ] || fail "decode of '$1' printed '$(cat "$WORK/out")', not 'error $2'"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "decode of '$1': stderr is not one line"
}
sale=$(tr -d '\n' <"$WORK/sale.msg")
decode_fails "${sale%?}" "TAMANHO ERRADO"                                  # cut inside field 42
decode_fails "0200320000000000000000266" "TAMANHO ERRADO"                  # cut inside field 3
decode_fails "02003238" "TAMANHO ERRADO"                                   # cut inside the bitmap
decode_fails "02003000000000000000+02660000000001500" "CAMPO INDEFINIDO"   # '+' in numeric field 3
decode_fails "0200400000000000000020123" "CAMPO INDEFINIDO"                # LLVAR 20 over max 19
decode_fails "0200X000000000000000" "CAMPO INDEFINIDO"                     # bitmap not hexadecimal

# encode_fails INPUT "N TEXT"
encode_fails() {
  if printf '%s\n' "$1" | "$ZENTUCTL" iso encode >"$WORK/out" 2>"$WORK/err"; then
    fail "encode of '$1' succeeded"
  fi
  [ "$(cat "$WORK/out")" = "error $2" ] || fail "encode of '$1' printed '$(cat "$WORK/out")', not 'error $2'"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "encode of '$1': stderr is not one line"
}
encode_fails "MTI=0200
F004=15A0" "5 DADOS INCONSISTENTES"
encode_fails "MTI=0200
F004=1234567890123" "6 TAMANHO ERRADO"
encode_fails "MTI=0200
F035=4000A23412341234=2512" "5 DADOS INCONSISTENTES"
encode_fails "MTI=0200
F035=40001234123412342512" "5 DADOS INCONSISTENTES"
encode_fails "MTI=0200
F064=0g" "5 DADOS INCONSISTENTES"
encode_fails "MTI=0200
F039=A." "5 DADOS INCONSISTENTES"

# Input the tool cannot read: exit 1, one line on stderr, nothing on stdout.
for bad in "F004=1" "MTI=02000" "MTI=0200
F129=1" "MTI=0200
F004=1
F004=2" "MTI=0200
junk" "MTI=0200
F062=\\q"; do
  if printf '%s\n' "$bad" | "$ZENTUCTL" iso encode >"$WORK/out" 2>"$WORK/err"; then
    fail "encode of '$bad' succeeded"
  fi
  [ ! -s "$WORK/out" ] || fail "encode of '$bad' printed something"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "encode of '$bad': stderr is not one line"
done
if "$ZENTUCTL" iso decode --hex 0G >"$WORK/out" 2>"$WORK/err"; then fail "decode --hex 0G succeeded"; fi
if "$ZENTUCTL" iso frobnicate >"$WORK/out" 2>"$WORK/err"; then fail "unknown iso command succeeded"; fi

echo "iso_test: ok"
