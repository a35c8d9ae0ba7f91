#!/bin/sh
# Bad input from the host side, written to the module's driver receive queue as the driver would deliver
# it: a message that does not parse, an unknown MTI, answers that match nothing pending or lack a
# mandatory field, a "0600" probe for an unknown NSU, a table stream with a broken table header during an
# opening's load, and a table file edited by hand between two runs. After each the module goes on serving.
# Usage: entrada_host_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=3
. "$(dirname "$0")/e2e_lib.sh"

CNF=$ZENTU_ROOT/config
cria_cnf "$CNF/00000005.cnf" 3
printf '[00000005]\r\nCodigoEstabelecimento=523456789012345\r\n' >>"$CNF/calvane.ini"

# host_msg MTI Fnnn=v...: a host message from its fields.
host_msg() {
  mti=$1
  shift
  printf '%s\n' "MTI=$mti" "$@" | "$ZENTUCTL" iso encode || fail "iso encode $mti"
}
# venda NSU [Fnnn=v...]: a "0210" for NSU with the merchant of company 00000001 and the given fields.
venda() {
  nsu=$1
  shift
  host_msg 0210 F003=003660 F004=000000001000 F007=1213101010 "F011=$nsu" F012=101010 F013=1213 \
    F041=T0000001 F042=123456789012345 "$@"
}
ultimo_noanswer() { sed -n 's/^NOANSWER nsu=\([0-9]*\).*/\1/p' "$WORK/host.out" | tail -n 1; }

# Messages hostsim answers: 1-4 the load, 5 the first purchase (held), 6 its advice, 7 the second
# purchase (held), 8 the third (approved), 9 company 00000005's opening (held).
inicia_host host --per-answer 2 --no-answer nth=5 --no-answer nth=7 --no-answer nth=9
inicia_modulo modulo
pdv abre "open" "wait-answer 1"
espera_que "the table load" test -f "$CNF/calvane/00000001/calvane.ini"

# ---- Not parsed, unknown MTI: dropped with their audit texts ----------------------------------------------
ao_modulo 00000000 "0210ZZZZ"
ao_modulo 00000000 "$(host_msg 0999 F011=000001 F042=123456789012345)"
espera_que "Msg Descartada in the audit" sh -c "'$ZENTUCTL' audit dump '$ZENTU_ROOT'/audit/* | grep -q 'Msg Descartada'"
espera_que "COD.RESPOSTA INDEFINIDO" sh -c "cat '$ZENTU_ROOT'/tmp/arq_*.msg | grep -aq 'COD.RESPOSTA INDEFINIDO 0999'"
vivo

# ---- An approved "0210" without its receipt: dropped; the PDV hears only the time-out -------------------
pdv_fundo semcupom "credit track=$CARTAO amount=1000 pin=$SENHA $ECO" "wait-answer 1"
P=$PDV_PID
espera "$WORK/host.out" "NOANSWER nsu="
NSU1=$(ultimo_noanswer)
ao_modulo "00$NSU1" "$(venda "$NSU1" F039=00 F127=000777)"
rc=0
wait "$P" || rc=$?
[ "$rc" = 0 ] || fail "no time-out answer (pdvsim exited $rc)"
[ "$(respostas "$WORK/semcupom.out")" = "code=131 func=48|Servico indisp.|S0" ] ||
  fail "answer without receipt: $(respostas "$WORK/semcupom.out")"
auditoria | grep -q "Falta cupom" || fail "no 'Falta cupom' in the audit"
registro "$NSU1" | grep -q "state=05" || fail "record after the time-out: $(registro "$NSU1")"

# ---- A 10-character document, and an answer for an NSU nobody waits for: both dropped; the good answer
# that follows is the one the terminal gets ---------------------------------------------------------------
pdv_fundo doc10 "credit track=$CARTAO amount=1000 pin=$SENHA $ECO" "wait-answer 1"
P=$PDV_PID
i=0
while [ "$(conta "$WORK/host.out" "NOANSWER nsu=")" -lt 2 ]; do
  i=$((i + 1))
  [ $i -le 200 ] || fail "the second purchase never reached the host"
  sleep 0.1
