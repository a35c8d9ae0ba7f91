/*
 * Maps a responder name to a built-in responder: "log" answers nothing, "echo" returns the
 * received envelope unchanged, and any other name yields null.
 */
#include "respondedor.h"

namespace {

class RespondedorLog : public RespondedorHost {
 public:
  std::vector<EnvelopeHost> Responde(const EnvelopeHost&, std::string*) override { return {}; }
};

class RespondedorEco : public RespondedorHost {
 public:
  std::vector<EnvelopeHost> Responde(const EnvelopeHost& recebido, std::string*) override {
    return {recebido};
  }
};

}  // namespace

std::unique_ptr<RespondedorHost> CriaRespondedor(const std::string& nome) {
  if (nome == "log") return std::make_unique<RespondedorLog>();
  if (nome == "echo") return std::make_unique<RespondedorEco>();
  return nullptr;
}
