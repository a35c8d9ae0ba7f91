#!/bin/sh
# Runs pdvsim as the core against pdvsim --module-echo (the module's own link code answering plain
# answers), each case in a product root of its own. $1: the pdvsim binary; $2: the build's tools folder.
set -u

PDVSIM=$1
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

[ $FALHAS -eq 0 ] || exit 1
echo "pdvsim: all cases passed"
