/*
 * Dispatches requests from point-of-sale terminals (PDV) and carries transactions and company
 * openings through to the host. despacha_pdv decodes the header and routes the request to opening,
 * closing, transaction or end-of-transaction handling. trata_trn_pdv first makes sure the
 * request's company is open. If it is not, abre_pdv and solicita_abertura send an opening request
 * and the transaction is parked in m.diferidos. empresa_aberta later replays the parked requests,
 * or libera_diferidos answers each of them as unavailable. Openings and transactions share the
 * single record from estado_trn(): each flow restarts it with inicia_registro, logs it with
 * insere_registro (which assigns the NSU), adds a timed entry to m.pendentes and sends the message
 * on a route built from the NSU.
 */
#include "despacho.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "campos_pdv.h"
#include "cod_resp.h"
#include "consiste_modulo.h"
#include "intercom.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "mensagens.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "sonda.h"

namespace {

constexpr char kMsgPdvErrado[] = "MSG PDV ERRADO";
constexpr char kMsgCompactando[] = "Compactando tabela empresas...";
constexpr char kMsgLimiteEmpresas[] = "Limite de empresas excedido";
constexpr char kMsgEmvCriadoTrn[] = "O arquivo EMV foi criado com sucesso (trn).";
constexpr char kMsgErroLog2[] = "Erro na gravacao da Log [2]";
constexpr char kMsgErroLog1[] = "Erro na gravacao da Log [1]";
constexpr char kMsgErroLeitura5[] = "Erro na leitura da LOG * 5 *";
constexpr char kMsgErroRegrava5[] = "Erro na regrava da LOG * 5 *";
constexpr char kMsgAposEnvio[] = "apos o envia_host\n";
constexpr char kCampoSolicitaCarga[] = "SolicitaCarga";
constexpr char kPrefixoRota[] = "00";

constexpr uint32_t kVersaoConfiguracaoMinima = 271;  // records up to this version are refused
// Size of the local buffer that campo_c_abertura fills for the 'C' field of the terminal-open
// reply.
constexpr std::size_t kTamCampoC = 81;

// Bounds a fixed-width header field at its first NUL or at n bytes, whichever comes first, so an
// unterminated field is never overread; e.g. "AB\0\0\0" with n 5 gives "AB", and "ABCDE" with n 5
// gives all five.
std::string_view ate_nul(const char* p, std::size_t n) {
  return {p, strnlen(p, n)};
}

// Decodes the header again from m.pedido; on failure it returns a value-initialized header, so
// callers get zeroed fields instead of whatever the decoder left behind.
PdvHeader cabecalho(const Modulo& m) {
  PdvHeader h;
  if (PdvHeaderDecodifica(m.pedido, m.tam_pedido, &h) != KR_SUCCESS) h = PdvHeader{};
  return h;
}

// The body size is the bytes past the header, capped by the body length the header declares: with
// 50 bytes after the header and a declared 30, tam is 30; with a declared 80 it stays 50. The
// pointer always points just past the header, even when tam is 0.
const uint8_t* corpo(const Modulo& m, std::size_t* tam) {
  *tam = m.tam_pedido > kPdvTamHeader ? m.tam_pedido - kPdvTamHeader : 0;
  PdvHeader h = cabecalho(m);
  if (h.tamanho_corpo < *tam) *tam = h.tamanho_corpo;
  return m.pedido + kPdvTamHeader;
}

// Parks the whole raw request under company and terminal without replying; both kGuardado and
// kSubstituido leave the terminal waiting, and only a full list or an allocation failure gets the
// immediate unavailable reply.
void difere(Modulo& m, std::string_view empresa, std::string_view terminal) {
  switch (m.diferidos.guarda(empresa, terminal, m.pedido, m.tam_pedido)) {
    case ListaDiferidos::Resultado::kGuardado:
    case ListaDiferidos::Resultado::kSubstituido:
      return;
    case ListaDiferidos::Resultado::kCheia:
    case ListaDiferidos::Resultado::kSemMemoria:
      responde_simples(m, RESP_INDISPONIVEL, TXT_SERVICO_INDISPONIVEL, COD_INDISPONIVEL);
      return;
  }
}

// Built from the shared record's terminal, NSU and log date, so it must run after insere_registro
// has filled them. The expiry is now plus the company timeout: at 1000 s with a timeout of 60 it
// is 1060.
Pendente monta_pendente(const Empresa& e, uint8_t tipo, const PdvHeader& h) {
  const RegistroTrn& r = estado_trn().registro;
  Pendente p;
  p.expira = static_cast<int64_t>(KR_TimeNowSeconds()) + timeout_empresa(e);
  copia_codigo(p.terminal, r.terminal());
  copia_codigo(p.nsu, r.nsu());
  copia_codigo(p.empresa, e.codigo);
  p.tipo = tipo;
  copia_codigo(p.data_log, r.data_log());
  copia_codigo(p.estabelecimento, e.estabelecimento);
  copia_codigo(p.pdv, std::string_view(h.pdv, kPdvTamPdv));
  p.seq_pdv = h.sequencia;
  p.versao_cliente = h.versao_cliente;
  return p;
}

// Starts a fresh log record from the request's header.
void inicia_registro(Modulo& m, const PdvHeader& h) {
  RegistroTrn& r = estado_trn().registro;
  // Cleared first so that fields of the previous request or opening do not carry into this one.
  r.limpa();
  r.set_rede(REDE_CALVANE);
  r.set_seq_pdv(h.sequencia);
  r.set_pdv(std::string_view(h.pdv, kPdvTamPdv));
  r.set_terminal(ate_nul(h.terminal, kPdvTamTerminal));
  r.set_versao_cliente(h.versao_cliente);
  r.set_estado(ESTADO_ENVIADA);
  (void)m;
}

// Reuses the request header for the reply, switches its type to OK, and appends a 'D' text field
// and a 'C' field. The body length is then written in two bytes, low byte first: a body of 300
// gives 0x2C then 0x01. A request shorter than a header, or a field that does not fit, produces no
// reply at all.
void responde_terminal_aberto(Modulo& m, Empresa& e) {
  std::size_t tam_pedido = m.tam_pedido < kPdvTamHeader ? 0 : kPdvTamHeader;
  if (tam_pedido == 0) return;
  uint8_t* out = m.resposta;
  std::memcpy(out, m.pedido, kPdvTamHeader);
  out[kPdvOffTipo] = RESP_OK;
  std::size_t pos = kPdvTamHeader;
  std::size_t usados = 0;
  if (PdvEscreveCampo(out + pos, sizeof m.resposta - pos, 'D', TXT_TERMINAL_ABERTO,
                      std::strlen(TXT_TERMINAL_ABERTO), &usados) != KR_SUCCESS) {
    return;
  }
  pos += usados;
  uint8_t c[kTamCampoC];
  const std::size_t n = campo_c_abertura(e, c, sizeof c);
  if (PdvEscreveCampo(out + pos, sizeof m.resposta - pos, 'C', c, n, &usados) != KR_SUCCESS) return;
  pos += usados;
  const std::size_t tam_corpo = pos - kPdvTamHeader;
  out[kPdvOffTamCorpo] = static_cast<uint8_t>(tam_corpo & 0xFF);
  out[kPdvOffTamCorpo + 1] = static_cast<uint8_t>(tam_corpo >> 8);
  (void)EnviaMensagemPdv(out, pos);
}

void abertura_terminal(Modulo& m, const PdvHeader& h) {
  const std::string_view codigo = ate_nul(h.empresa, kPdvTamEmpresa);
  Empresa* e = m.empresas.busca(codigo);
  // An unknown company, or one marked for reopening, is opened here; abre_pdv returns null when
  // there is no configuration or the table cannot take it.
  if (e == nullptr || e->estado_abertura == ABERTURA_REABRIR) e = abre_pdv(m, std::string(codigo).c_str());
  // An explicit opening always gets a reply, and it is the terminal-open reply even while the
  // company's own opening is still waiting on the host.
  if (h.funcao == FUNCAO_ABERTURA) {
    if (e == nullptr) {
      responde_simples(m, RESP_NEGADA, TXT_SEM_CONFIGURACAO, COD_SEM_CONFIGURACAO);
      return;
    }
    responde_terminal_aberto(m, *e);
    return;
  }
  // Silent opening: the core asks for the announcements again once the company is open.
  std::size_t tam = 0;
  const uint8_t* c = corpo(m, &tam);
  if (e != nullptr && e->estado_abertura == ABERTURA_ABERTA &&
      BuscaCampoServico(c, tam, kCampoSolicitaCarga)) {
    envia_anuncio_servicos();
    envia_anuncio_bins(*e);
  }
}

}  // namespace

