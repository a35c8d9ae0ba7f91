// The end of a transaction's life: the PDV's confirmation, non-confirmation, repeated confirmation and undo
// requests, the undo of a terminal's previous transaction, the advice "0420" and the time-out scan.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "consiste_modulo.h"
#include "despacho.h"
#include "intercom.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "mensagens.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nbibllog_busca.h"

namespace {

constexpr char kMsgErroRegravaConfirmacao[] = "Erro regrava confirmacao";
constexpr char kMsgErroLeitura3[] = "Erro na leitura da LOG * 3 *";
constexpr char kMsgErroRegrava3[] = "Erro regrava da LOG * 3 *";
constexpr char kMsgAposEnvio[] = "apos o envia_host\n";
constexpr char kTxtTrnNaoExiste[] = "Trn nao existe";

// A reference body starts with "MMDD" and then the 6-digit NSU, e.g. "0315000123".
constexpr std::size_t kTamDataRef = 4;
constexpr std::size_t kTamNsuRef = 6;

// Fixed fields may fill their whole width with no NUL; the view stops at the first NUL or at n
// bytes.
std::string_view ate_nul(const char* p, std::size_t n) {
  return {p, strnlen(p, n)};
}

struct Referencia {
  char empresa[TAM_CODIGO_EMPRESA + 1] = {};
  char data[kTamDataRef + 1] = {};
  char nsu[kTamNsuRef + 1] = {};
};

// An empty view passes; the callers here always pass fixed, non-empty widths.
bool so_digitos(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The transaction a request of kinds 0x80, 0x81, 0x86 and 0x87 refers to: "MMDD" and the NSU at the start
// of its body, under the header's company.
bool le_referencia(const Modulo& m, PdvHeader* h, Referencia* ref) {
  if (PdvHeaderDecodifica(m.pedido, m.tam_pedido, h) != KR_SUCCESS) return false;
  // The body is the smaller of the bytes received after the header and the length the header
  // declares; e.g. 30 received but 8 declared gives 8, too short for the 10-byte reference.
  std::size_t tam = m.tam_pedido - kPdvTamHeader;
  if (h->tamanho_corpo < tam) tam = h->tamanho_corpo;
  if (tam < kTamDataRef + kTamNsuRef) return false;
  const auto* c = reinterpret_cast<const char*>(m.pedido + kPdvTamHeader);
  const std::string_view data(c, kTamDataRef), nsu(c + kTamDataRef, kTamNsuRef);
  if (!so_digitos(data) || !so_digitos(nsu)) return false;
  copia_codigo(ref->empresa, ate_nul(h->empresa, kPdvTamEmpresa));
  copia_codigo(ref->data, data);
  copia_codigo(ref->nsu, nsu);
  return true;
}

// Reads the record into the record's raw area; true only on KR_SUCCESS.
bool le_registro(const char* empresa, const char* nsu, const char* data, RegistroTrn& r) {
  return KR_LogLeCache(nullptr, empresa, nullptr, r.dados(), nullptr, nsu, data) == KR_SUCCESS;
}

bool e_cancelamento(uint8_t tipo) {
  return tipo == '#' || tipo == '6' || tipo == '7';
}

// Confirmation (repetida false) or repeated confirmation.
void confirma(Modulo& m, bool repetida) {
  PdvHeader h;
  Referencia ref;
  if (!le_referencia(m, &h, &ref)) return;
  // The confirmed record is read into the shared transaction state, not into the module's query
  // record.
  EstadoTrn& trn = estado_trn();
  RegistroTrn& r = trn.registro;
  if (!le_registro(ref.empresa, ref.nsu, ref.data, r) || r.rede() != REDE_CALVANE) return;
  // A repeated confirmation is also accepted for a record already in ESTADO_CONF_REPETIDA, so it
  // may arrive any number of times.
  const bool aceita = r.estado() == ESTADO_RESPONDIDA || (repetida && r.estado() == ESTADO_CONF_REPETIDA);
  if (!aceita) return;
  r.set_estado(repetida ? ESTADO_CONF_REPETIDA : ESTADO_FINALIZADA);
  if (!repetida) le_chip_confirmacao(m);
  if (!regrava_registro(r)) AUDIT_MODULO("%s", kMsgErroRegravaConfirmacao);

  char msg[TAM_MAX_MSG_HOST];
  // The confirmation goes to the host even when rewriting the record failed.
  if (monta_confirmacao(r.tipo_trn(), msg) == RET_OK) {
    char rota[9];
    monta_rota(r.nsu(), rota);
    (void)envia_msg_host(kClasseConfirmacao, rota, msg, tam_msg_host());
  }
  // For a cancellation type, the purchase it names is read into the query record and marked
  // cancelled.
  if (e_cancelamento(r.tipo_trn())) {
    RegistroTrn& compra = m.registro_consulta;
    // Copied into strings to pass them as NUL-terminated keys.
    const std::string nsu(r.nsu_original()), data(r.data_original());
    if (le_registro(ref.empresa, nsu.c_str(), data.c_str(), compra) && compra.rede() == REDE_CALVANE) {
      compra.set_estado(ESTADO_CANCELADA);
      if (!regrava_registro(compra)) AUDIT_MODULO("%s", kMsgErroRegravaConfirmacao);
    }
  }
}

void nao_confirma(Modulo& m) {
  PdvHeader h;
  Referencia ref;
  if (!le_referencia(m, &h, &ref)) return;
  RegistroTrn& r = m.registro_consulta;
  if (!le_registro(ref.empresa, ref.nsu, ref.data, r) || r.rede() != REDE_CALVANE ||
      r.estado() != ESTADO_RESPONDIDA) {
    return;
  }
  // Only an approved reply is undone at the host: it becomes ESTADO_DESFEITA and an advice is
  // sent. A declined one is simply finalized, with no advice.
  const bool aprovada = r.cod_resposta() == COD_APROVADA;
  r.set_estado(aprovada ? ESTADO_DESFEITA : ESTADO_FINALIZADA);
  if (!regrava_registro(r)) AUDIT_MODULO("%s", kMsgErroRegrava3);
  if (aprovada) envia_advice(m, ref.empresa, ref.nsu, ref.data);
}

void pede_desfazimento(Modulo& m) {
  PdvHeader h;
  Referencia ref;
  if (!le_referencia(m, &h, &ref)) return;
  RegistroTrn& r = m.registro_consulta;
  if (!le_registro(ref.empresa, ref.nsu, ref.data, r) || r.rede() != REDE_CALVANE) return;
  // Records already pending undo, expired or undone get the advice again without a state change; a
  // responded one moves to ESTADO_DESFAZ_PEDIDO first; every other state sends nothing.
  switch (r.estado()) {
    case ESTADO_DESFAZ_PEDIDO:
    case ESTADO_EXPIRADA:
    case ESTADO_DESFEITA:
      break;
    case ESTADO_RESPONDIDA:
      r.set_estado(ESTADO_DESFAZ_PEDIDO);
      if (!regrava_registro(r)) AUDIT_MODULO("%s", kMsgErroRegrava3);
      break;
    default:
      return;
  }
  envia_advice(m, ref.empresa, ref.nsu, ref.data);
}

// The newest record of `terminal` of network 69 that is not an opening, in the day's log of `empresa`.
bool busca_ultima(const char* empresa, std::string_view terminal, const char* mmdd, RegistroTrn& r) {
  LogBuscaPtr busca;
  // The search runs backward, so the first match is the newest. When nothing matches, r still
  // holds the last record read.
  if (KR_LogIniciaBusca(nullptr, busca, empresa, nullptr, mmdd, nullptr, KR_LOG_BUSCA_TRAS, false) !=
      KR_SUCCESS) {
    return false;
  }
  bool achou = false;
  while (KR_LogLeBusca(nullptr, busca.get(), r.dados(), nullptr) == KR_SUCCESS) {
    if (r.rede() == REDE_CALVANE && r.terminal() == terminal && r.tipo_trn() != PENDENTE_ABERTURA) {
      achou = true;
      break;
    }
  }
  (void)KR_LogFinalizaBusca(nullptr, busca);
  return achou;
}

void desfaz_anterior(Modulo& m) {
  PdvHeader h;
  if (PdvHeaderDecodifica(m.pedido, m.tam_pedido, &h) != KR_SUCCESS) return;
  const std::string empresa(ate_nul(h.empresa, kPdvTamEmpresa));
  const std::string_view terminal = ate_nul(h.terminal, kPdvTamTerminal);
  RegistroTrn& r = m.registro_consulta;
  char hoje[8] = {}, ontem[8] = {};
  const int64_t agora = KR_TimeNowUs();
  // Yesterday, taken as 86400 seconds before now, is searched only when today's date fails or has
  // no match.
  const bool achou = (KR_DateFormatAt(KR_DATEFMT_MMDD, agora, hoje, sizeof hoje) == KR_SUCCESS &&
                      busca_ultima(empresa.c_str(), terminal, hoje, r)) ||
                     (KR_DateFormatAt(KR_DATEFMT_MMDD, agora - int64_t{86400} * 1000000, ontem,
                                      sizeof ontem) == KR_SUCCESS &&
                      busca_ultima(empresa.c_str(), terminal, ontem, r));
  // The PDV's sequence must be one past the record's, wrapping as a byte: a record at 255 expects
  // 0.
  if (!achou || r.estado() != ESTADO_RESPONDIDA || static_cast<uint8_t>(r.seq_pdv() + 1) != h.sequencia) {
    responde_simples(m, RESP_NEGADA, kTxtTrnNaoExiste, COD_NEGADA);
    return;
  }
  // Key fields are copied before envia_advice runs, since r is read again afterward.
  const std::string nsu(r.nsu()), data(r.data_log());
  envia_advice(m, empresa, nsu, data);
  uint8_t resposta[kPdvTamHeader];
  std::memcpy(resposta, m.pedido, kPdvTamHeader);
  // The reply reuses the request header with an OK type and a body length of 0.
  resposta[kPdvOffTipo] = RESP_OK;
  resposta[kPdvOffTamCorpo] = 0;
  resposta[kPdvOffTamCorpo + 1] = 0;
  (void)EnviaMensagemPdv(resposta, sizeof resposta);
  // envia_advice used the spare record area: read the record again before changing it.
  if (le_registro(empresa.c_str(), nsu.c_str(), data.c_str(), r)) {
    r.set_estado(ESTADO_DESFEITA);
    if (!regrava_registro(r)) AUDIT_MODULO("%s", kMsgErroRegrava3);
  }
}

// Answers the PDV of a transaction that timed out: built from the record and the pending entry.
void responde_timeout(Modulo& m, const RegistroTrn& r, const Pendente& p) {
  PdvHeader h;
  h.versao_cliente = p.versao_cliente;
  h.tipo = RESP_INDISPONIVEL;
  h.funcao = r.tipo_trn();
  const std::string_view term = r.terminal();
  std::memcpy(h.terminal, term.data(), std::min(term.size(), sizeof h.terminal));
  std::memcpy(h.pdv, p.pdv, sizeof h.pdv);
  h.sequencia = r.seq_pdv();
  const std::string_view emp = r.empresa();
  std::memcpy(h.empresa, emp.data(), std::min(emp.size(), sizeof h.empresa));
  uint8_t* out = m.resposta;
  if (PdvHeaderCodifica(h, out, sizeof m.resposta) != KR_SUCCESS) return;
  std::size_t pos = kPdvTamHeader, usados = 0;
  if (PdvEscreveCampo(out + pos, sizeof m.resposta - pos, 'D', TXT_SERVICO_INDISPONIVEL,
                      std::strlen(TXT_SERVICO_INDISPONIVEL), &usados) != KR_SUCCESS) {
    return;
  }
  pos += usados;
  char campo_h[kPdvTamCampoH];
  // The code field is all '0' except its first two bytes, which hold COD_INDISPONIVEL.
  std::memset(campo_h, '0', sizeof campo_h);
  std::memcpy(campo_h, COD_INDISPONIVEL, 2);
  if (PdvEscreveCampo(out + pos, sizeof m.resposta - pos, kPdvTagCodigo, campo_h, sizeof campo_h, &usados) !=
      KR_SUCCESS) {
    return;
  }
  pos += usados;
  if (p.chip != 0) pos = bloco_chip_timeout(p, out, sizeof m.resposta, pos);
  const std::size_t corpo = pos - kPdvTamHeader;
  // The body length goes low byte first: 300 is written as 0x2C then 0x01.
  out[kPdvOffTamCorpo] = static_cast<uint8_t>(corpo & 0xFF);
  out[kPdvOffTamCorpo + 1] = static_cast<uint8_t>(corpo >> 8);
  (void)EnviaMensagemPdv(out, pos);
}

void cancela_transacao(Modulo& m, const Pendente& p) {
  RegistroTrn& r = m.registro_consulta;
  // Even when the record cannot be read, an expired opening still releases the requests waiting on
  // its company.
  if (!le_registro(p.empresa, p.nsu, p.data_log, r)) {
    AUDIT_MODULO("%s", kMsgErroLeitura3);
    if (p.tipo == PENDENTE_ABERTURA) {
      if (Empresa* e = m.empresas.busca(texto_codigo(p.empresa)); e != nullptr) libera_diferidos(m, *e);
    }
    return;
  }
  r.set_estado(ESTADO_EXPIRADA);
  if (!regrava_registro(r)) AUDIT_MODULO("%s", kMsgErroRegrava3);
  // An opening has no PDV waiting for a reply; only its deferred requests are released.
  if (r.tipo_trn() == PENDENTE_ABERTURA) {
    if (Empresa* e = m.empresas.busca(r.empresa()); e != nullptr) libera_diferidos(m, *e);
    return;
  }
  responde_timeout(m, r, p);
}

}  // namespace

void trata_fim_transacao(Modulo& m, uint8_t tipo) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  // Request types other than the five handled here are ignored.
  switch (tipo) {
    case PEDIDO_CONFIRMACAO:
      confirma(m, false);
      return;
    case PEDIDO_CONF_REPETIDA:
      confirma(m, true);
      return;
    case PEDIDO_NAO_CONFIRMACAO:
      nao_confirma(m);
      return;
    case PEDIDO_DESFAZIMENTO:
      pede_desfazimento(m);
      return;
    case PEDIDO_DESFAZ_ANTERIOR:
      desfaz_anterior(m);
      return;
    default:
      return;
  }
}

