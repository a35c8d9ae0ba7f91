#include "estado_trn.h"

#include <cstring>

void EstadoTrn::limpa() {
  // A fresh object's texts are all zeros, so this also wipes the track, the PIN field and the chip data.
  *this = EstadoTrn{};
}

EstadoTrn& estado_trn() {
  static EstadoTrn estado;
  return estado;
}

int guarda_msg_0600(EstadoTrn& trn, const MsgParseada& msg) {
  if (msg.base == nullptr) return KR_EINVAL;
  if (msg.tam > sizeof trn.texto_0600) return KR_EMSGSIZE;
  // The source may be the state's own copy already.
  std::memmove(trn.texto_0600, msg.base, msg.tam);
  if (&msg != &trn.msg_0600) trn.msg_0600 = msg;
  trn.msg_0600.base = trn.texto_0600;
  return KR_SUCCESS;
}