// The reply is built from whatever m.pedido currently holds, so the request being answered must be
// in m.pedido; if the build fails nothing is sent.
void responde_simples(Modulo& m, uint8_t codigo_resposta, const char* texto, const char* codigo) {
  std::size_t t = 0;
  if (PdvMontaRespostaSimples(m.pedido, m.tam_pedido, codigo_resposta, texto, codigo, m.resposta,
                              sizeof m.resposta, &t) == KR_SUCCESS) {
    (void)EnviaMensagemPdv(m.resposta, t);
  }
}

// Caller must hold the module lock. An undecodable header or unknown type is dumped (at most 30
// bytes) and gets no reply.
void despacha_pdv(Modulo& m) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  assert(trava_modulo_tomada(m));
  PdvHeader h;
  if (PdvHeaderDecodifica(m.pedido, m.tam_pedido, &h) != KR_SUCCESS) {
    erro_consist_dump(kMsgPdvErrado, m.pedido, m.tam_pedido, std::min<std::size_t>(m.tam_pedido, 30));
    return;
  }
  switch (h.tipo) {
    case PEDIDO_TRANSACAO: {
      const std::string_view terminal = ate_nul(h.terminal, kPdvTamTerminal);
      const std::string_view empresa = ate_nul(h.empresa, kPdvTamEmpresa);
      // Any busy pending entry for this terminal and company refuses the request before its
      // function is examined, so openings and closings are refused too.
      if (m.pendentes.busca_ocupado(terminal, empresa) != nullptr) {
        responde_simples(m, RESP_NEGADA, TXT_TRN_EM_ANDAMENTO, COD_EM_ANDAMENTO);
        return;
      }
      switch (h.funcao) {
        case FUNCAO_ABERTURA:
        case FUNCAO_ABERTURA_SILENCIOSA:
          abertura_terminal(m, h);
          return;
        // Closings touch no state: the plain one is answered OK and the silent one gets no reply.
        case FUNCAO_FECHAMENTO:
          responde_simples(m, RESP_OK, TXT_TERMINAL_FECHADO, COD_APROVADA);
          return;
        case FUNCAO_FECHAMENTO_SILENCIOSO:
          return;
        default:
          trata_trn_pdv(m);
          return;
      }
    }
    // All end-of-transaction kinds share one handler, which tells them apart by the request type.
    case PEDIDO_DESFAZ_ANTERIOR:
    case PEDIDO_CONFIRMACAO:
    case PEDIDO_NAO_CONFIRMACAO:
    case PEDIDO_CONF_REPETIDA:
    case PEDIDO_DESFAZIMENTO:
      trata_fim_transacao(m, h.tipo);
      return;
    default:
      erro_consist_dump(kMsgPdvErrado, m.pedido, m.tam_pedido, std::min<std::size_t>(m.tam_pedido, 30));
      return;
  }
}

