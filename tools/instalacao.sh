#!/bin/sh
# A sample installation for the demo and the end-to-end tests: sourced, then
#
#   cria_instalacao ROOT [TIMEOUT_S]
#
# lays out below ROOT what the module reads: the module configuration (one company, 00000001, with its
# establishment code and BIN lists), the company's 688-byte configuration record (host time-out
# TIMEOUT_S seconds, default 30; receipt width 38; two receipt header lines), the core settings, the audit
# settings and the deployment's key table. Everything here is made up for tests: no real keys.

# put FILE OFFSET TEXT: writes TEXT (printf escapes allowed) at OFFSET of FILE.
put() {
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# A 16-bit little-endian number as printf escapes.
u16le() {
  printf '\\%03o\\%03o' $(($1 % 256)) $(($1 / 256))
}

cria_cnf() {
  cnf=$1
  timeout=$2
  head -c 688 /dev/zero >"$cnf"
  put "$cnf" 0 '\054\001\000\000'         # record version 300 (u32 LE; 271 or less is refused)
  put "$cnf" 16 "$(u16le "$timeout")"     # host time-out, seconds
  put "$cnf" 18 '00002600'                # configuration word: receipt width 0x26 = 38 columns
  put "$cnf" 28 'LOJA DEMONSTRACAO ZENTU'
  put "$cnf" 88 '30'                      # expiry of the terminal's settings, in days (byte 91 is 0)
  put "$cnf" 260 "$(u16le 2)"             # receipt header lines
  put "$cnf" 262 'LOJA DEMONSTRACAO ZENTU'
  put "$cnf" 312 'RUA DAS FLORES, 100 - CENTRO'
  put "$cnf" 512 '\001\000\002\000\001\001\001'
}

cria_instalacao() {
  raiz=$1
  timeout=${2:-30}
  mkdir -p "$raiz/config" "$raiz/audit" "$raiz/tmp" "$raiz/log" "$raiz/run"
  printf '[00000001]\r\nCodigoEstabelecimento=123456789012345\r\n[BinsCredito]\r\nBins=411111;520000-529999;\r\n[BinsDebito]\r\nBins=589916;\r\n[Config]\r\nHabilitaTicketReduzido=0\r\n' \
    >"$raiz/config/calvane.ini"
  printf '[Geral]\r\nDiretorioAudit=\r\nEstadoPadraoAudit=1\r\n[ControleAudit]\r\n69=1\r\n' >"$raiz/config/audit.ini"
  printf '[Calvane]\r\nBloqueioDaCargaTabela=0\r\n' >"$raiz/config/zentucfg.ini"
  cria_cnf "$raiz/config/00000001.cnf" "$timeout"
  # Ten made-up keys: five single-length (both halves equal), five double-length.
  (
    umask 077
    {
      for k in 0123456789ABCDEF 1111222233334444 2222333344445555 3333444455556666 4444555566667777; do
        echo "$k$k"
      done
      echo 0123456789ABCDEFFEDCBA9876543210
      echo 89ABCDEF0123456776543210FEDCBA98
      echo 00112233445566778899AABBCCDDEEFF
      echo FFEEDDCCBBAA99887766554433221100
      echo 0F1E2D3C4B5A69788796A5B4C3D2E1F0
    } >"$raiz/config/calvane.keys"
  )
}
