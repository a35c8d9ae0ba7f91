#!/bin/sh
# A whole table load in the opening's one answer: the tables are committed with a control hash that the
# module itself accepts when it loads them again after a restart (no rejection, no backup), and the next
# opening with the same version brings no records and opens the company with the tables it has.
# Usage: carga_unica_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
. "$(dirname "$0")/e2e_lib.sh"
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_1aid.txt

inicia_host host
inicia_modulo modulo
pdv compra "open" "credit term=T0000002 track=$CARTAO amount=1500 pin=$SENHA $ECO" "wait-answer 2"
[ "$RC" = 0 ] || fail "pdvsim exited $RC"
grep -q "answer code=0 func=48" "$WORK/compra.out" || fail "purchase after a one-answer load not approved"
[ "$(conta "$WORK/host.out" "LOAD records=")" = 1 ] || fail "the load did not come in one answer"
TAB="$ZENTU_ROOT/config/calvane/00000001/calvane.ini"
[ "$("$ZENTUCTL" ini get "$TAB" Geral VersaoTabela)" = 002 ] || fail "table version not committed"

# A restart loads the committed file: its hash holds.
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || fail "SIGTERM did not end the module with code 0"
inicia_modulo modulo2
pdv compra2 "credit term=T0000003 track=$CARTAO amount=1700 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/compra2.out" || fail "purchase after the restart not approved"
[ ! -e "$ZENTU_ROOT/config/Calvane/00000001/Calvane.000" ] && [ ! -e "$ZENTU_ROOT/config/calvane/00000001/Calvane.000" ] ||
  fail "the module rejected the table file it had written"
grep -q "LOAD none version=002" "$WORK/host.out" || fail "the second opening asked for a load again"
[ -e "$TAB" ] || fail "table file gone"

# A load asked for by a terminal (0xF0): the host sends the tables again and the terminal hears the end.
pdv carga "load" "wait-answer 1"
grep -q "answer code=0 func=12" "$WORK/carga.out" && grep -q "^display Carga efetuada com sucesso." "$WORK/carga.out" ||
  fail "forced load not answered"

# With the block set (read at start), a company that has its tables refuses a forced load.
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || fail "SIGTERM did not end the module with code 0"
"$ZENTUCTL" ini set "$ZENTU_ROOT/config/zentucfg.ini" Calvane BloqueioDaCargaTabela 1
inicia_modulo modulo3
pdv bloqueada "open" "wait-answer 1" "load term=T0000004" "wait-answer 1"
grep -q "^display Carga da empresa 00000001 bloqueada" "$WORK/bloqueada.out" || fail "blocked load not refused"
kill -TERM "$MODULO_PID"
echo "ok"