// ---- Log records and routing ------------------------------------------------------------------------------

int insere_registro(Empresa& e, char* msg, std::size_t tam_msg) {
  EstadoTrn& trn = estado_trn();
  RegistroTrn& r = trn.registro;
  uint8_t* d = r.dados();
  char mmddhhmmss[11] = {};
  const int rc =
      KR_LogInsereCacheV(nullptr, e.codigo, e.estabelecimento, d, nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z,
                         d + REG_NSU.ofs, KR_LOG_SAIDA_MMDD_Z, d + REG_DATA_LOG.ofs, KR_LOG_SAIDA_HHMMSS_Z,
                         d + REG_HORA_LOG.ofs, KR_LOG_SAIDA_MMDDHHMMSS, mmddhhmmss, 0);
  if (rc != KR_SUCCESS) return rc;
  return preenche_itens_log(montagem_msg(), msg, tam_msg, r.nsu(), r.data_log(), r.hora_log(),
                            std::string_view(mmddhhmmss, 10));
}

bool regrava_registro(const RegistroTrn& r) {
  // The key fields are copied into std::string to get NUL-terminated text for the C log API; the
  // result is true only on KR_SUCCESS.
  const std::string empresa(r.empresa()), nsu(r.nsu()), data(r.data_log());
  RegistroTrn copia = r;  // the rewrite may advance the record's rewrite counter in place
  return KR_LogGravaCache(nullptr, empresa.c_str(), nullptr, copia.dados(), nullptr, nsu.c_str(),
                          data.c_str(), 0) == KR_SUCCESS;
}

