#!/bin/sh
# The module's life: an opening the host never answers times out and its company's deferred requests are
# answered "Servico indisp."; the console trace lines with ZENTRACE on and none with it unset or "OFF";
# under libfaketime, the daily 08:00 cut-over makes the next purchase open the company again, while a
# module started at 09:00 opens nothing again.
# Usage: ciclo_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=2
. "$(dirname "$0")/e2e_lib.sh"

# The library itself, preloaded into the module: the faketime program would stand between the test and
# the module's process id.
LIBFAKETIME=""
for f in /usr/lib/*/faketime/libfaketimeMT.so.1 /usr/lib/faketime/libfaketimeMT.so.1; do
  [ -f "$f" ] && LIBFAKETIME=$f && break
done
[ -n "$LIBFAKETIME" ] || fail "libfaketime is not installed (tools/install-deps.sh)"

# modulo_em NOME DATA-HORA: the module with its wall clock starting at DATA-HORA ("YYYY-MM-DD hh:mm:ss")
# and running on; the monotonic clock stays real, or condition waits would hang.
# A sanitizer build wants its runtime first among the loaded libraries; preloading libfaketime before it
# is harmless here, so that check is switched off (other builds ignore the variable).
modulo_em() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    LD_PRELOAD=$LIBFAKETIME FAKETIME="$2" FAKETIME_DONT_FAKE_MONOTONIC=1 \
    "$MODULO" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  MODULO_PID=$!
  PIDS="$PIDS $MODULO_PID"
}
para_modulo() {
  kill -TERM "$MODULO_PID"
  wait "$MODULO_PID" || true
}
n_0800() { conta "$WORK/host.out" "MTI=0800"; }

# ---- An opening without an answer, with ZENTRACE on ------------------------------------------------------
inicia_host host --per-answer 2 --no-answer nth=1
ZENTRACE=ON
export ZENTRACE
inicia_modulo trace
unset ZENTRACE
# The opening terminal is answered at once; another terminal's purchase waits for the company.
pdv abre "open" "wait-answer 1" "credit term=T0000002 track=$CARTAO amount=1500 pin=$SENHA $ECO" "wait-answer 1"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"
[ "$(respostas "$WORK/abre.out" | tr '\n' ' ')" = \
  "code=0 func=1|Terminal Aberto| code=131 func=56|Servico indisp.|S0 " ] ||
  fail "opening without an answer: $(respostas "$WORK/abre.out")"
[ "$(n_0800)" = 1 ] || fail "the opening was sent $(n_0800) times"
[ "$(conta "$WORK/host.out" "MTI=0200")" = 0 ] || fail "the deferred purchase reached the host"
"$ZENTUCTL" log scan --company 00000001 | grep -q "type=1 " || fail "no record of the opening"
espera "$WORK/trace.out" "inicializa_comunicacao_pdv"
# The next request opens the company again; this time the host answers and the purchase goes through.
pdv compra "credit track=$CARTAO amount=1600 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/compra.out" || fail "purchase after the failed opening: $(respostas "$WORK/compra.out")"
espera "$WORK/trace.out" "apos o envia_host"
para_modulo

# ---- ZENTRACE unset, and "OFF": no console lines -----------------------------------------------------------
for valor in "" OFF; do
  if [ -n "$valor" ]; then
    ZENTRACE=$valor
    export ZENTRACE
  fi
  inicia_modulo quieto
  unset ZENTRACE
  pdv quieto "credit track=$CARTAO amount=1700 pin=$SENHA $ECO" "wait-answer 1"
  grep -q "answer code=0 func=48" "$WORK/quieto.out" || fail "purchase (ZENTRACE='$valor')"
  para_modulo
  ! grep -q "inicializa_comunicacao_pdv\|apos o envia_host" "$WORK/quieto.out" ||
    fail "console lines with ZENTRACE='$valor'"
done

# ---- The 08:00 cut-over ----------------------------------------------------------------------------------
HOJE=$(date +%Y-%m-%d)
modulo_em corte "@$HOJE 07:59:58"
pdv antes "credit track=$CARTAO amount=1800 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/antes.out" || fail "purchase before 08:00: $(respostas "$WORK/antes.out")"
grep -q "^host code=00 .*time=0759" "$WORK/antes.out" || fail "the module's clock is not the faked one"
ABERTURAS=$(n_0800)
# Nothing outside shows the passage of 08:00: give the faked clock the seconds it needs.
sleep 3
pdv depois "credit track=$CARTAO amount=1900 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/depois.out" || fail "purchase after 08:00: $(respostas "$WORK/depois.out")"
[ "$(n_0800)" -gt "$ABERTURAS" ] || fail "no new opening after 08:00"
para_modulo

# ---- Started at 09:00: nothing is opened again -------------------------------------------------------------
modulo_em nove "@$HOJE 09:00:00"
pdv nove1 "credit track=$CARTAO amount=2000 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/nove1.out" || fail "purchase at 09:00: $(respostas "$WORK/nove1.out")"
grep -q "^host code=00 .*time=0900" "$WORK/nove1.out" || fail "the module's clock is not the faked one"
ABERTURAS=$(n_0800)
sleep 3
pdv nove2 "credit track=$CARTAO amount=2100 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/nove2.out" || fail "second purchase at 09:00: $(respostas "$WORK/nove2.out")"
[ "$(n_0800)" = "$ABERTURAS" ] || fail "a module started at 09:00 opened the company again"
para_modulo
echo "ok"
