// The host side that hostsim plays: what comes back for each host message the module sends.
//
// hostsim takes care of the queues, the envelope and the scrambling; a responder sees plain host messages
// and answers with plain host messages. The built-in variants only log or echo; the Calvane host's own
// behaviour is RespondedorCalvane (host_calvane.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One envelope's contents, unscrambled: the message class (bits 0-6 of the class byte), the 8 bytes of the
// routing key and the host message.
struct EnvelopeHost {
  uint8_t classe = 0;
  std::string rota;
  std::string mensagem;
};

class RespondedorHost {
 public:
  virtual ~RespondedorHost() = default;
  // Called once per envelope received from the module; returns the envelopes to send back, in order
  // (none for a message that gets no answer). *nota, when set, is one line hostsim prints after the
  // message (why it got no answer, which answer a probe got).
  virtual std::vector<EnvelopeHost> Responde(const EnvelopeHost& recebido, std::string* nota) = 0;
  // A probe of the host's own making ("0600"), when the responder has one; none by default.
  virtual std::vector<EnvelopeHost> Sonda(const std::string& /*pedido*/, std::string* nota) {
    *nota = "PROBE none: this responder sends no probes";
    return {};
  }
};

// The built-in responders by name: "log" (answers nothing) and "echo" (sends the same message back with the
// same routing key and class). Null for any other name.
std::unique_ptr<RespondedorHost> CriaRespondedor(const std::string& nome);