// The route is the prefix followed by the NSU, cut to 8 characters by the 9-byte buffer: NSU
// "123456" gives "00123456", and a longer NSU is truncated.
void monta_rota(std::string_view nsu, char (&rota)[9]) {
  std::snprintf(rota, sizeof rota, "%s%.*s", kPrefixoRota, static_cast<int>(nsu.size()), nsu.data());
}

// ---- Companies ------------------------------------------------------------------------------------------

Empresa* abre_pdv(Modulo& m, const char* codigo) {
  // The configuration is read into a temporary first, so a company without configuration is
  // rejected before the table changes.
  KR_TRACE_ROUTINE(kContextoZencalvane);
  Empresa* e = m.empresas.busca(codigo);
  Empresa provisoria;
  copia_codigo(provisoria.codigo, codigo);
  if (!le_configuracao_empresa(provisoria)) return nullptr;

  if (e == nullptr) {
    // When the table is full, it is compacted with a predicate that asks whether a company still
    // has pending entries; if the table is still full, the opening fails.
    if (m.empresas.cheia()) {
      TRACE_MODULO("%s", kMsgCompactando);
      m.empresas.compacta([&](const Empresa& x) { return m.pendentes.tem_empresa(texto_codigo(x.codigo)); });
      if (m.empresas.cheia()) {
        TRACE_MODULO("%s", kMsgLimiteEmpresas);
        return nullptr;
      }
    }
    e = m.empresas.insere(codigo);
    if (e == nullptr) return nullptr;
    // A company whose establishment cannot be read is taken out again, so no half-initialized
    // entry stays in the table.
    if (!le_estabelecimento_empresa(*e)) {
      m.empresas.remove(e);
      return nullptr;
    }
    prepara_tabelas_empresa(*e);
  }
  if (garante_arquivo_emv(*e)) AUDIT_MODULO("%s", kMsgEmvCriadoTrn);

  // Existing companies keep their tables and only have their configuration and client version
  // refreshed.
  e->versao_cliente = cabecalho(m).versao_cliente;
  e->estado_abertura = ABERTURA_PENDENTE;
  e->cnf = provisoria.cnf;
  e->tam_cnf = provisoria.tam_cnf;
  // Records at or below the minimum configuration version are dropped from the table, even if they
  // were already present.
  if (versao_configuracao(*e) <= kVersaoConfiguracaoMinima) {
    m.empresas.remove(e);
    return nullptr;
  }
  (void)solicita_abertura(m, *e);
  e->estado_abertura = ABERTURA_ENVIADA;
  m.empresa_atual = e;
  envia_anuncio_bins(*e);
  return e;
}

