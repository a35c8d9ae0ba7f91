/*
 * Keeps the registered dialog service and message reader in process-wide atomic pointers and
 * routes every dialog and text request through them. Each dialog call loads the service once and
 * answers as closed, No or nothing when it is null. CaixaDlgMensagemEx also converts between the
 * caller's 1-based button numbers and the service's 0-based indexes.
 */
#include "msgclient.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace {

std::atomic<TServicoDialogo*> g_servico{nullptr};
std::atomic<TLeitorMensagem> g_leitor{nullptr};

struct TextoInterno {
  int n;
  const char* texto;  // Windows-1252
};

// The texts these units show, so they speak even before the message table is registered.
constexpr TextoInterno kTextos[] = {
    {MSG_ATENCAO, "ATEN\xC7\xC3O"},
    {MSG_TITULO_ERRO, "Erro"},
    {MSG_USER_NAO_AUTORIZADO, "Usu\xE1rio n\xE3o autorizado para essa op\xE7\xE3o."},
    {MSG_LOG_USUARIO, "Usu\xE1rio.....:"},
    {MSG_LOG_FONTE, "Fonte.......:"},
    {MSG_LOG_EXECUTAVEL, "Execut\xE1vel..:"},
};

}  // namespace

void DefineServicoDialogo(TServicoDialogo* servico) {
  g_servico.store(servico);
}
TServicoDialogo* ServicoDialogo() {
  return g_servico.load();
}

int CaixaDlgMensagemEx(const std::string& titulo, const std::string& texto,
                       const std::vector<std::string>& botoes, int num_botoes, TIconeDlg icone,
                       int preselecionado) {
  TServicoDialogo* s = ServicoDialogo();
  if (s == nullptr || num_botoes <= 0) return 0;
  // No more buttons than the vector holds: 9 asked of a 3-name vector shows 3.
  std::size_t n = std::min(static_cast<std::size_t>(num_botoes), botoes.size());
  std::vector<std::string> usados(botoes.begin(), botoes.begin() + static_cast<std::ptrdiff_t>(n));
  if (usados.empty()) return 0;
  // The 1-based preselection becomes the service's 0-based index; a value outside 1..n falls back
  // to the first button.
  int pre = (preselecionado >= 1 && static_cast<std::size_t>(preselecionado) <= n) ? preselecionado - 1 : 0;
  int i = s->Escolha(titulo, texto, icone, usados, pre);
  // An answer outside the buttons shown is a closed dialog, never some other button.
  if (i < 0 || static_cast<std::size_t>(i) >= n) return 0;
  return i + 1;
}

void MostraMensagem(const std::string& titulo, const std::string& texto, TIconeDlg icone) {
  if (TServicoDialogo* s = ServicoDialogo()) s->Mensagem(titulo, texto, icone, BOTAO_OK);
}

bool PerguntaSimNao(const std::string& titulo, const std::string& texto, bool sim_preselecionado) {
  TServicoDialogo* s = ServicoDialogo();
  return s != nullptr && s->Pergunta(titulo, texto, sim_preselecionado);
}

void DefineLeitorMensagem(TLeitorMensagem leitor) {
  g_leitor.store(leitor);
}

std::string TextoMensagem(int n) {
  // The registered reader comes first; when it has no text for n, the built-in table is searched.
  if (TLeitorMensagem l = g_leitor.load()) {
    std::string t;
    if (l(n, &t)) return t;
  }
  for (const TextoInterno& t : kTextos)
    if (t.n == n) return t.texto;
  return {};
}