void envia_advice(Modulo& m, std::string_view empresa, std::string_view nsu, std::string_view data_log) {
  (void)m;
  EstadoTrn& trn = estado_trn();
  const std::string e(empresa), n(nsu), d(data_log);
  // The record is read into the transaction state's original-record area, which montamsg then uses
  // to build the "0420".
  if (!le_registro(e.c_str(), n.c_str(), d.c_str(), trn.registro_original)) return;
  // Only types whose upper nibble is 0x10, 0x20 or 0x30 get an advice; e.g. 0x23 is sent and 0x40
  // is not.
  const uint8_t classe = trn.registro_original.tipo_trn() & 0xF0;
  if (classe != 0x10 && classe != 0x20 && classe != 0x30) return;
  char msg[TAM_MAX_MSG_HOST];
  if (montamsg(true, "0420", msg) != RET_OK) return;
  char rota[9];
  monta_rota(nsu, rota);
  (void)envia_msg_host(kClasseRequisicao, rota, msg, tam_msg_host());
  console_modulo(kMsgAposEnvio);
}

void expira_pendentes(Modulo& m) {
  const int64_t agora = static_cast<int64_t>(KR_TimeNowSeconds());
  std::size_t i = 0;
  // i advances only past kept entries; after a removal, slot i is checked again.
  while (i < m.pendentes.tamanho()) {
    if (m.pendentes[i].expira > agora) {
      ++i;
      continue;
    }
    // Copied before removal, since the slot it came from is reused.
    const Pendente p = m.pendentes[i];
    m.pendentes.remove(&m.pendentes[i]);  // each time-out is handled once, whatever the log says
    Empresa* e = m.empresas.busca(texto_codigo(p.empresa));
    if (p.tipo == PENDENTE_CARGA && e != nullptr && carga_em_andamento(*e)) {
      // The company's opening dies with its load: the requests that wait for it are answered now, not left
      // for an opening that may come hours later.
      e->estado_abertura = ABERTURA_PENDENTE;
      libera_diferidos(m, *e);
    }
    // The order is cancel, then advice, then limpa_areas, so the areas are cleared only after both
    // have used them.
    cancela_transacao(m, p);
    envia_advice(m, texto_codigo(p.empresa), texto_codigo(p.nsu), texto_codigo(p.data_log));
    limpa_areas(m);
  }
}