// Builds the opening message with a one-byte zero key, logs it to obtain an NSU, replaces any
// pending entry of this terminal and company, then sends it. It returns false without sending when
// the message build or the log insert fails.
bool solicita_abertura(Modulo& m, Empresa& e) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  EstadoTrn& trn = estado_trn();
  const PdvHeader h = cabecalho(m);
  inicia_registro(m, h);
  RegistroTrn& r = trn.registro;
  r.set_tipo_trn(PENDENTE_ABERTURA);
  r.set_empresa(texto_codigo(e.codigo));
  r.set_estabelecimento(texto_codigo(e.estabelecimento));

  reinicia_carga_empresa(e);
  prepara_abertura(m, e);

  char msg[TAM_MAX_MSG_HOST];
  const char chave[1] = {0};
  if (montamsg(false, chave, msg) != RET_OK) return false;
  const uint16_t tam = tam_msg_host();

  (void)KR_SondaInsereEmpresaEstab(nullptr, e.codigo, e.estabelecimento);

  const int rc = insere_registro(e, msg, tam);
  if (rc != KR_SUCCESS) {
    AUDIT_MODULO("%s", kMsgErroLog2);
    return false;
  }
  // A previous pending entry for the same terminal and company is removed and its logged
  // transaction is marked undone before the opening takes its place.
  if (const Pendente* p = m.pendentes.busca_terminal(r.terminal(), texto_codigo(e.codigo)); p != nullptr) {
    marca_trn_cancelada(m, *p);
  }
  e.estado_abertura = ABERTURA_ENVIADA;
  // If the pending table is full, the opening is still sent; only its timeout control is lost.
  if (!m.pendentes.insere(monta_pendente(e, PENDENTE_ABERTURA, h))) {
    TRACE_MODULO("tabela de pendentes cheia: abertura da empresa %s sem controle de tempo", e.codigo);
  }
  char rota[9];
  monta_rota(r.nsu(), rota);
  (void)envia_msg_host(kClasseRequisicao, rota, msg, tam);
  console_modulo(kMsgAposEnvio);
  return true;
}

void marca_trn_cancelada(Modulo& m, const Pendente& p) {
  // A copy is needed because remove invalidates p, and the read and rewrite below use its key
  // fields.
  const Pendente copia = p;  // the entry goes away below
  m.pendentes.remove(&p);
  RegistroTrn& r = m.registro_consulta;
  if (KR_LogLeCache(nullptr, copia.empresa, nullptr, r.dados(), nullptr, copia.nsu, copia.data_log) !=
      KR_SUCCESS) {
    AUDIT_MODULO("%s", kMsgErroLeitura5);
    return;
  }
  // Records of transaction type 1 or 2, or records no longer in the sent state, are left as they
  // are.
  if (r.tipo_trn() == 1 || r.tipo_trn() == 2 || r.estado() != ESTADO_ENVIADA) return;
  r.set_estado(ESTADO_DESFEITA);
  r.set_cod_resposta(COD_APROVADA);
  if (KR_LogGravaCache(nullptr, copia.empresa, nullptr, r.dados(), nullptr, copia.nsu, copia.data_log, 0) !=
      KR_SUCCESS) {
    AUDIT_MODULO("%s", kMsgErroRegrava5);
  }
}

