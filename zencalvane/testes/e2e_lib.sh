# Sourced by the end-to-end tests of the module: the real zencalvane between pdvsim (the middleware core's
# side) and hostsim (the Calvane host behind the drivers), in a product root of the test's own.
#
# The test script is called with the module binary and the build's tools folder:
#   e2e_lib.sh is sourced after MODULO=$1 FERRAMENTAS=$2.
# KEEP=1 leaves the scratch folder behind for a look after a failure.
set -eu

TOPO=$(cd "$(dirname "$0")/../.." && pwd)
. "$TOPO/tools/instalacao.sh"
HOSTSIM=$FERRAMENTAS/hostsim
PDVSIM=$FERRAMENTAS/pdvsim
ZENTUCTL=$FERRAMENTAS/zentuctl
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_3aid.txt
for b in "$MODULO" "$HOSTSIM" "$PDVSIM" "$ZENTUCTL"; do
  [ -x "$b" ] || { echo "FAIL: $b not built" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zencalvane-e2e-XXXXXX")
PIDS=""
limpa() {
  for p in $PIDS; do kill -9 "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap limpa EXIT
ZENTU_ROOT="$WORK/root"
export ZENTU_ROOT
unset ZENTRACE || true

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# espera ARQUIVO TEXTO [SEGUNDOS]: until ARQUIVO holds TEXTO (20 s at most by default).
espera() {
  limite=$((${3:-20} * 10))
  i=0
  while ! grep -qF -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le $limite ] || fail "no '$2' in $1"
    sleep 0.1
  done
}

# conta ARQUIVO TEXTO: how many lines hold TEXTO.
conta() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# inicia_host NOME [OPCOES...]: hostsim as the Calvane host, output in $WORK/NOME.out.
inicia_host() {
  nome=$1
  shift
  "$HOSTSIM" --responder calvane --tables "$TABELAS" --time-limit 120 --timeout 30 "$@" >"$WORK/$nome.out" 2>&1 &
  HOST_PID=$!
  PIDS="$PIDS $HOST_PID"
}

# inicia_modulo NOME: the module, standard output and error in $WORK/NOME.out and .err.
inicia_modulo() {
  "$MODULO" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  MODULO_PID=$!
  PIDS="$PIDS $MODULO_PID"
}

# pdv NOME LINHAS...: one pdvsim run with its script, output in $WORK/NOME.out; its exit status in RC.
pdv() {
  nome=$1
  shift
  RC=0
  "$PDVSIM" --time-limit 20 --timeout 20 "$@" >"$WORK/$nome.out" 2>&1 || RC=$?
}

# pdv_fundo NOME LINHAS...: the same in the background (PDV_PID), for terminals that wait for their answer
# while the test goes on.
pdv_fundo() {
  nome=$1
  shift
  "$PDVSIM" --time-limit 30 --timeout 20 "$@" >"$WORK/$nome.out" 2>&1 &
  PDV_PID=$!
  PIDS="$PIDS $PDV_PID"
}

# registro NSU: the log scan line of that NSU, today's log of company 00000001.
registro() {
  "$ZENTUCTL" log scan --company 00000001 | grep "^$1 " || true
}

# nsu_de ARQUIVO: the NSU of the first 'Z' item in a pdvsim output.
nsu_de() {
  sed -n 's/^ref date=[0-9]* nsu=\([0-9]*\) .*/\1/p' "$1" | head -n 1
}

# espera_que DESCRICAO CMD...: until CMD succeeds (20 s at most).
espera_que() {
  desc=$1
  shift
  i=0
  while ! "$@" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || fail "timed out waiting for: $desc"
    sleep 0.1
  done
}

# vivo: the module still runs.
vivo() { kill -0 "$MODULO_PID" 2>/dev/null || fail "the module is gone"; }

# n_registros: how many records today's log holds, every company.
n_registros() { "$ZENTUCTL" log scan | wc -l; }

# mensagens: the module's message files (<root>/tmp/arq_*.msg) as text, one message a line.
mensagens() { cat "$ZENTU_ROOT"/tmp/arq_*.msg 2>/dev/null | tr '\000' '\n'; }

# auditoria: every audit record of the root, one a line.
auditoria() {
  for f in "$ZENTU_ROOT"/audit/*; do
    [ -f "$f" ] && "$ZENTUCTL" audit dump "$f"
  done 2>/dev/null || true
}

hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# ao_modulo ROTA MSG: MSG in a driver envelope of class 0 with the 8-byte routing key ROTA, written to the
# module's driver receive queue as the driver would deliver it.
ao_modulo() {
  "$ZENTUCTL" queue send Zentu/Drivers/RX-1x --hex "00$(hexof "$1")$(hexof "$2")" >/dev/null ||
    fail "could not write to the driver receive queue"
}

# respostas ARQUIVO: the answers of a pdvsim output, one line each: "CODE FUNC|DISPLAY|H-CODE".
respostas() {
  awk '/^answer code=/ { if (a != "") print a "|" d "|" h; a = $2 " " $3; d = ""; h = "" }
       /^display / && a != "" { d = substr($0, 9); sub(/ +$/, "", d) }
       /^host code=/ && a != "" { h = substr($2, 6) }
       END { if (a != "") print a "|" d "|" h }' "$1"
}

CARTAO=';4111111111111111=3012201?'
SENHA=0123456789ABCDEF
ECO=ECHO:MIG3DH00000

cria_instalacao "$ZENTU_ROOT" "${TIMEOUT_HOST:-30}"
