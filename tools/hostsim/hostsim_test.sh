#!/bin/sh
# hostsim against the module's side of the driver queues played by zentuctl: usage errors, a missing
# module, the echo with scrambling byte for byte, the time limit and SIGTERM.
# Usage: hostsim_test.sh PATH-TO-HOSTSIM TOOLS-FOLDER
set -eu

HOSTSIM=$1
ZENTUCTL=$2/zentuctl
[ -x "$ZENTUCTL" ] || { echo "FAIL: zentuctl not built in $2" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/hostsim-test-XXXXXX")
PIDS=""
cleanup() {
  # TERM, which timeout(1) passes on to the zentuctl it watches and hostsim answers with a clean exit.
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
# KEEP=1 leaves the scratch folder behind for a look after a failure.
trap cleanup EXIT; [ -n "${KEEP:-}" ] && trap - EXIT
ZENTU_ROOT="$WORK/root"
export ZENTU_ROOT
SOCKETS="$ZENTU_ROOT/run/mailslot/Zentu/Drivers"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for FILE TEXT: until FILE holds TEXT, 20 s at most.
wait_for() {
  i=0
  while ! grep -qF -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || { cat "$1" >&2 || true; fail "no '$2' in $1"; }
    sleep 0.1
  done
}

# wait_exit PID: its exit status in RC. Every process waited for has a bound of its own (hostsim's
# --time-limit, timeout(1) around zentuctl), so this never hangs.
wait_exit() {
  RC=0
  wait "$1" || RC=$?
}

# ---- Usage ----------------------------------------------------------------------------------------------
"$HOSTSIM" --help >"$WORK/help" || fail "--help exited $?"
for opt in --network --responder --scramble --count --time-limit --timeout --root "READY network=" \
  "ANNOUNCE 4096" "RX class=" "TX class=" "SHORT len=" "END handled="; do
  grep -qF -- "$opt" "$WORK/help" || fail "--help does not document $opt"
done
for args in "--bogus" "--count" "--count x" "--count -1" "--network 65536" "--responder nobody" "--root relative"; do
  rc=0
  # shellcheck disable=SC2086
  "$HOSTSIM" $args >/dev/null 2>"$WORK/err" || rc=$?
  [ $rc -eq 2 ] || fail "hostsim $args exited $rc, not 2"
  grep -q "hostsim:" "$WORK/err" || fail "hostsim $args says nothing on standard error"
done

# ---- No module: gives up after --timeout, names the queue, leaves no socket behind -----------------------
rc=0
timeout 20 "$HOSTSIM" --network 70 --timeout 1 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ $rc -eq 1 ] || fail "without a module hostsim exited $rc, not 1"
grep -qF "Zentu/Drivers/RX-1y" "$WORK/err" || fail "the missing queue is not named: $(cat "$WORK/err")"
[ ! -e "$SOCKETS/TX-1y" ] || fail "TX-1y left behind"

# ---- Echo with scrambling, against zentuctl as the module -----------------------------------------------
timeout 30 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 3 >"$WORK/modulo" 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --responder echo --scramble --count 2 --time-limit 30 >"$WORK/hostsim" 2>"$WORK/hostsim.err" &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/hostsim" "READY network=69 tx=Zentu/Drivers/TX-1x rx=Zentu/Drivers/RX-1x"
"$ZENTUCTL" queue send Zentu/Drivers/TX-1x --control 4096 >/dev/null
# class 0, key "00000042", "0200ABC"
"$ZENTUCTL" queue send Zentu/Drivers/TX-1x --hex 00303030303030343230323030414243 >/dev/null
# too short for an envelope
"$ZENTUCTL" queue send Zentu/Drivers/TX-1x --hex 0130 >/dev/null
wait_exit $HS
[ $RC -eq 0 ] || fail "hostsim exited $RC after --count 2: $(cat "$WORK/hostsim.err")"
wait_exit $RECV
[ $RC -eq 0 ] || fail "zentuctl recv exited $RC: $(cat "$WORK/modulo")"
cat >"$WORK/hostsim.expected" <<'EOF'
TX class=127 scrambled=0 key=00000000 len=0 msg=
READY network=69 tx=Zentu/Drivers/TX-1x rx=Zentu/Drivers/RX-1x
ANNOUNCE 4096
RX class=0 scrambled=0 key=00000042 len=7 msg=0200ABC
  error TAMANHO ERRADO
TX class=0 scrambled=1 key=00000042 len=7 msg=0200ABC
  error TAMANHO ERRADO
SHORT len=2
END handled=2
EOF
cmp -s "$WORK/hostsim.expected" "$WORK/hostsim" || { diff "$WORK/hostsim.expected" "$WORK/hostsim" >&2 || true; fail "hostsim lines differ"; }
# The announcement, the switch (class 127, key of zeros) and the echo: class 0x80, the key, and "0200ABC"
# scrambled (chain, then the shuffle by the middle byte).
cat >"$WORK/modulo.expected" <<'EOF'
status 305 KR_NEGREQUEST
ok 9 7F3030303030303030
ok 16 8030303030303034322EBC231E83301E
EOF
cmp -s "$WORK/modulo.expected" "$WORK/modulo" || { diff "$WORK/modulo.expected" "$WORK/modulo" >&2 || true; fail "the module side got other bytes"; }
[ ! -e "$SOCKETS/TX-1x" ] || fail "TX-1x left behind after a normal end"

# ---- Time limit and SIGTERM -----------------------------------------------------------------------------
timeout 60 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 1000 >/dev/null 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --count 3 --time-limit 1 >"$WORK/limite" 2>&1 &
HS=$!
PIDS="$PIDS $HS"
wait_exit $HS
[ $RC -eq 3 ] || fail "the time limit before --count exited $RC, not 3"
grep -qx "END handled=0" "$WORK/limite" || fail "no END line at the time limit"

"$HOSTSIM" --time-limit 30 >"$WORK/sinal" 2>&1 &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/sinal" "READY"
kill -TERM $HS
wait_exit $HS
[ $RC -eq 0 ] || fail "SIGTERM gave exit $RC, not a clean 0"
grep -qx "END handled=0" "$WORK/sinal" || fail "no END line after SIGTERM"
[ ! -e "$SOCKETS/TX-1x" ] || fail "TX-1x left behind after SIGTERM"
kill $RECV 2>/dev/null || true

# ---- The Calvane host ------------------------------------------------------------------------------------
# zentuctl plays the module: it builds host messages with the module's field table (iso encode), sends
# them in envelopes on TX-1x and reads what comes back on RX-1x; iso decode parses every answer.
FIXTURES=$(cd "$(dirname "$0")/fixtures" && pwd)
TABLES="$FIXTURES/tabelas_3aid.txt"

hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr abcdef ABCDEF; }
# encode LINE...: the host message of MTI=/Fnnn= lines.
encode() { printf '%s\n' "$@" | "$ZENTUCTL" iso encode; }
# send_env KEY MSG: an envelope of class 0 with routing key KEY (8 characters), as the module sends it.
send_env() { "$ZENTUCTL" queue send Zentu/Drivers/TX-1x --hex "00$(hexof "$1")$(hexof "$2")" >/dev/null; }
# answer N FILE: the Nth line of a recv output file, decoded: "KEY=<hex of the routing key>", then the
# host message's MTI= and Fnnn= lines.
answer() {
  line=$(sed -n "$1p" "$2")
  case $line in "ok "*) ;; *) fail "line $1 of $2 is not a message: $line" ;; esac
  hex=${line##* }
  echo "KEY=$(printf '%s' "$hex" | cut -c3-18)"
  "$ZENTUCTL" iso decode --hex "$(printf '%s' "$hex" | cut -c19-)" || fail "answer $1 does not parse"
}
field() { sed -n "s/^F$1=//p" "$2"; }
# tables STREAM: one line "ID LEN DATA" per table of a field 48/62 stream; "broken" for a bad header.
tables() {
  printf '%s' "$1" | awk '{ s = $0
    while (length(s) > 0) {
      if (length(s) < 6) { print "broken"; exit }
      id = substr(s, 1, 3); n = substr(s, 4, 3) + 0
      if (n == 0 || n > length(s) - 6) { print "broken"; exit }
      print id, n, substr(s, 7, n); s = substr(s, 7 + n)
    } }'
}