void empresa_aberta(Modulo& m, Empresa& e) {
  // Marked open first, so each replayed trata_trn_pdv passes the opening check instead of being
  // parked again.
  e.estado_abertura = ABERTURA_ABERTA;
  std::vector<uint8_t> pedido;
  while (m.diferidos.retira(texto_codigo(e.codigo), &pedido)) {
    limpa_areas(m);
    // Each parked request is placed in m.pedido, truncated to the buffer size; the work areas are
    // cleared before each replay and once more after the last.
    const std::size_t n = std::min(pedido.size(), sizeof m.pedido);
    std::memcpy(m.pedido, pedido.data(), n);
    m.tam_pedido = n;
    trata_trn_pdv(m);
  }
  limpa_areas(m);
}

void libera_diferidos(Modulo& m, Empresa& e) {
  // Back to pending, so the next transaction for this company triggers a new opening.
  e.estado_abertura = ABERTURA_PENDENTE;
  std::vector<uint8_t> pedido;
  while (m.diferidos.retira(texto_codigo(e.codigo), &pedido)) {
    // Zeroed so that bytes from a longer, earlier parked request do not remain after a shorter one
    // is copied in.
    std::memset(m.pedido, 0, sizeof m.pedido);
    const std::size_t n = std::min(pedido.size(), sizeof m.pedido);
    std::memcpy(m.pedido, pedido.data(), n);
    m.tam_pedido = n;
    responde_simples(m, RESP_INDISPONIVEL, TXT_SERVICO_INDISPONIVEL, COD_INDISPONIVEL);
  }
}

void reabre_empresas_abertas(Modulo& m) {
  m.empresas.para_cada([&](Empresa& e) {
    // Only companies that are fully open are reset; companies whose opening is still in flight
    // keep their state.
    if (e.estado_abertura == ABERTURA_ABERTA) libera_diferidos(m, e);
  });
}

// ---- Announcements --------------------------------------------------------------------------------------

void envia_anuncio_servicos() {
  // Built in a local buffer, so m.resposta is left untouched; nothing is sent if the build fails.
  uint8_t msg[kPdvTamBuffer];
  std::size_t t = 0;
  if (PdvMontaAnuncioServicos(msg, sizeof msg, &t) == KR_SUCCESS) (void)EnviaMensagemPdv(msg, t);
}

void envia_anuncio_bins(const Empresa& e) {
  const char* const* creditos = nullptr;
  const char* const* debitos = nullptr;
  std::size_t nc = 0, nd = 0;
  // bins_anuncio supplies the credit and debit lists and their counts.
  bins_anuncio(&creditos, &nc, &debitos, &nd);
  uint8_t msg[kPdvTamBuffer];
  std::size_t t = 0;
  if (PdvMontaAnuncioBins(e.codigo, creditos, nc, debitos, nd, msg, sizeof msg, &t) == KR_SUCCESS) {
    (void)EnviaMensagemPdv(msg, t);
  }
}

// ---- Transactions ---------------------------------------------------------------------------------------

