// The plug-in's dialogs, asked of the hosting program through a small service (`TServicoDialogo`): a
// message with an icon and buttons, a Yes/No question with one answer preselected, and a message with
// buttons named by the caller. The host (the configuration tool, or a test) registers its service; with
// none registered every dialog answers as if the operator had closed it: no change is ever made on a
// question nobody saw.
//
// Also here: the texts of the messages these units show, taken from the plug-in's message table through a
// reader that the table's unit registers (texts are Windows-1252 bytes).
#pragma once

#include <string>
#include <vector>

enum class TIconeDlg { Nenhum, Informacao, Aviso, Erro, Pergunta };

// Buttons of `Mensagem`, combined with '|'.
inline constexpr unsigned BOTAO_OK = 1;
inline constexpr unsigned BOTAO_CANCELAR = 2;
inline constexpr unsigned BOTAO_SIM = 4;
inline constexpr unsigned BOTAO_NAO = 8;

class TServicoDialogo {
 public:
  virtual ~TServicoDialogo() = default;
  // Shows `texto` under `titulo`; returns the BOTAO_* chosen, 0 when the dialog was closed without one.
  virtual unsigned Mensagem(const std::string& titulo, const std::string& texto, TIconeDlg icone,
                            unsigned botoes) = 0;
  // A Yes/No question; `sim_preselecionado` names the button that Enter takes. True for Yes.
  virtual bool Pergunta(const std::string& titulo, const std::string& texto, bool sim_preselecionado) = 0;
  // A message with the caller's buttons; returns the index of the chosen one, -1 when closed without one.
  virtual int Escolha(const std::string& titulo, const std::string& texto, TIconeDlg icone,
                      const std::vector<std::string>& botoes, int preselecionado) = 0;
};

// The host's service (null: none). Not owned; it must outlive its registration.
void DefineServicoDialogo(TServicoDialogo* servico);
TServicoDialogo* ServicoDialogo();

// `CaixaDlgMensagemEx`: a message with `num_botoes` buttons captioned from `botoes` (at most the vector's
// size). Returns the 1-based number of the button chosen, 0 when the dialog was closed or none is shown.
int CaixaDlgMensagemEx(const std::string& titulo, const std::string& texto,
                       const std::vector<std::string>& botoes, int num_botoes,
                       TIconeDlg icone = TIconeDlg::Pergunta, int preselecionado = 1);

// Shows a plain message with the OK button (nothing when no service is registered).
void MostraMensagem(const std::string& titulo, const std::string& texto, TIconeDlg icone);

// Yes/No question; false (No) when no service is registered.
bool PerguntaSimNao(const std::string& titulo, const std::string& texto, bool sim_preselecionado);

// ---- Message texts --------------------------------------------------------------------------------------

inline constexpr int MSG_ATENCAO = 8;
inline constexpr int MSG_TITULO_ERRO = 16;
inline constexpr int MSG_USER_NAO_AUTORIZADO = 30;
inline constexpr int MSG_LOG_USUARIO = 306;
inline constexpr int MSG_LOG_FONTE = 307;
inline constexpr int MSG_LOG_EXECUTAVEL = 308;

// A reader of the message table: the text of message `n` (1-based), false when it has none.
using TLeitorMensagem = bool (*)(int n, std::string* texto);
// Registers the message table's reader (null: only the built-in texts below).
void DefineLeitorMensagem(TLeitorMensagem leitor);

// The text of message `n`: from the registered reader, else the Portuguese text built in for the messages
// that these units show, else "".
std::string TextoMensagem(int n);