# The fixture itself: the records the module will check, and AIDs paired with TAG records by their index.
sed -n 's/^AID //p' "$TABLES" >"$WORK/aids"
sed -n 's/^CAKEY //p' "$TABLES" >"$WORK/cakeys"
sed -n 's/^TAG //p' "$TABLES" >"$WORK/tags"
[ "$(wc -l <"$WORK/aids")" -eq 3 ] && [ "$(wc -l <"$WORK/cakeys")" -eq 2 ] && [ "$(wc -l <"$WORK/tags")" -eq 3 ] ||
  fail "the fixture needs 3 AIDs, 2 CA keys and 3 TAG records"
awk 'length($0) != 284 { exit 1 }' "$WORK/aids" || fail "an AID record is not 284 characters"
awk 'length($0) != 611 { exit 1 }' "$WORK/cakeys" || fail "a CA key record is not 611 characters"
while read -r aid; do
  idx=$(printf '%s' "$aid" | cut -c7-8)
  cut -c5-6 "$WORK/tags" | grep -qx "$idx" || fail "AID index $idx has no TAG record"
  printf '%s' "$aid" | cut -c11-42 | grep -q '^A0000000' || fail "AID without an A0000000 application id"
done <"$WORK/aids"

# ---- A table load over three answers, as the module's continuations drive it ----------------------------
OPENING=$(encode MTI=0800 F007=1213101010 F011=000101 F012=101010 F013=1213 F042=MERCHANT0000001 \
  F048=001003000 F061=001011KR3DESv1.00004000 F070=001)
