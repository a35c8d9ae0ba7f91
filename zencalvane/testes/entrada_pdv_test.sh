#!/bin/sh
# Bad input from the PDV side: a request of an unknown kind, bodies whose length disagrees with their bytes,
# a message too long for the request area, the refusals of the checks by transaction code, damaged service
# fields, the busy test, closings, companies without a usable configuration record (absent, refused by its
# version, shorter than the record). Refused requests are answered with their text and leave nothing in
# the log; dropped ones get no answer; the module serves good purchases all along.
# Usage: entrada_pdv_test.sh PATH-TO-ZENCALVANE TOOLS-FOLDER
MODULO=$1
FERRAMENTAS=$2
TIMEOUT_HOST=3
. "$(dirname "$0")/e2e_lib.sh"

CNF=$ZENTU_ROOT/config
# Company 00000003: a record of only 100 bytes, version 272 (the lowest accepted), time-out 3 s.
head -c 100 /dev/zero >"$CNF/00000003.cnf"
put "$CNF/00000003.cnf" 0 '\020\001\000\000'
put "$CNF/00000003.cnf" 16 "$(u16le 3)"
put "$CNF/00000003.cnf" 28 'LOJA CURTA'
# Company 00000004: a whole record of version 271.
cria_cnf "$CNF/00000004.cnf" 3
put "$CNF/00000004.cnf" 0 '\017\001\000\000'
printf '[00000003]\r\nCodigoEstabelecimento=223456789012345\r\n[00000004]\r\nCodigoEstabelecimento=323456789012345\r\n' \
  >>"$CNF/calvane.ini"

# hostsim answers the opening's load in four "0810"s (messages 1-4); the first purchase (5) is approved;
# the busy terminal's purchase (6) is left unanswered.
inicia_host host --per-answer 2 --no-answer nth=6
inicia_modulo modulo
pdv abre "open" "wait-answer 1"
grep -q "^display Terminal Aberto" "$WORK/abre.out" || fail "no opening answer"
# The table file is committed under the module lock, before the company is marked open.
espera_que "the table load" test -f "$CNF/calvane/00000001/calvane.ini"

pdv compra "credit track=$CARTAO amount=1500 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/compra.out" || fail "first purchase not approved"
DOC=$(sed -n 's/^host code=00 .* doc=\([0-9]*\) .*/\1/p' "$WORK/compra.out")
[ -n "$DOC" ] || fail "no document number in the approved answer"

# ---- Busy test: a purchase in flight at the host; the terminal's next request is turned away ----------
# The module takes one request at a time, so the first is pending at the host when the second is checked.
# The one in flight then ends by the time-out: "Servico indisp.", its record in state 5.
pdv ocupado --terminal T0000009 "credit track=$CARTAO amount=1100 pin=$SENHA $ECO" \
  "credit track=$CARTAO amount=1200 pin=$SENHA $ECO" "wait-answer 2"
[ "$RC" = 0 ] || fail "busy terminal: pdvsim exited $RC"
[ "$(respostas "$WORK/ocupado.out" | tr '\n' ' ')" = \
  "code=255 func=56|Trn em andamento|V7 code=131 func=48|Servico indisp.|S0 " ] ||
  fail "busy terminal: $(respostas "$WORK/ocupado.out")"
NSU_OCUPADO=$(sed -n 's/^NOANSWER nsu=\([0-9]*\).*/\1/p' "$WORK/host.out" | head -n 1)
[ "$(conta "$WORK/host.out" "MTI=0200")" = 2 ] || fail "the busy terminal's second purchase reached the host"
registro "$NSU_OCUPADO" | grep -q "state=05" || fail "timed-out purchase: $(registro "$NSU_OCUPADO")"

ANTES=$(n_registros)

# ---- Refusals of the checks: text and "S4", nothing logged, nothing sent -------------------------------
# expected display text | request
while IFS='|' read -r texto pedido; do
  [ -n "$texto" ] || continue
  pdv recusa "$pedido" "wait-answer 1"
  [ "$(respostas "$WORK/recusa.out")" = "code=255 func=$(sed -n 's/^sent .* func=\([0-9]*\) .*/\1/p' "$WORK/recusa.out")|$texto|S4" ] ||
    fail "'$pedido': $(respostas "$WORK/recusa.out"), not '$texto'"
