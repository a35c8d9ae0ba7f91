#!/bin/sh
# zentuctl log and brand against a product root of their own: records inserted, read, rewritten, scanned
# and dumped through the module's log definition, the card number masked in every output and scrambled on
# disk, a damaged header digest, the brand lookups, and the one-line status of each failure.
# $1 is the zentuctl binary.
set -u

ZENTUCTL=${1:?usage: log_test.sh ZENTUCTL}
case $ZENTUCTL in /*) ;; *) ZENTUCTL=$(pwd)/$ZENTUCTL ;; esac
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentuctl-log.XXXXXX") || exit 1
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM
ZENTU_ROOT="$WORK/root"
export ZENTU_ROOT
mkdir -p "$ZENTU_ROOT/config"
. "$(dirname "$0")/testlib.sh"

# expect_err TEXT: the last failure's line was exactly TEXT.
expect_err() {
  [ "$(cat "$WORK/stderr")" = "$1" ] || fail "stderr '$(cat "$WORK/stderr")', wanted '$1'"
}

# hexstr TEXT: TEXT in upper-case hexadecimal.
hexstr() {
  printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | tr a-f A-F
}
# zeros N: N zero bytes in hexadecimal.
zeros() {
  i=0
  while [ "$i" -lt "$1" ]; do
    printf '00'
    i=$((i + 1))
  done
}

# record STATE RESPONSE CARD AMOUNT NETWORK COMPANY: a 214-byte transaction record in hexadecimal.
#   0..28 zero, 29 state, 30 type '0', 31..37 zero, 38..39 response (or zero), 40..56 zero,
#   57..76 card number (16 digits and 4 zeros), 77..111 zero, 112..123 amount, 124..139 zero,
#   140 network, 141..184 zero, 185..192 company, 193..213 zero.
record() {
  printf '%s%02X%s%s%s' "$(zeros 29)" "$1" "30" "$(zeros 7)" "$2"
  printf '%s%s%s' "$(zeros 17)" "$(hexstr "$3")" "$(zeros 4)"
  printf '%s%s%s' "$(zeros 35)" "$(hexstr "$4")" "$(zeros 16)"
  printf '%02X%s%s%s\n' "$5" "$(zeros 44)" "$(hexstr "$6")" "$(zeros 21)"
}
NORESP=0000

CLEAR=$(record 1 $NORESP 4111111111111111 000000001234 69 00000001)
MASKED=$(record 1 $NORESP 411111******1111 000000001234 69 00000001)
[ ${#CLEAR} = 428 ] || fail "test record is ${#CLEAR} hex digits"

# insert: NSU, date and time of the record; the day's first NSU on the 6th is 060001.
out=$("$ZENTUCTL" log insert --company 00000001 --date 0306 --hex "$CLEAR" 2>"$WORK/stderr")
echo "$out" | grep -Eq '^060001 0306 [0-2][0-9][0-5][0-9][0-5][0-9]$' || fail "insert printed '$out'"
[ -s "$WORK/stderr" ] && fail "insert wrote to stderr: $(cat "$WORK/stderr")"
"$ZENTUCTL" log insert --company 00000002 --date 0306 \
  --hex "$(record 2 "$(hexstr 00)" 5555666677778888 000000000099 69 00000002)" >/dev/null || fail "insert 2"
"$ZENTUCTL" log insert --company 00000001 --date 0306 \
  --hex "$(record 1 $NORESP 4111111111111111 000000000007 5 00000001)" >/dev/null || fail "insert 3"

# read: the record as stored, unscrambled; the number given in clear was masked before it was written.
expect 0 "$MASKED" log read --company 00000001 --nsu 060001 --date 0306
LOGFILE="$ZENTU_ROOT/log/LOG_0306.dat"
[ -f "$LOGFILE" ] || fail "no day file at $LOGFILE"
grep -aq '411111' "$LOGFILE" && fail "the card number lies unscrambled in the day file"

# rewrite: state 6 and response "00", then read back.
CLOSED=$(record 6 "$(hexstr 00)" 411111******1111 000000001234 69 00000001)
expect 0 "" log rewrite --company 00000001 --nsu 060001 --date 0306 --hex "$CLOSED"
expect 0 "$CLOSED" log read --company 00000001 --nsu 060001 --date 0306
# --hex takes lower-case digits as well; read prints upper case.
expect 0 "" log rewrite --company 00000001 --nsu 060001 --date 0306 --hex "$(printf '%s' "$CLOSED" | tr A-F a-f)"
expect 0 "$CLOSED" log read --company 00000001 --nsu 060001 --date 0306

# scan: the module's definition hands over every record of the shared day file (the company's own and the
# others' in it), forwards or backwards.
L1="060001 state=06 type='0' company=00000001 card=411111******1111 amount=000000001234 response=00"
L2="060002 state=02 type='0' company=00000002 card=555566******8888 amount=000000000099 response=00"
L3="060003 state=01 type='0' company=00000001 card=411111******1111 amount=000000000007 response=-"
expect 0 "$(printf '%s\n%s\n%s' "$L1" "$L2" "$L3")" log scan --company 00000001 --date 0306
# Without a company: the companies with a .cnf file; the file they share is scanned once.
: >"$ZENTU_ROOT/config/00000001.cnf"
: >"$ZENTU_ROOT/config/00000002.cnf"
expect 0 "$(printf '%s\n%s\n%s' "$L3" "$L2" "$L1")" log scan --date 0306 --backwards
expect 0 "" log scan --date 0305

# dump: the header and every record, with the network of each.
H="header: date 06/03/%s format 0200 flags 0x000 first-slot 0 record-length 214 nsu-base 000000 digest"
out=$("$ZENTUCTL" log dump "$LOGFILE" 2>"$WORK/stderr") || fail "dump failed: $(cat "$WORK/stderr")"
echo "$out" | head -1 | grep -Eq "^$(printf "$H" '[0-9]{2}') intact$" || fail "dump header: $(echo "$out" | head -1)"
[ "$(echo "$out" | sed -n 2p)" = "slot 1 network 69 $L1" ] || fail "dump slot 1: $(echo "$out" | sed -n 2p)"
[ "$(echo "$out" | sed -n 4p)" = "slot 3 network 5 $L3" ] || fail "dump slot 3: $(echo "$out" | sed -n 4p)"
[ "$(echo "$out" | wc -l)" = 4 ] || fail "dump printed $(echo "$out" | wc -l) lines"
# One byte of the digest changed: the header is reported damaged, the records are still shown.
cp "$LOGFILE" "$WORK/copy.dat"
printf 'X' | dd of="$WORK/copy.dat" bs=1 seek=100 conv=notrunc 2>/dev/null
out=$("$ZENTUCTL" log dump "$WORK/copy.dat" 2>/dev/null) || fail "dump of the damaged copy failed"
echo "$out" | head -1 | grep -q ' digest damaged$' || fail "damaged digest: $(echo "$out" | head -1)"
[ "$(echo "$out" | wc -l)" = 4 ] || fail "damaged copy: $(echo "$out" | wc -l) lines"

# Failures: one line "status CODE NAME".
expect 1 "" log read --company 00000001 --nsu 070001 --date 0306
expect_err "zentuctl: status 13 KR_EACCES"
expect 1 "" log read --company 00000001 --nsu 060009 --date 0306
expect_err "zentuctl: status 13 KR_EACCES"
expect 1 "" log read --company 00000001 --nsu 050001 --date 0305
expect_err "zentuctl: status 2 KR_ENOENT"
expect 1 "" log read --company 00000001 --nsu 060001 --date 1399
expect_err "zentuctl: status 22 KR_EINVAL"
expect 1 "" log rewrite --company 00000001 --nsu 060009 --date 0306 --hex "$CLOSED"
expect_err "zentuctl: status 13 KR_EACCES"
expect 1 "" log insert --company 00000001 --hex 0011
expect 1 "" log insert --hex "$CLEAR"
expect 1 "" log read --company 00000001
expect 1 "" log frobnicate
expect 1 "" log dump "$WORK/missing.dat"

# A day file whose header digest was damaged: the next insert writes the header again and says so on
# standard error, one warning line, the insert itself succeeding.
"$ZENTUCTL" log insert --company 00000001 --date 0307 --hex "$CLEAR" >/dev/null || fail "insert on the 7th"
printf 'X' | dd of="$ZENTU_ROOT/log/LOG_0307.dat" bs=1 seek=100 conv=notrunc 2>/dev/null
out=$("$ZENTUCTL" log insert --company 00000001 --date 0307 --hex "$CLEAR" 2>"$WORK/stderr") ||
  fail "insert into the damaged file failed: $(cat "$WORK/stderr")"
echo "$out" | grep -q '^070002 0307 ' || fail "insert into the damaged file printed '$out'"
expect_err "zentuctl: warning: NBIBLLOG: Arquivo '/zentu/./log/LOG_0307.dat' com cabecalho corrompido"
"$ZENTUCTL" log dump "$ZENTU_ROOT/log/LOG_0307.dat" | head -1 | grep -q ' digest intact$' ||
  fail "the damaged header was not written again"

# brand: the narrowest range wins, credit before debit, and the statuses of a lookup that finds nothing.
printf '[Geral]\r\nHabilitaBandeira=1\r\n[Credito]\r\n4=00010\r\n411111-411111=00011\r\n' >"$ZENTU_ROOT/config/bandeiras.ini"
printf '[Debito]\r\n4=00040\r\n5899-5899=00041\r\n[NomeBandeira]\r\n00011=Quatro Estreita\r\n' >>"$ZENTU_ROOT/config/bandeiras.ini"
printf '00040=Debito Quatro\r\n' >>"$ZENTU_ROOT/config/bandeiras.ini"
expect 0 "00011 Quatro Estreita" brand 4111111111111111
expect 0 "00010 " brand 4111 --credit
expect 0 "00040 Debito Quatro" brand 4111111111111111 --debit
expect 0 "00041 " brand 589900
expect 1 "" brand 6011
expect_err "zentuctl: status -2 BANDEIRA_NAO_ENCONTRADA"
expect 1 "" brand 41x1
expect_err "zentuctl: status -84 KR_EILSEQ"
expect 1 "" brand 4 --credit --debit
expect 1 "" brand
sed -i 's/HabilitaBandeira=1/HabilitaBandeira=0/' "$ZENTU_ROOT/config/bandeiras.ini"
expect 1 "" brand 4111
expect_err "zentuctl: status -1 BANDEIRA_DESLIGADA"

exit $FAILED