# cont CONTINUATION NSU: the continuation "0800" the module sends after an "0810" with field 70 "100".
cont() {
  encode MTI=0800 F007=1213101011 "F011=$2" F012=101011 F013=1213 F042=MERCHANT0000001 \
    "F048=001003000002006$1" F070=100
}
timeout 30 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 4 >"$WORK/load.recv" 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --tables "$TABLES" --per-answer 3 --count 3 --time-limit 30 >"$WORK/load.out" 2>"$WORK/load.err" &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/load.out" "READY"
send_env 00000101 "$OPENING"
wait_for "$WORK/load.out" "LOAD records=1-3 of 8 more"
send_env 00000102 "$(cont 000003 000102)"
wait_for "$WORK/load.out" "LOAD records=4-6 of 8 more"
send_env 00000103 "$(cont 000006 000103)"
wait_exit $HS
[ $RC -eq 0 ] || fail "hostsim exited $RC in the load: $(cat "$WORK/load.err")"
wait_exit $RECV
grep -qx "LOAD records=7-8 of 8 last" "$WORK/load.out" || fail "no last answer: $(grep LOAD "$WORK/load.out")"
: >"$WORK/records"
for n in 2 3 4; do
  answer $n "$WORK/load.recv" >"$WORK/a$n"
  grep -qx "MTI=0810" "$WORK/a$n" || fail "answer $n is not an 0810"
  [ "$(field 039 "$WORK/a$n")" = 00 ] || fail "answer $n: field 39"
  [ "$(field 042 "$WORK/a$n")" = MERCHANT0000001 ] || fail "answer $n: field 42 not the request's"
  [ "$(field 061 "$WORK/a$n")" = "$(sed -n 's/^KEYS //p' "$TABLES")" ] || fail "answer $n: field 61 not the file's keys"
  tables "$(field 048 "$WORK/a$n")$(field 062 "$WORK/a$n")" >"$WORK/t$n"
  grep -q broken "$WORK/t$n" && fail "answer $n: broken stream"
  grep -qx "001 3 007" "$WORK/t$n" || fail "answer $n: no version table"
  grep -v '^00[12] ' "$WORK/t$n" >>"$WORK/records"
done
[ "$(field 011 "$WORK/a2")" = 000101 ] && [ "$(field 011 "$WORK/a4")" = 000103 ] || fail "field 11 not echoed"
grep -q "^KEY=$(hexof 00000102)\$" "$WORK/a3" || fail "the answer does not carry the request's routing key"
[ "$(field 070 "$WORK/a2")$(field 070 "$WORK/a3")$(field 070 "$WORK/a4")" = 100100001 ] ||
  fail "field 70 of the three answers: 100, 100, 001"
