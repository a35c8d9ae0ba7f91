/*
 * Formats an operator's message with user, source and executable lines and passes it to the event
 * writer held in the platform's system-call table.
 */
#include "eventlog.h"

#include <utility>

#include "msgclient.h"
#include "plataforma.h"

TEvtLog::TEvtLog(std::string fonte, std::string executavel)
    : fonte_(std::move(fonte)), executavel_(std::move(executavel)) {}

uint32_t TEvtLog::NumeroEvento(int modo) {
  switch (modo) {
    case 1:
      return 0x80000002u;
    case 2:
      return 0xC0000003u;
    default:
      return 0x40000000u;
  }
}

std::string TEvtLog::MontaTexto(const std::string& texto) const {
  std::string usuario;
  if (!ChamadasSistema().nome_usuario(&usuario)) usuario.clear();  // the line stays, empty
  // A value is appended after a space only when non-empty, so an unknown user leaves a bare label
  // line.
  auto linha = [](int msg, const std::string& valor) {
    std::string l = "\n" + TextoMensagem(msg);
    if (!valor.empty()) l += " " + valor;
    return l;
  };
  return texto + linha(MSG_LOG_USUARIO, usuario) + linha(MSG_LOG_FONTE, fonte_) +
         linha(MSG_LOG_EXECUTAVEL, executavel_);
}

void TEvtLog::LogMsg(const std::string& texto, int tipo, int modo) const {
  ChamadasSistema().registra_evento(kOrigem, tipo, NumeroEvento(modo), MontaTexto(texto));
}
