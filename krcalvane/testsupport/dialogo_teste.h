// A dialog service for tests: records every dialog and answers from a script.
#pragma once

#include <string>
#include <vector>

#include "msgclient.h"

struct DialogoVisto {
  std::string tipo;  // "mensagem", "pergunta", "escolha"
  std::string titulo, texto;
  TIconeDlg icone = TIconeDlg::Nenhum;
  std::vector<std::string> botoes;
  // For "pergunta" this is 1 when yes is preselected, else 0; -1 when the dialog gives none.
  int preselecionado = -1;
};

class DialogoTeste : public TServicoDialogo {
 public:
  // Installs itself as the dialog service for its lifetime; the destructor sets it to null even if
  // another service was installed since.
  DialogoTeste() { DefineServicoDialogo(this); }
  ~DialogoTeste() override { DefineServicoDialogo(nullptr); }

  unsigned Mensagem(const std::string& titulo, const std::string& texto, TIconeDlg icone, unsigned) override {
    vistos.push_back({"mensagem", titulo, texto, icone, {}, -1});
    return BOTAO_OK;
  }
  bool Pergunta(const std::string& titulo, const std::string& texto, bool sim_pre) override {
    vistos.push_back({"pergunta", titulo, texto, TIconeDlg::Pergunta, {}, sim_pre ? 1 : 0});
    return resposta_sim;
  }
  int Escolha(const std::string& titulo, const std::string& texto, TIconeDlg icone,
              const std::vector<std::string>& botoes, int pre) override {
    vistos.push_back({"escolha", titulo, texto, icone, botoes, pre});
    return escolha;
  }

  // Every dialog in call order; Pergunta and Escolha answer from resposta_sim and escolha, which a
  // test sets beforehand.
  std::vector<DialogoVisto> vistos;
  bool resposta_sim = false;
  int escolha = -1;
};