grep -qx "002 6 000003" "$WORK/t2" && grep -qx "002 6 000006" "$WORK/t3" || fail "continuation tables"
grep -q '^002 ' "$WORK/t4" && fail "the last answer carries a continuation table"
# Every record went out once, in the file's order, with its table id.
{ sed 's/^/101 284 /' "$WORK/aids"; sed 's/^/103 611 /' "$WORK/cakeys"; awk '{ print "102", length($0), $0 }' "$WORK/tags"; } >"$WORK/records.expected"
cmp -s "$WORK/records" "$WORK/records.expected" || { diff "$WORK/records.expected" "$WORK/records" | cut -c1-80 >&2; fail "records differ"; }

# ---- The same version already loaded: no records; one answer holds everything when allowed ----------------
timeout 30 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 3 >"$WORK/v.recv" 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --tables "$FIXTURES/tabelas_1aid.txt" --keys "" --count 2 --time-limit 30 >"$WORK/v.out" 2>"$WORK/v.err" &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/v.out" "READY"
send_env 00000201 "$(encode MTI=0800 F007=1213101010 F011=000201 F012=101010 F013=1213 F042=M1 F048=001003002 F070=001)"
wait_for "$WORK/v.out" "LOAD none version=002"
send_env 00000202 "$OPENING"
wait_exit $HS
wait_exit $RECV
answer 2 "$WORK/v.recv" >"$WORK/v2"
[ "$(field 048 "$WORK/v2")" = 001003002 ] && [ "$(field 070 "$WORK/v2")" = 001 ] || fail "a current version gets records"
grep -q '^F061=' "$WORK/v2" && fail '--keys "" still sends field 61'
answer 3 "$WORK/v.recv" >"$WORK/v3"
heads=$(tables "$(field 048 "$WORK/v3")$(field 062 "$WORK/v3")" | awk '{ printf "%s %s ", $1, $2 }')
[ "$heads" = "001 3 101 284 103 611 102 $(awk '{ print length($0) }' "$WORK/tags" | head -1) " ] || fail "a one-answer load: $heads"
[ -n "$(field 062 "$WORK/v3")" ] || fail "the records that do not fit field 48 go to field 62"
[ "$(field 070 "$WORK/v3")" = 001 ] || fail "a one-answer load must end with 001"

# ---- Sales, cancellations and advices: approved, refused, held; probes -----------------------------------
sale() { # NSU [F055]
  encode MTI=0200 F003=003660 F004=000000001500 F007=1213101010 "F011=$1" F012=101010 F013=1213 \
    F022=051 F035=4000000000000002=30122010000000000 F041=T0000001 F042=MERCHANT0000001 F052=0123456789ABCDEF \
    F067=01 ${2:+"F055=$2"}
}
timeout 30 "$ZENTUCTL" queue recv Zentu/Drivers/RX-1x --count 7 >"$WORK/s.recv" 2>&1 &
RECV=$!
PIDS="$PIDS $RECV"
"$HOSTSIM" --refuse 51:nsu=000002 --refuse-text "Saldo insuficiente" --no-answer nth=3 --doc 41 \
  --receipt "VIA CLIENTE@VALOR 15,00" --probe 000009,1212,MERCHANT0000001 --count 7 --time-limit 30 \
  >"$WORK/s.out" 2>"$WORK/s.err" &
HS=$!
PIDS="$PIDS $HS"
wait_for "$WORK/s.out" "READY"
send_env 00000001 "$(sale 000001 9F0607A0000000031010)"
send_env 00000002 "$(sale 000002)"
send_env 00000003 "$(sale 000003)"
send_env 00000004 "$(encode MTI=0400 F003=003660 F004=000000001500 F007=1213101010 F011=000004 F012=101010 \
  F013=1213 F035=4000000000000002=3012 F041=T0000001 F042=MERCHANT0000001 F061=000000 \
  F090=020000000112131010100000000000000000000000 F125=000041)"
send_env 00980001 "$(encode MTI=0420 F003=003660 F004=000000001500 F007=1213101010 F011=980001 F012=101010 \
  F013=1213 F041=T0000001 F042=MERCHANT0000001 F061=000000 F090=020000000112131010100000000000000000000000)"
send_env 00000001 "$(encode MTI=0202 F003=003660 F004=000000001500 F007=1213101010 F011=000001 F012=101010 \
  F013=1213 F039=00 F041=T0000001 F042=MERCHANT0000001 F127=000041)"