done
NSU2=$(ultimo_noanswer)
ao_modulo "00$NSU2" "$(venda "$NSU2" F039=00 F062=FRECIBO F127=0000000001)"
ao_modulo 00999999 "$(venda 999999 F039=00 F062=FRECIBO F127=000123)"
ao_modulo "00$NSU2" "$(venda "$NSU2" F039=00 F062=FRECIBO@BOM F127=000778)"
rc=0
wait "$P" || rc=$?
[ "$rc" = 0 ] || fail "the second purchase got no answer (pdvsim exited $rc)"
# The module handles them in order: a dropped one that reached the terminal would come first.
[ "$(respostas "$WORK/doc10.out")" = "code=0 func=48|Transacao OK|00" ] ||
  fail "the good answer: $(respostas "$WORK/doc10.out")"
grep -q "^print BOM" "$WORK/doc10.out" || fail "the delivered answer is not the good one"
auditoria | grep -q "Falta bit 127" || fail "no 'Falta bit 127' in the audit"

# ---- A "0600" for an NSU the log does not hold: "0610" with field 39 "80" ---------------------------------
ao_modulo 00000000 "$(host_msg 0600 F007=1213101010 F011=555555 F013=1213 F042=123456789012345)"
espera_que "the 0610" sh -c "grep -A12 'MTI=0610' '$WORK/host.out' | grep -q 'F039=80'"

pdv boa "credit track=$CARTAO amount=3000 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/boa.out" || fail "purchase after bad answers: $(respostas "$WORK/boa.out")"

# ---- A broken table header in the load of an opening: "Tabela invalida", the opening fails and the
# deferred purchase is answered "Servico indisp." ----------------------------------------------------------
pdv_fundo tabela "credit emp=00000005 track=$CARTAO amount=500 pin=$SENHA $ECO" "wait-answer 1"
P=$PDV_PID
i=0
while [ "$(conta "$WORK/host.out" "NOANSWER nsu=")" -lt 3 ]; do
  i=$((i + 1))
  [ $i -le 200 ] || fail "company 00000005's opening never reached the host"
  sleep 0.1
done
NSU5=$(ultimo_noanswer)
ao_modulo "00$NSU5" "$(host_msg 0810 F007=1213101010 "F011=$NSU5" F012=101010 F013=1213 F039=00 \
  F042=523456789012345 F048=001003007101000 F070=100)"
rc=0
wait "$P" || rc=$?
[ "$rc" = 0 ] || fail "the deferred purchase got no answer (pdvsim exited $rc)"
[ "$(respostas "$WORK/tabela.out")" = "code=131 func=56|Servico indisp.|S0" ] ||
  fail "deferred purchase: $(respostas "$WORK/tabela.out")"
auditoria | grep -q "Tabela invalida empresa 00000005" || fail "no 'Tabela invalida' in the audit"
[ ! -e "$CNF/calvane/00000005/calvane.ini" ] || fail "a broken load was committed"
vivo

# ---- A table file edited by hand between two runs --------------------------------------------------------
kill -TERM "$MODULO_PID"
wait "$MODULO_PID" || true
kill -TERM "$HOST_PID"
wait "$HOST_PID" || true
TAB=$CNF/calvane/00000001/calvane.ini
"$ZENTUCTL" ini set "$TAB" Geral NumeroTags 2
# One answer carries the whole smaller table set: the load begins and ends with it.
TABELAS=$TOPO/tools/hostsim/fixtures/tabelas_1aid.txt
inicia_host host2
inicia_modulo modulo2
pdv reabre "open" "wait-answer 1"
espera_que "the rejected file in the backups" test -f "$CNF/calvane/00000001/Calvane.000"
grep -q "NumeroTags=2" "$CNF/calvane/00000001/Calvane.000" || fail "the backup is not the edited file"
espera "$WORK/host2.out" "LOAD records=1-3 of 3 last"
grep -A12 "MTI=0800" "$WORK/host2.out" | grep -q "F048=001003000" || fail "no full load asked for"
espera_que "the new table file" test -f "$TAB"
[ "$("$ZENTUCTL" ini get "$TAB" Geral VersaoTabela)" = 002 ] || fail "the new tables were not committed"
pdv depois "credit track=$CARTAO amount=4000 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/depois.out" || fail "purchase after the reload: $(respostas "$WORK/depois.out")"
auditoria | grep -q "Erro na carga de tabela" && fail "the one-answer load failed"
kill -TERM "$MODULO_PID"
echo "ok"