void trata_trn_pdv(Modulo& m) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  EstadoTrn& trn = estado_trn();
  const PdvHeader h = cabecalho(m);
  inicia_registro(m, h);
  const std::string codigo(ate_nul(h.empresa, kPdvTamEmpresa));
  const std::string_view terminal = ate_nul(h.terminal, kPdvTamTerminal);
  trn.registro.set_empresa(codigo);

  Empresa* e = m.empresas.busca(codigo);
  // For a new company, abre_pdv has already sent the opening, so the request only needs to be
  // parked.
  if (e == nullptr) {
    e = abre_pdv(m, codigo.c_str());
    if (e == nullptr) {
      responde_simples(m, RESP_NEGADA, TXT_SEM_CONFIGURACAO, COD_SEM_CONFIGURACAO);
      return;
    }
    difere(m, codigo, terminal);
    return;
  }
  switch (e->estado_abertura) {
    case ABERTURA_ENVIADA:
      difere(m, codigo, terminal);
      return;
    case ABERTURA_REABRIR:
    // A company waiting to be opened or reopened gets a new opening request, and this transaction
    // is parked until the host answers.
    case ABERTURA_PENDENTE:
      (void)solicita_abertura(m, *e);
      e->estado_abertura = ABERTURA_ENVIADA;
      difere(m, codigo, terminal);
      return;
    default:
      break;
  }
  // solicita_abertura may have used the record for the opening: start it again for the transaction.
  inicia_registro(m, h);
  trn.registro.set_empresa(codigo);
  e->versao_cliente = h.versao_cliente;
  m.empresa_atual = e;
  trn.registro.set_estabelecimento(texto_codigo(e->estabelecimento));
  (void)define_texto(trn.terminal, terminal);

  uint8_t tipo = 0;
  char texto[TAM_TEXTO_RECUSA] = {};
  // Every outcome except kSegue ends the request here; with kRespondido a reply has already been
  // sent, so none is added.
  switch (consiste_pedido(m, *e, h.funcao, &tipo, texto)) {
    case ResultadoConsist::kSegue:
      break;
    case ResultadoConsist::kRecusado:
      responde_simples(m, RESP_NEGADA, texto, COD_CONSISTENCIA);
      return;
    case ResultadoConsist::kRespondido:
      return;
    case ResultadoConsist::kAdvice:
      responde_simples(m, RESP_NEGADA, TXT_NEGADA_ADVICE, COD_NEGADA);
      return;
    case ResultadoConsist::kOffline:
      responde_simples(m, RESP_NEGADA, TXT_NEGADA_OFFLINE, COD_NEGADA);
      return;
  }
  trn.registro.set_tipo_trn(tipo);

  char msg[TAM_MAX_MSG_HOST];
  // The host message is selected by a one-byte key holding the transaction type found by the
  // consistency check.
  const char chave[1] = {static_cast<char>(tipo)};
  const int ret = montamsg(false, chave, msg);
  if (ret != RET_OK) {
    // The montamsg error code is turned into a reply text and code for the terminal.
    char t[TAM_TEXTO_RESP + 1];
    char c[3];
    (void)texto_erro_consist(ret, &t, &c);
    responde_simples(m, RESP_NEGADA, t, c);
    return;
  }
  const uint16_t tam = tam_msg_host();

  // Called before insere_registro, so whatever it changes is already in the record that gets
  // logged.
  trn.registro.mascara_cartao();
  if (insere_registro(*e, msg, tam) != KR_SUCCESS) {
    AUDIT_MODULO("%s", kMsgErroLog1);
    responde_simples(m, RESP_INDISPONIVEL, TXT_SERVICO_INDISPONIVEL, COD_INDISPONIVEL);
    return;
  }
  if (!completa_bloco_senha(m, msg, tam)) {
    // Logged and never sent: the record must not wait for an answer that cannot come.
    trn.registro.set_estado(ESTADO_FINALIZADA);
    trn.registro.set_cod_resposta(COD_INDISPONIVEL);
    if (!regrava_registro(trn.registro)) AUDIT_MODULO("%s", kMsgErroRegrava5);
    responde_simples(m, RESP_INDISPONIVEL, TXT_SERVICO_INDISPONIVEL, COD_INDISPONIVEL);
    return;
  }

  // The pending entry also records whether this is a load transaction, whether a chip was used,
  // and the AID, on top of the shared fields.
  Pendente p = monta_pendente(*e, tipo, h);
  p.carga_pdv = tipo == PENDENTE_CARGA;
  p.chip = chip_transacao() ? 1 : 0;
  copia_codigo(p.aid, aid_transacao());
  // When the pending table is full the transaction is still sent to the host; it is only traced as
  // having no timeout control.
  if (!m.pendentes.insere(p)) TRACE_MODULO("tabela de pendentes cheia: NSU %s sem controle de tempo", p.nsu);

  char rota[9];
  monta_rota(trn.registro.nsu(), rota);
  (void)envia_msg_host(kClasseRequisicao, rota, msg, tam);
  console_modulo(kMsgAposEnvio);
}