wait_for "$WORK/s.out" "RX class=0 scrambled=0 key=00000001 len="
kill -USR1 $HS
# The module's "0610" to the first probe.
send_env 00000009 "$(encode MTI=0610 F003=000000 F004=000000000000 F007=1213101010 F011=000009 F012=101010 \
  F013=1212 F039=77 F042=MERCHANT0000001 F127=000000)"
wait_exit $HS
[ $RC -eq 0 ] || fail "hostsim exited $RC in the sales: $(cat "$WORK/s.err")"
wait_exit $RECV
grep -qx "NOANSWER nsu=000003 reason=held" "$WORK/s.out" || fail "the third message was not held"
grep -qx "PROBE-ANSWER nsu=000009 code=77" "$WORK/s.out" || fail "the 0610 was not reported"
grep -q '^  F052=\*\{16\}$' "$WORK/s.out" || fail "the PIN block is printed in clear"
grep -q '^  F035=400000\*\{6\}0002=' "$WORK/s.out" || fail "track 2 is not masked"
grep -q '4000000000000002' "$WORK/s.out" && fail "a card number printed in clear"
# recv: the announcement, the probe of --probe, 0210, 0210 (refused), 0410, 0430, the probe of SIGUSR1.
answer 2 "$WORK/s.recv" >"$WORK/p1"
grep -qx MTI=0600 "$WORK/p1" && [ "$(field 011 "$WORK/p1")$(field 013 "$WORK/p1")$(field 042 "$WORK/p1")" = 0000091212MERCHANT0000001 ] ||
  fail "the --probe 0600: $(cat "$WORK/p1")"
answer 3 "$WORK/s.recv" >"$WORK/r1"
grep -qx MTI=0210 "$WORK/r1" || fail "no 0210"
for f in 003:003660 004:000000001500 011:000001 013:1213 039:00 041:T0000001 042:MERCHANT0000001 \
  062:"FVIA CLIENTE@VALOR 15,00" 067:01 127:000041 055:8A023030; do
  [ "$(field "${f%%:*}" "$WORK/r1")" = "${f#*:}" ] || fail "approved 0210 field ${f%%:*}: $(field "${f%%:*}" "$WORK/r1")"
done
answer 4 "$WORK/s.recv" >"$WORK/r2"
[ "$(field 011 "$WORK/r2")$(field 039 "$WORK/r2")" = 00000251 ] || fail "refused 0210"
[ "$(field 062 "$WORK/r2")" = "DSaldo insuficiente" ] || fail "refused 0210 field 62"
grep -q '^F127=' "$WORK/r2" && fail "a refused answer carries a document number"
grep -q '^F055=' "$WORK/r2" && fail "field 55 without chip data in the request"
answer 5 "$WORK/s.recv" >"$WORK/r4"
[ "$(sed -n 1,2p "$WORK/r4" | tail -1)" = MTI=0410 ] && [ "$(field 127 "$WORK/r4")" = 000042 ] && [ "$(field 039 "$WORK/r4")" = 00 ] ||
  fail "0410: $(cat "$WORK/r4")"
answer 6 "$WORK/s.recv" >"$WORK/r5"
grep -qx MTI=0430 "$WORK/r5" && [ "$(field 011 "$WORK/r5")" = 980001 ] || fail "0430"
answer 7 "$WORK/s.recv" >"$WORK/p2"
grep -qx MTI=0600 "$WORK/p2" && [ "$(field 011 "$WORK/p2")$(field 127 "$WORK/p2")" = 000004000042 ] ||
  fail "the SIGUSR1 probe is not for the latest 0400: $(cat "$WORK/p2")"

# ---- Usage of the host's options --------------------------------------------------------------------------
printf 'VERSION 001\nAID 284TOOSHORT\n' >"$WORK/bad.txt"
for args in "--refuse 5" "--refuse 05:nsu=12" "--no-answer nth=0" "--no-answer some" "--final-code 1" \
  "--tables $WORK/none.txt" "--tables $WORK/bad.txt" "--responder echo --refuse 05" "--probe 1,2"; do
  rc=0
  # shellcheck disable=SC2086
  "$HOSTSIM" $args >/dev/null 2>"$WORK/err" || rc=$?
  [ $rc -eq 2 ] || fail "hostsim $args exited $rc, not 2"
done
"$HOSTSIM" --tables "$WORK/bad.txt" 2>&1 | grep -q "bad.txt:2: AID record of 11, not 284" || fail "a bad record is not named"

echo "hostsim_test: ok"
