/*
 * Holds the process-wide table of 703 fixed-size message entries, each a length-prefixed key and a
 * length-prefixed text, filled on first use from the built-in list below. CarregaMsg may then
 * overwrite texts by key from a translation file, and RestauraMensagens rebuilds the built-in
 * state. LeMensagens and Tabela_Msg_Modulos read the same storage, so a translation loaded once is
 * seen by every later reader; no function here resizes the vector, so the pointer
 * Tabela_Msg_Modulos returns stays valid.
 */
#include "msgmodulos.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kr_path.h"
#include "plataforma.h"

namespace {

// A built-in message: its 1-based number in the table, the key looked up in the translation file,
// and the default text.
struct MsgPadrao {
  int numero;
  const char* chave;
  // Some texts are split into adjacent literals because a hex escape such as \xF5 would otherwise
  // swallow a following hex digit like 'e'.
  const char* texto;  // Windows-1252
};

// clang-format off
constexpr MsgPadrao kMensagensPadrao[] = {
    {8, "MsgAtencao", "ATEN\xC7\xC3O"},
    {22, "MsgMensagem", "Msg: "},
    {30, "MsgUserNaoAutorizado", "Usu\xE1rio n\xE3o autorizado para essa op\xE7\xE3o."},
    {31, "MsgErroNomeMaq", "Erro ao tentar capturar o Nome da M\xE1quina."},
    {32, "MsgErroCapturaIP", "Erro ao tentar capturar o IP."},
    {33, "MsgErroCapturaNomeUser", "Erro ao tentar capturar o Nome do Usu\xE1rio."},
    {123, "MsgDesejaSairSemSalvar", "Deseja sair sem salvar as altera\xE7\xF5" "es ?"},
    {178, "MsgCodEmpNaoCadastrado", "C\xF3" "digo de empresa n\xE3o est\xE1 cadastrado."},
    {179, "MsgCodEmpNumDigitoErrado", "C\xF3" "digo da Empresa n\xE3o cont\xE9m 8 d\xEDgitos."},
    {206, "MsgSenha", "Senha"},
    {219, "MsgSim", "Sim"},
    {220, "MsgNao", "N\xE3o"},
    {231, "MsgBinOUIntBin", "Bin ou Intervalo de Bins"},
    {235, "MsgDesejaExcDaLista", "Deseja excluir [%s] da lista ?"},
    {236, "MsgDigiteBinOUIntBin", "Digite o Bin ou intervalo de Bins e pressione a [->] para incluir na tabela."},
    {237, "MsgSelecBinCorretamente", "Selecione o bin corretamente."},
    {238, "MsgTamInvalidoBin", "Tamanho inv\xE1lido do bin. No m\xEDnimo 6 e no m\xE1ximo 9 d\xEDgitos."},
    {239, "MsgBinSupMENORBinInf", "Tamanho inv\xE1lido: Bin superior menor que Bin inferior."},
    {240, "MsgBinExistente", "Bin(s) existente(s) !"},
    {250, "MsgEmpTODAS", "Todas"},
    {306, "MsgLOGUsuario", "Usu\xE1rio.....:"},
    {307, "MsgLOGFonte", "Fonte.......:"},
    {308, "MsgLOGExecutavel", "Execut\xE1vel..:"},
    {311, "MsgMkMemNaoFoiMontado", "MkMem n\xE3o foi montado."},
    {389, "MsgSelecEmpConfigurar", "Selecione a empresa para configurar."},
    {542, "MsgHintCodigoEmpresa", "Digite ou Selecione a empresa."},
    {690, "MsgImpossivelGerarArqTemp", "N\xE3o foi poss\xEDvel gerar o arquivo tempor\xE1rio no diret\xF3rio [%s]"},
};
// clang-format on

std::vector<TEntradaMsg>& Tabela() {
  // Built once, on the first call, as a function-local static; every entry is zeroed first so
  // unlisted ones keep an empty key and text.
  static std::vector<TEntradaMsg> t = [] {
    std::vector<TEntradaMsg> v(kNumMensagens);
    for (auto& e : v)
      std::memset(e.bytes, 0, sizeof e.bytes);
    for (const auto& m : kMensagensPadrao) {
      // Numbers are 1-based, so message 8 lands in v[7]; every number in the list must lie within
      // 1..703.
      TEntradaMsg& e = v[static_cast<std::size_t>(m.numero - 1)];
      PoeTextoCurto(e.bytes + kMsgOffChave, m.chave);
      PoeTextoCurto(e.bytes + kMsgOffTexto, m.texto);
    }
    return v;
  }();
  return t;
}

}  // namespace

void PoeTextoCurto(unsigned char* campo, std::string_view texto) {
  // Texts longer than 255 bytes are cut, because the length must fit the single byte before them.
  const std::size_t n = std::min(texto.size(), kMsgMaxTexto);
  campo[0] = static_cast<unsigned char>(n);
  // Bytes after the copied text keep what they held; only the length byte says where the text
  // ends.
  std::memcpy(campo + 1, texto.data(), n);
}

std::string LeTextoCurto(const unsigned char* campo) {
  // Reads exactly campo[0] bytes, 0 to 255, so no terminator is needed and embedded NULs survive.
  return std::string(reinterpret_cast<const char*>(campo + 1), campo[0]);
}

TEntradaMsg* Tabela_Msg_Modulos() {
  return Tabela().data();
}

void RestauraMensagens() {
  // The same fill as the table's first build, undoing any translation CarregaMsg applied.
  auto& t = Tabela();
  for (auto& e : t)
    std::memset(e.bytes, 0, sizeof e.bytes);
  for (const auto& m : kMensagensPadrao) {
    TEntradaMsg& e = t[static_cast<std::size_t>(m.numero - 1)];
    PoeTextoCurto(e.bytes + kMsgOffChave, m.chave);
    PoeTextoCurto(e.bytes + kMsgOffTexto, m.texto);
  }
}

void CarregaMsg(const std::string& raiz) {
  const std::string nome = LePerfil(raiz + "\\config\\TabTraducao.ini", "CfZentu", "NomeArqTraducao", "");
  // With no translation file named, or the named one missing, every text stays as it is.
  if (nome.empty() || KR_PathExists(nome.c_str()) != KR_SUCCESS) return;
  for (auto& e : Tabela()) {
    const std::string chave = LeTextoCurto(e.bytes + kMsgOffChave);
    // Entries without a key are never translated.
    if (chave.empty()) continue;
    const std::string valor = LePerfil(nome, "TabTraducao", chave, "");
    // An empty value keeps the current text; MsgSim=Yes under [TabTraducao] would turn message 219
    // into "Yes".
    if (!valor.empty()) PoeTextoCurto(e.bytes + kMsgOffTexto, valor);
  }
}

void LeMensagens(std::string* texto, int n) {
  // Numbers outside 1..703 give an empty text instead of indexing past the table.
  if (n < 1 || static_cast<std::size_t>(n) > kNumMensagens) {
    texto->clear();
    return;
  }
  *texto = LeTextoCurto(Tabela()[static_cast<std::size_t>(n - 1)].bytes + kMsgOffTexto);
}
