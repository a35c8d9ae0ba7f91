#!/bin/sh
# Runs pdvsim as the core against pdvsim --module-echo (the module's own link code answering plain
# answers), each case in a product root of its own. $1: the pdvsim binary; $2: the build's tools folder.
set -u

PDVSIM=$1
[ -x "$2/zentuctl" ] || { echo "FAIL: zentuctl not built in $2" >&2; exit 1; }
RAIZ_BASE=$(mktemp -d "${TMPDIR:-/tmp}/pdvsim-test-XXXXXX") || exit 1
PIDS=""
FALHAS=0

limpa() {
  for p in $PIDS; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$RAIZ_BASE"
}
trap limpa EXIT

falha() {
  echo "FAIL: $*" >&2
  FALHAS=$((FALHAS + 1))
}

# nova_raiz NAME: a fresh product root for one case.
nova_raiz() {
  ZENTU_ROOT="$RAIZ_BASE/$1"
  mkdir -p "$ZENTU_ROOT"
  export ZENTU_ROOT
}

# espera_linha FILE PATTERN: polls up to 15 s for a line matching PATTERN.
espera_linha() {
  i=0
  while [ $i -lt 150 ]; do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# modulo NAME [OPTIONS]: starts the stand-in module in the background; its output in $ZENTU_ROOT/NAME.out
# and .err, its pid in MODULO.
modulo() {
  nome=$1
  shift
  "$PDVSIM" --module-echo --time-limit 30 "$@" >"$ZENTU_ROOT/$nome.out" 2>"$ZENTU_ROOT/$nome.err" &
  MODULO=$!
  PIDS="$PIDS $MODULO"
}

# espera_fim PID: the exit code of a background module. Every module runs with --time-limit 30, so this
# never waits longer than that.
espera_fim() {
  wait "$1"
}

# nucleo NAME ARGS...: runs the core side; output in $ZENTU_ROOT/NAME.out and .err, exit code in RC.
nucleo() {
  nome=$1
  shift
  "$PDVSIM" "$@" >"$ZENTU_ROOT/$nome.out" 2>"$ZENTU_ROOT/$nome.err"
  RC=$?
}

PEDIDO='kind=1 func=0x38 term=T0000001 pdv=007 seq=1 emp=00000001 ver=768 -- 1 2 ;0000000000000000=0000? 1000'

# ---- Command line ---------------------------------------------------------------------------------------
"$PDVSIM" --help | grep -q '^Usage: pdvsim' || falha "--help"
nova_raiz uso
"$PDVSIM" 'kind=1 bogus' >/dev/null 2>&1
[ $? -eq 1 ] || falha "a bad script line must give exit code 1"
"$PDVSIM" 'kind=300' >/dev/null 2>&1
[ $? -eq 1 ] || falha "kind above 255 must give exit code 1"
"$PDVSIM" --frobnicate >/dev/null 2>&1
[ $? -eq 1 ] || falha "an unknown option must give exit code 1"

# ---- No module: the core gives up waiting for the request queue -----------------------------------------
nova_raiz semmodulo
nucleo core --timeout 0.5 "$PEDIDO"
[ $RC -eq 4 ] || falha "without a module the exit code must be 4"
# Numbers are decimal or 0x hexadecimal: a leading zero is no octal ("010" is network 10, queue "...a"),
# and signs, stray characters and a bare "0x" are refused.
nucleo rede --timeout 0.5 --net 010 'kind=08 func=0x0A seq=09'
[ $RC -eq 4 ] || falha "decimal numbers with leading zeros refused: exit code $RC ($(cat "$ZENTU_ROOT/rede.err"))"
grep -q 'Zentu/queues/pdvwr\.a not there' "$ZENTU_ROOT/rede.err" || falha "--net 010 is not network 10: $(cat "$ZENTU_ROOT/rede.err")"
for ruim in 'kind=+1' 'kind=1x' 'kind=0x' 'kind=-0' 'seq=0x1g' 'sleep 0x'; do
  "$PDVSIM" --timeout 0 "$ruim" >/dev/null 2>&1
  [ $? -eq 1 ] || falha "script line '$ruim' must give exit code 1"
done
for ruim in '+69' '069x' '0x'; do
  "$PDVSIM" --timeout 0 --net "$ruim" >/dev/null 2>&1
  [ $? -eq 1 ] || falha "--net '$ruim' must give exit code 1"
done

# ---- A request goes in, the plain answer comes out decoded ----------------------------------------------
nova_raiz resposta
modulo eco --count 2 --echo-text 'Aprovado 1' --echo-kind 0 --echo-code S4
nucleo core --count 1 --time-limit 15 "$PEDIDO"
[ $RC -eq 0 ] || falha "core run: exit code $RC ($(cat "$ZENTU_ROOT/core.err"))"
grep -q '^sent ver=768 kind=1 func=56 term=T0000001 pdv=007 seq=1 res=00000000 emp=00000001 bodylen=' \
  "$ZENTU_ROOT/core.out" || falha "sent line"
grep -q '^msg route=7 ver=768 kind=0 func=56 term=T0000001 pdv=007 seq=1 res=00000000 emp=00000001 bodylen=99 len=129$' \
  "$ZENTU_ROOT/core.out" || falha "answer header line: $(grep '^msg' "$ZENTU_ROOT/core.out")"
grep -q '^item tag=D form=short len=10 data=Aprovado 1$' "$ZENTU_ROOT/core.out" || falha "item D"
grep -q '^item tag=H form=short len=85 data=S4\\x00' "$ZENTU_ROOT/core.out" || falha "item H"
grep -q '^control 4096$' "$ZENTU_ROOT/core.out" || falha "the module's announcement 4096"
grep -q '^recv ver=768 kind=1 func=56 term=T0000001 pdv=007 .*bodylen=' "$ZENTU_ROOT/eco.out" ||
  falha "module side did not see the request"

# ---- The core restarts: the module acknowledges the new announcement and answers again -------------------
# The second core re-creates the answer queue, so the module's first write fails and it opens the queue
# again; its reading goes on.
nucleo core2 --count 1 --time-limit 15 'kind=1 func=2 term=T0000002 pdv=012 -- x'
[ $RC -eq 0 ] || falha "second core run: $(cat "$ZENTU_ROOT/core2.err")"
grep -q '^msg route=12 ver=0 kind=0 func=2 term=T0000002 pdv=012 ' "$ZENTU_ROOT/core2.out" ||
  falha "no answer after the core restarted"
espera_fim "$MODULO"
RC=$?
[ $RC -eq 0 ] || falha "module did not end after two answers: exit code $RC"
grep -q 'Erro - DosWriteQueue' "$ZENTU_ROOT/eco.err" || falha "module did not report the dead answer queue"

# ---- A script on standard input, with a wait between requests; long fields ------------------------------
nova_raiz script
LONGO=$(printf '%0300d' 0)
modulo eco --count 2 --echo-text "$LONGO"
printf '# two requests\n%s\nwait 1\n\nkind=1 func=3 pdv=999 -- ""\n' "$PEDIDO" |
  nucleo core --count 1 --time-limit 15 -
[ $RC -eq 0 ] || falha "script run: $(cat "$ZENTU_ROOT/core.err")"
[ "$(grep -c '^msg ' "$ZENTU_ROOT/core.out")" -eq 2 ] || falha "two answers expected"
[ "$(grep -c "^item tag=D form=long len=300 data=$LONGO\$" "$ZENTU_ROOT/core.out")" -eq 2 ] || falha "long D item"
grep -q '^msg route=999 .*bodylen=392 len=422$' "$ZENTU_ROOT/core.out" || falha "long answer sizes"
# Order: the second request goes out only after the first answer came in.
awk '/^sent/{s++} /^msg/{if (s != ++m) bad=1} END{exit bad}' "$ZENTU_ROOT/core.out" || falha "wait did not wait"
espera_fim "$MODULO"

# ---- A malformed request: the body length is cut to what arrived, the PDV number routes to 0 ------------
nova_raiz malformado
modulo eco --count 1
nucleo core --count 1 --time-limit 15 'kind=1 func=2 pdv=7x bodylen=999 -- ab'
[ $RC -eq 0 ] || falha "malformed run: $(cat "$ZENTU_ROOT/core.err")"
grep -q '^recv .* pdv=7x\\x00 .*bodylen=3 len=33$' "$ZENTU_ROOT/eco.out" || falha "body length not cut: $(cat "$ZENTU_ROOT/eco.out")"
grep -q '^msg route=7 ' "$ZENTU_ROOT/core.out" || falha "a PDV number 7x must route to 7"
espera_fim "$MODULO"

# ---- Time limit: fewer answers than asked for ends with code 3 ------------------------------------------
nova_raiz limite
modulo eco --count 1
nucleo core --count 3 --time-limit 1 "$PEDIDO"
[ $RC -eq 3 ] || falha "time limit must give exit code 3"
[ "$(grep -c '^msg ' "$ZENTU_ROOT/core.out")" -eq 1 ] || falha "the one answer must still be printed"
espera_fim "$MODULO"

# ---- SIGTERM while the module waits for the core's answer queue: exit code 0 ----------------------------
nova_raiz parada
export ZENTRACE=ON
modulo eco
unset ZENTRACE
espera_linha "$ZENTU_ROOT/eco.out" '^Entrando loop DosOpenQueue RD (Zentu/queues/pdvrd.1x)$' ||
  falha "module never reached the waiting open"
kill -TERM "$MODULO"
espera_fim "$MODULO"
RC=$?
[ $RC -eq 0 ] || falha "SIGTERM during the waiting open: exit code $RC"

# ---- SIGTERM while serving: exit code 0 ------------------------------------------------------------------
nova_raiz parada2
modulo eco
nucleo core --count 1 --time-limit 15 "$PEDIDO"
[ $RC -eq 0 ] || falha "serving run: $(cat "$ZENTU_ROOT/core.err")"
kill -TERM "$MODULO"
espera_fim "$MODULO"
RC=$?
[ $RC -eq 0 ] || falha "SIGTERM while serving: exit code $RC"

# ---- Request verbs: the bytes a stand-in reader of the request queue gets ------------------------------
# zentuctl creates the module's request queue and prints every message as hexadecimal.
ZENTUCTL=$2/zentuctl
hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr abcdef ABCDEF; }
# corpo FIELD...: the body of NUL-terminated fields, in hexadecimal.
corpo() {
  for c in "$@"; do printf '%s00' "$(hexof "$c")"; done
}
# cabecalho KIND FUNC SEQ BODY-HEX [TERMINAL]: a request of the defaults below (version 768, terminal
# T0000042, PDV 007, company 00000042), in hexadecimal.
cabecalho() {
  n=$((${#4} / 2))
  printf '0003%02X%02X%s%s%02X00000000%s%02X%02X%s' "$1" "$2" "$(hexof "${5:-T0000042}")" "$(hexof 007)" "$3" \
    "$(hexof 00000042)" $((n % 256)) $((n / 256)) "$4"
}
# leitor NAME COUNT: zentuctl reading the request queue in the background (output in NAME.recv), once
# its socket is there.
leitor() {
  timeout 20 "$ZENTUCTL" queue recv Zentu/queues/pdvwr.1x --count "$2" >"$ZENTU_ROOT/$1.recv" 2>&1 &
  LEITOR=$!
  PIDS="$PIDS $LEITOR"
  i=0
  while [ ! -S "$ZENTU_ROOT/run/mailslot/Zentu/queues/pdvwr.1x" ] && [ $i -lt 150 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}
# nucleo_bg ARGS...: the core side in the background; output in core.out and .err, pid in NUCLEO. Every
# run has a --time-limit, so waiting for it is bounded.
nucleo_bg() {
  "$PDVSIM" "$@" >"$ZENTU_ROOT/core.out" 2>"$ZENTU_ROOT/core.err" &
  NUCLEO=$!
  PIDS="$PIDS $NUCLEO"
}
TRILHA=';4000000000000002=30122010000000000?'
PADROES='--company 00000042 --terminal T0000042 --pdv 007 --seq 5'

nova_raiz verbos
leitor bytes 13
# shellcheck disable=SC2086
nucleo core --time-limit 15 $PADROES 'open' 'open load' 'close silent' \
  "credit track=$TRILHA amount=1500 pin=0123456789ABCDEF inst=3 plan=2 expiry=3012 ECHO:MIG3DH00000" \
  "debit amount=2500 track=$TRILHA pin=0123456789ABCDEF" \
  "cancel-credit track=$TRILHA amount=1500 doc=41 date=1312" \
  "cancel-debit track=$TRILHA\\x04XYZ amount=2500 doc=000042" \
  "chip type=debit track=$TRILHA aid=A0000000031010 ind7=3 EMV:1 DPCHIP:03003051;" \
  'load' 'confirm date=1213 nsu=000123' 'undo-last seq=9' 'reconfirm date=1213 nsu=000124 emp=00000099'
[ $RC -eq 0 ] || falha "verbs: exit code $RC ($(cat "$ZENTU_ROOT/core.err"))"
wait "$LEITOR"
{
  echo 'status 305 KR_NEGREQUEST'
  for m in \
    "$(cabecalho 1 1 5 "")" \
    "$(cabecalho 1 3 6 "$(corpo SolicitaCarga)")" \
    "$(cabecalho 1 4 7 "")" \
    "$(cabecalho 1 0x38 8 "$(corpo 1 2 "$TRILHA" 1500 3 "" 3012 "" "" 0123456789ABCDEF ECHO:MIG3DH00000)")" \
    "$(cabecalho 1 0x20 9 "$(corpo 2500 "$TRILHA" 0123456789ABCDEF)")" \
    "$(cabecalho 1 0x36 10 "$(corpo "$TRILHA" 1500 41 1312)")" \
    "$(cabecalho 1 0x23 11 "$(hexof "$TRILHA")04$(hexof XYZ)00$(corpo 2500 000042 "")")" \
    "$(cabecalho 1 21 12 "$(corpo 1 "$TRILHA" "" "" A0000000031010 "" 3 0 EMV:1 'DPCHIP:03003051;')")" \
    "$(cabecalho 1 0xF0 13 "$(corpo 31)")" \
    "$(cabecalho 0x80 0 14 "$(corpo 1213000123)")" \
    "$(cabecalho 2 0 9 "")"; do
    echo "ok $((${#m} / 2)) $m"
  done
} >"$ZENTU_ROOT/bytes.expected"
head -12 "$ZENTU_ROOT/bytes.recv" | cmp -s "$ZENTU_ROOT/bytes.expected" - ||
  { head -12 "$ZENTU_ROOT/bytes.recv" | diff "$ZENTU_ROOT/bytes.expected" - >&2; falha "request bytes differ"; }
# The last one: kind 0x86, a company of its own, the sequence going on from undo-last's 9.
grep -q "^ok 41 00038600$(hexof T0000042)$(hexof 007)0A00000000$(hexof 00000099)0B00$(hexof 1213000124)00\$" \
  "$ZENTU_ROOT/bytes.recv" || falha "reconfirm bytes: $(tail -1 "$ZENTU_ROOT/bytes.recv")"

# Verbs that cannot be built end the run before anything is sent.
for ruim in 'credit amount=1' 'debit amount=1 track=1=1 pin=1 bogus=2' 'debit amount=1 track=1=1 pin=1 loud' \
  'confirm date=1213' 'confirm date=121 nsu=000001' 'chip track=1=1 type=prepaid' 'open func=300' \
  'credit track=1=1 amount=1 emp=123456789'; do
  "$PDVSIM" --timeout 0 "$ruim" >/dev/null 2>&1
  [ $? -eq 1 ] || falha "verb line '$ruim' must give exit code 1"
done
"$PDVSIM" --company 123456789 >/dev/null 2>&1
[ $? -eq 1 ] || falha "--company longer than 8 must give exit code 1"

# ---- Answers as an operator reads them; a confirmation that takes its reference from them ---------------
# item TAG-HEX DATA: one short item of an answer body, in hexadecimal.
item() { printf '%02X%s%s' $((${#2} + 1)) "$1" "$(hexof "$2")"; }
# The service announcement (function 254, terminal "********") and an approved credit answer with a
# display text, two receipt lines, a cut mark and the 'H' and 'Z' items of a host answer.
ANUNCIO=$(cabecalho 0 254 0 "$(item 79 '1;7;')" '********' | sed "s/^0003/0000/")
H='001213101010000000041MERCHANT00000011234560000000000000000000REDE CALVANE    00012369'
RESPOSTA=$(cabecalho 0 0x38 5 "$(item 44 'Transacao aprovada')$(item 49 'VIA CLIENTE')$(item 49 '')012F$(item 48 "$H")$(item 5A 121300012369)")

nova_raiz operador
leitor op 3
# shellcheck disable=SC2086
nucleo_bg --time-limit 15 $PADROES "credit track=$TRILHA amount=1500 pin=0123456789ABCDEF" 'wait-answer 1' 'confirm'
espera_linha "$ZENTU_ROOT/op.recv" '^ok ' || falha "the credit request never came"
"$ZENTUCTL" queue send Zentu/queues/pdvrd.1x --hex "0000$ANUNCIO" >/dev/null || falha "announcement not sent"
"$ZENTUCTL" queue send Zentu/queues/pdvrd.1x --hex "0700$RESPOSTA" >/dev/null || falha "answer not sent"
wait "$NUCLEO"
RC=$?
[ $RC -eq 0 ] || falha "operator run: exit code $RC ($(cat "$ZENTU_ROOT/core.err"))"
wait "$LEITOR"
printf '%s\n' 'announce services=1;7;' 'answer code=0 func=56' 'display Transacao aprovada' 'print VIA CLIENTE' \
  'print' 'print-cut' \
  'host code=00 date=1213 time=101010 doc=000000041 merchant=MERCHANT0000001 auth=123456 orig-doc=000000000 orig-date=0000 orig-time=000000 network=REDE\x20CALVANE\x20\x20\x20\x20 nsu=000123 net=69' \
  'ref date=1213 nsu=000123 net=69' >"$ZENTU_ROOT/op.expected"
grep -E '^(announce|answer|display|print|host|ref) ?' "$ZENTU_ROOT/core.out" | cmp -s "$ZENTU_ROOT/op.expected" - ||
  { grep -E '^(announce|answer|display|print|host|ref)' "$ZENTU_ROOT/core.out" | diff "$ZENTU_ROOT/op.expected" - >&2; falha "operator lines differ"; }
grep -q "^ok 41 00038000.*$(hexof 1213000123)00\$" "$ZENTU_ROOT/op.recv" ||
  falha "the confirmation does not carry the Z item's date and NSU: $(tail -1 "$ZENTU_ROOT/op.recv")"

# ---- Waiting for answers: announcements do not count, a missing answer ends with code 3 -------------------
nova_raiz semresposta
leitor nada 2
# shellcheck disable=SC2086
nucleo_bg --time-limit 1 $PADROES 'open' 'wait-answer 1'
espera_linha "$ZENTU_ROOT/nada.recv" '^ok ' || falha "the opening never came"
"$ZENTUCTL" queue send Zentu/queues/pdvrd.1x --hex "0000$ANUNCIO" >/dev/null || falha "announcement not sent"
wait "$NUCLEO"
[ $? -eq 3 ] || falha "an announcement alone must not satisfy wait-answer: exit code 3 wanted"
grep -q '^announce services=1;7;$' "$ZENTU_ROOT/core.out" || falha "the announcement was not printed"
wait "$LEITOR"
# --answers after the script counts the same way.
nova_raiz respostas
leitor resp 2
# shellcheck disable=SC2086
nucleo_bg --time-limit 15 --answers 1 $PADROES 'open'
espera_linha "$ZENTU_ROOT/resp.recv" '^ok ' || falha "the opening never came"
"$ZENTUCTL" queue send Zentu/queues/pdvrd.1x --hex "0000$ANUNCIO" >/dev/null || falha "announcement not sent"
"$ZENTUCTL" queue send Zentu/queues/pdvrd.1x --hex "0700$RESPOSTA" >/dev/null || falha "answer not sent"
wait "$NUCLEO"
[ $? -eq 0 ] || falha "--answers 1: $(cat "$ZENTU_ROOT/core.err")"
[ "$(grep -c '^msg ' "$ZENTU_ROOT/core.out")" -eq 2 ] || falha "--answers 1 must read past the announcement"
wait "$LEITOR"
# A confirmation with no 'Z' received yet cannot be sent.
nova_raiz semref
leitor semref 1
nucleo core --time-limit 5 $PADROES 'confirm'
[ $RC -eq 1 ] || falha "confirm without a reference: exit code $RC, wanted 1"
wait "$LEITOR"

[ $FALHAS -eq 0 ] || exit 1
echo "pdvsim: all cases passed"