done <<EOF
Valor invalido|debit amount=000000000000 track=$CARTAO pin=$SENHA
Trilha2 invalida|debit amount=100 track=;41111111111111111111=30122010000000000000? pin=$SENHA
Trilha2 invalida|credit track=;4111111111111111=3012201A? amount=100 pin=$SENHA $ECO
Transacao invalida|credit track=$CARTAO amount=100 inst=3 plan=1 pin=$SENHA $ECO
Num parcelas inval.|credit track=$CARTAO amount=100 inst=100 plan=2 pin=$SENHA $ECO
Data venc. invalida|credit track=$CARTAO amount=100 expiry=30120 pin=$SENHA $ECO
Documento invalido|cancel-credit track=$CARTAO amount=1500 doc=987654
Transacao invalida|cancel-debit track=$CARTAO amount=1500 doc=$DOC
Versao client inv.|chip ver=512 track=$CARTAO aid=A0000000031010 EMV:1
MSGT_DPCHIP_INCOMPLETO|credit track=$CARTAO amount=100 pin=$SENHA $ECO DPCHIP:06002AB
Modo entrada inval.|credit track=$CARTAO amount=100 pin=$SENHA $ECO DPCHIP:03003123
|credit track=$CARTAO amount=100 pin=$SENHA ECHO:MIG3Dxx
Trilha2 invalida|kind=1 func=0x20 term=T0000001 pdv=001 ver=768 emp=00000001 bodylen=200 -- 1000
Senha invalida|kind=1 func=0x20 term=T0000001 pdv=001 ver=768 emp=00000001 bodylen=40 -- 1000 $CARTAO $SENHA
EOF
# The same purchase cancelled by its own kind, with the document number of its answer, passes the checks
# and goes to the host; the cancellation's answer follows.
pdv cancela "cancel-credit track=$CARTAO amount=1500 doc=$DOC" "wait-answer 1"
grep -q "^answer code=0 " "$WORK/cancela.out" || fail "credit cancellation of doc $DOC: $(respostas "$WORK/cancela.out")"
ANTES=$(n_registros)
# (the damaged "ECHO:" row expects an empty text: the key migration refuses without a text of its own.)
vivo

# ---- Dropped: no answer, and the next request on the link is answered as usual ------------------------
# Each is followed by a closing; the closing's answer must be the only one.
GRANDE=$(head -c 1700 /dev/zero | tr '\0' 9)
for pedido in "kind=9 func=1 term=T0000001 pdv=001 emp=00000001 -- abc" \
  "kind=1 func=0x20 term=T0000001 pdv=001 ver=768 emp=00000001 -- 1000 $CARTAO $SENHA $GRANDE" \
  "close silent" "open load emp=00000002"; do
  pdv solto "$pedido" "close" "wait-answer 1"
  [ "$(respostas "$WORK/solto.out")" = "code=0 func=2|Terminal Fechado|00" ] ||
    fail "'$(echo "$pedido" | cut -c1-60)' was answered: $(respostas "$WORK/solto.out")"
done
espera_que "MSG PDV ERRADO in the message files" sh -c "cat '$ZENTU_ROOT'/tmp/arq_*.msg | grep -aq 'MSG PDV ERRADO'"
vivo

# ---- Companies without a usable configuration record: "Nao existe conf." S5 -----------------------------
# 00000002 has no record at all; 00000004's record is of version 271.
for emp in 00000002 00000004; do
  pdv semcnf "credit emp=$emp track=$CARTAO amount=100 pin=$SENHA $ECO" "wait-answer 1" \
    "open emp=$emp" "wait-answer 1"
  [ "$(respostas "$WORK/semcnf.out" | tr '\n' ' ')" = \
    "code=255 func=56|Nao existe conf.|S5 code=255 func=1|Nao existe conf.|S5 " ] ||
    fail "company $emp: $(respostas "$WORK/semcnf.out")"
done
[ "$(n_registros)" = "$ANTES" ] || fail "refused or dropped requests left records: $("$ZENTUCTL" log scan)"
grep -q "^RX .*msg=0800.*223456789012345\|^RX .*msg=0800.*323456789012345" "$WORK/host.out" &&
  fail "a company without a usable record was opened at the host"

# ---- A record shorter than 688 bytes: read as far as it goes, the rest taken as zeros --------------------
pdv curta "open emp=00000003" "wait-answer 1"
grep -q "answer code=0 func=1" "$WORK/curta.out" && grep -q "^display Terminal Aberto" "$WORK/curta.out" ||
  fail "short record: $(respostas "$WORK/curta.out")"
grep -q "^item tag=C .*data=LOJA CURTA" "$WORK/curta.out" || fail "short record: field C not from the record"
espera_que "the load of 00000003" test -f "$CNF/calvane/00000003/calvane.ini"
pdv curta2 "credit emp=00000003 track=$CARTAO amount=700 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/curta2.out" || fail "short record: purchase $(respostas "$WORK/curta2.out")"
grep -q "^host code=00 .*merchant=223456789012345" "$WORK/curta2.out" || fail "short record: H item"

# ---- Closing -------------------------------------------------------------------------------------------
pdv fecha "close" "wait-answer 1"
[ "$(respostas "$WORK/fecha.out")" = "code=0 func=2|Terminal Fechado|00" ] || fail "closing: $(respostas "$WORK/fecha.out")"

# ---- Still serving ---------------------------------------------------------------------------------------
vivo
pdv fim "credit track=$CARTAO amount=2500 pin=$SENHA $ECO" "wait-answer 1"
grep -q "answer code=0 func=48" "$WORK/fim.out" || fail "last purchase: $(respostas "$WORK/fim.out")"
NSU_FIM=$(nsu_de "$WORK/fim.out")
registro "$NSU_FIM" | grep -q "state=02 .*amount=000000002500 response=00" || fail "last purchase: $(registro "$NSU_FIM")"
kill -TERM "$MODULO_PID"
echo "ok"
