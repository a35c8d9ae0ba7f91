/*
 * Handles each message the host sends back. trata_msg_host clears the shared per-message state
 * (g_resp, g_impressao, g_display) and finds the MTI's row in tab_resp_host. It then parses the
 * message and ties it to a pending transaction, or for a "0600" only checks the probe's fields.
 * Next it runs the row's field actions in ascending field order, then the row's final step. Final
 * steps answer the PDV for sales and cancellations, answer a "0600" with a "0610", or move a
 * company's table load through states 0 to 4. Actions and final steps share data only through
 * Resposta and estado_trn(), and the company's opening outcome is applied last.
 */
#include "leresp.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cod_resp.h"
#include "comprovantes.h"
#include "consiste_modulo.h"
#include "despacho.h"
#include "intercom.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "mensagens.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "rot_aux.h"
#include "zencalvane.h"

namespace {

// Printed with "%s %.4s", so the first four bytes of the unknown message follow it.
constexpr char kMsgCodIndefinido[] = "COD.RESPOSTA INDEFINIDO";
constexpr char kMsgDescartada[] = "Msg Descartada [AnalisaMensagemHost]";
// "%.6s" keeps at most six characters of field 11, whatever its length.
constexpr char kMsgDescartadaNsu[] = "Msg Descartada - NSU: %.6s";
constexpr char kMsgFaltaBit11e42[] = "Falta bit 11/42";
constexpr char kMsgFaltaBit39[] = "Falta bit 39";
constexpr char kMsgBit39Invalido[] = "Bit 39 invalido";
constexpr char kMsgFaltaBit127[] = "Falta bit 127";
constexpr char kMsgFaltaCupom[] = "Falta cupom";
constexpr char kMsgFaltaCupom2[] = "Falta cupom2";
constexpr char kMsgFaltaBit11[] = "Falta bit 11";
constexpr char kMsgFaltaBit13[] = "Falta bit 13";
constexpr char kMsgFaltaBit42[] = "Falta bit 42";
constexpr char kMsgPendente[] = "Existe transacao CALVANE pendente.";
constexpr char kMsgCargaBloqueada[] = "Carga da empresa %s bloqueada";
constexpr char kMsgTabelaInvalidaEmpresa[] = "Tabela invalida empresa %s";
constexpr char kMsgErroGravaLog3[] = "Erro GravaLog [3]";
constexpr char kMsgErroChave[] = "Erro na chave de criptografia";
constexpr char kMsgErroCarga[] = "Erro na carga de tabela";
constexpr char kMsgErroConverter[] = "Tabela invalida, erro ao converter - Empresa %s";
constexpr char kMsgNaoCarregada[] = "Carga efetuada, mas nao carregada - Empresa %s";
constexpr char kMsgErroLog31[] = "Erro na gravacao da Log [3.1] - Erro: %d";
constexpr char kMsgErroTimeout1[] = "Erro na tabela de timeout [1]";
constexpr char kTxtTabelaInvalida[] = "Tabela invalida";
constexpr char kTxtErro0800[] = "Erro 0800";
constexpr char kTxtIndisponivelCarga[] = "Autorizador indisponivel para carga.";
constexpr char kTxtCargaOk[] = "Carga efetuada com sucesso.";
// "S7" and "00"-style codes fill the first two characters of the H item in load answers. "80" is
// the 0610 code when the record is missing or its establishment differs. "100" is both the
// field-70 value for more data and the load code of a continuation.
constexpr char kCodCarga[] = "S7";
constexpr char kCodNaoEncontrada[] = "80";
constexpr char kCodigoCargaContinua[] = "100";

// The NSU of a "0600" is the last six characters of field 11. Establishment codes are padded with
// spaces to 15 before comparing. Documents over 9 characters are refused by
// falta_campo_obrigatorio and cut by acao127.
constexpr std::size_t kTamNsu = 6;
constexpr std::size_t kTamEstab = 15;
constexpr std::size_t kTamMaxDoc = 9;

// What one host message leaves for its final step. Cleared when a message arrives.
struct Resposta {
  // The string_views below come from campo_msg over the text given to trata_msg_host, so they are
  // valid only during that call.
  MsgParseada msg{};
  // A copy of the entry that localiza_transacao removes from m.pendentes, so it stays readable
  // after the removal.
  Pendente pendente{};
  bool tem_pendente = false;
  // Stays null for a "0600" and whenever localiza_transacao failed; the actions for fields 61 and
  // 70 and the load steps depend on it.
  Empresa* empresa = nullptr;
  std::string_view cod39, terminal41, estab42, doc127, cupom62;
  // Two code characters plus a NUL; each memcpy of a 3-byte constant also copies that NUL.
  char cod_0610[3] = {};
  RegistroTrn registro_0600;
  // Tells final_0610 whether registro_0600 holds a record read by acao13_0600. Only then are the
  // establishment check and the route taken from it.
  bool registro_0600_lido = false;
  // The opening's outcome, carried out after everything else of the message: running the company's
  // deferred requests reuses the work areas this message still reads.
  enum class Abertura { kNada, kCompleta, kFalha } abertura = Abertura::kNada;
};

// Module-wide and reset at the start of every trata_msg_host. g_display takes texts from fields 39
// and 62, g_impressao the receipt.
Resposta g_resp;
BufImpressao g_impressao;
TextoDisplay g_display;

using AcaoCampo = void (*)(Resposta& r, std::string_view valor);
using PassoFinal = void (*)(Modulo& m, Resposta& r);

struct EntradaResposta {
  uint8_t campo;
  AcaoCampo acao;
};

// n counts the used entries of campos (at most 8), and final runs after the actions even when none
// matched.
struct LinhaResposta {
  char mti[5];
  PassoFinal final;
  uint8_t n;
  EntradaResposta campos[8];
};

// ---- Field actions --------------------------------------------------------------------------------------

void acao39(Resposta& r, std::string_view v) {
  // The code goes into the record and the display text. A later field 62 starting with 'D'
  // replaces that text, because fields are handled in ascending order.
  r.cod39 = v;
  estado_trn().registro.set_cod_resposta(v);
  (void)g_display.define(texto_cod_resp(v));
}

void acao41(Resposta& r, std::string_view v) {
  r.terminal41 = v;
}
void acao42(Resposta& r, std::string_view v) {
  r.estab42 = v;
}
void acao127(Resposta& r, std::string_view v) {
  // The full value stays for the H item, while the record keeps only its first 9 characters.
  r.doc127 = v;
  estado_trn().registro.set_documento(v.substr(0, kTamMaxDoc));
}

void acao62(Resposta& r, std::string_view v) {
  if (v.empty()) return;
  // An 'F' value is kept whole, the 'F' included, as the host's receipt; a 'D' value's rest
  // replaces the display text; any other first character is ignored.
  if (v[0] == 'F') {
    r.cupom62 = v;
  } else if (v[0] == 'D') {
    (void)g_display.define(v.substr(1));
  }
}

void acao61(Resposta& r, std::string_view v) {
  // The keys are taken here, while guarda_chaves later calls grava_chaves for the company when the
  // load or opening succeeds.
  if (r.empresa != nullptr) pega_chaves_0810(*r.empresa, v);
}

// Field 70 of an "0810": where the company's table load goes next.
void acao70(Resposta& r, std::string_view v) {
  // Field 70 is handled before the final step, so trata_resp_800 reads the state set here.
  if (r.empresa == nullptr) return;
  Empresa& e = *r.empresa;
  bool bloqueada = false;
  // For example, "100" with bloqueio_carga 1 and tables already present gives state 0 and audits
  // the block.
  estado_carga(e) = proximo_estado_carga(estado_carga(e), v, continuacao_carga(e),
                                         modulo().bloqueio_carga == 1, tem_tabelas(e), &bloqueada);
  if (bloqueada) AUDIT_MODULO(kMsgCargaBloqueada, e.codigo);
}

void acao13_0600(Resposta& r, std::string_view data) {
  const std::string_view f11 = campo_msg(r.msg, 11);
  // Example: field 11 "00012345678" gives the NSU "345678"; the log record is searched by
  // establishment (field 42), NSU and the date of field 13.
  const std::string nsu(f11.size() > kTamNsu ? f11.substr(f11.size() - kTamNsu) : f11);
  const std::string estab(campo_msg(r.msg, 42)), mmdd(data);
  RegistroTrn& reg = r.registro_0600;
  r.registro_0600_lido = KR_LogLeCacheViaEstab(nullptr, estab.c_str(), reg.dados(), nullptr, nsu.c_str(),
                                               mmdd.c_str()) == KR_SUCCESS;
  if (r.registro_0600_lido) {
    cod_resp_0610(&reg, estab, r.cod_0610);
    // A pending transaction is only audited; the code set by cod_resp_0610 stands.
    if (cod_resp_0610_pendente(&reg, estab)) AUDIT_MODULO("%s", kMsgPendente);
  } else {
    std::memcpy(r.cod_0610, kCodNaoEncontrada, 3);
  }
}

// ---- PDV answers ----------------------------------------------------------------------------------------

// Header of an answer built from the answered record: routing from the pending entry, which keeps the PDV
// number that the record's bytes 9-11 may have given to the card's brand.
bool cabecalho_resposta(const Resposta& r, const RegistroTrn& reg, uint8_t codigo, uint8_t* out,
                        std::size_t cap) {
  PdvHeader h;
  h.versao_cliente = r.empresa != nullptr ? r.empresa->versao_cliente : r.pendente.versao_cliente;
  h.tipo = codigo;
  h.funcao = reg.tipo_trn();
  const std::string_view term = reg.terminal();
  std::memcpy(h.terminal, term.data(), std::min(term.size(), sizeof h.terminal));
  // The routing PDV comes from the pending entry when the record carries a brand or its PDV is not
  // exactly kPdvTamPdv long.
  if (reg.tem_bandeira() || reg.pdv().size() != kPdvTamPdv) {
    std::memcpy(h.pdv, r.pendente.pdv, sizeof h.pdv);
  } else {
    std::memcpy(h.pdv, reg.pdv().data(), sizeof h.pdv);
  }
  h.sequencia = reg.seq_pdv();
  const std::string_view emp = reg.empresa();
  std::memcpy(h.empresa, emp.data(), std::min(emp.size(), sizeof h.empresa));
  // On false the callers send nothing.
  return PdvHeaderCodifica(h, out, cap) == KR_SUCCESS;
}

// The body length is stored low byte first, so pos = kPdvTamHeader + 300 stores 0x2C then 0x01;
// pos must not be below kPdvTamHeader.
void fecha_corpo(uint8_t* out, std::size_t pos) {
  const std::size_t corpo = pos - kPdvTamHeader;
  out[kPdvOffTamCorpo] = static_cast<uint8_t>(corpo & 0xFF);
  out[kPdvOffTamCorpo + 1] = static_cast<uint8_t>(corpo >> 8);
}

// *pos moves only when the item was written, so a failure leaves it after the last complete item.
bool anexa_item(uint8_t* out, std::size_t cap, std::size_t* pos, char tag, const void* dados, std::size_t n) {
  std::size_t usados = 0;
  if (PdvEscreveCampo(out + *pos, cap - *pos, tag, dados, n, &usados) != KR_SUCCESS) return false;
  *pos += usados;
  return true;
}

// A plain answer about a table load requested by a terminal (transaction code 12).
void responde_carga(Modulo& m, Resposta& r, uint8_t codigo, const char* texto, const char* cod) {
  const RegistroTrn& reg = estado_trn().registro;
  uint8_t* out = m.resposta;
  // Any failing step returns without sending; the H item is all '0' except its first two
  // characters, which hold cod.
  if (!cabecalho_resposta(r, reg, codigo, out, sizeof m.resposta)) return;
  std::size_t pos = kPdvTamHeader;
  if (!anexa_item(out, sizeof m.resposta, &pos, kPdvTagTexto, texto, std::strlen(texto))) return;
  char campo_h[kPdvTamCampoH];
  std::memset(campo_h, '0', sizeof campo_h);
  std::memcpy(campo_h, cod, 2);
  if (!anexa_item(out, sizeof m.resposta, &pos, kPdvTagCodigo, campo_h, sizeof campo_h)) return;
  fecha_corpo(out, pos);
  (void)EnviaMensagemPdv(out, pos);
}

// "05" gives 5, and anything else, such as "A1" or a one-character code, gives 255; the result is
// the header's type byte.
int codigo_resposta_pdv(std::string_view cod39) {
  if (cod39.size() == 2 && cod39[0] >= '0' && cod39[0] <= '9' && cod39[1] >= '0' && cod39[1] <= '9') {
    return (cod39[0] - '0') * 10 + (cod39[1] - '0');
  }
  return 255;
}

// Sale ("0210", cancelamento false) and cancellation ("0410") answers.
void resposta_transacao(Modulo& m, Resposta& r, bool cancelamento) {
  RegistroTrn& reg = estado_trn().registro;
  // Only a record still in ESTADO_ENVIADA is answered; one already answered or finished is left
  // alone.
  if (reg.estado() != ESTADO_ENVIADA) return;
  ConfigComprovante cfg;
  if (r.empresa != nullptr) {
    (void)le_config_comprovante(r.empresa->cnf.data(), r.empresa->cnf.size(), cfg);
    cfg.ticket_reduzido = r.empresa->ticket_reduzido;
  }
  const DadosComprovante d{&cfg, &reg, r.terminal41, r.cod39};
  // The host's receipt comes first, and the module's own receipt is printed only when the host's
  // one was not.
  if (!r.cupom62.empty()) (void)imprime_cupom_host(g_impressao, d, r.cupom62);
  if (!g_impressao.cupom_host_impresso()) {
    if (cancelamento) {
      (void)comprovante_cancelamento(g_impressao, d);
    } else {
      (void)comprovante_venda(g_impressao, d);
    }
  }

  uint8_t* out = m.resposta;
  const std::size_t cap = sizeof m.resposta;
  if (!cabecalho_resposta(r, reg, static_cast<uint8_t>(codigo_resposta_pdv(r.cod39)), out, cap)) return;
  std::size_t pos = kPdvTamHeader;
  std::size_t usados = 0;
  // The display text goes first; if it does not fit, pos is unchanged and it is left out.
  if (g_display.anexa(out + pos, cap - pos, &usados) == KR_SUCCESS) pos += usados;
  // The receipt is copied only whole; otherwise the answer goes without it and the size is traced.
  if (g_impressao.tam() <= cap - pos) {
    std::memcpy(out + pos, g_impressao.dados(), g_impressao.tam());
    pos += g_impressao.tam();
  } else {
    TRACE_MODULO("recibo de %zu bytes nao cabe na resposta do NSU %.6s", g_impressao.tam(),
                 std::string(reg.nsu()).c_str());
  }

  // COD_APROVADA leaves the record answered, any other code finished, and it is stored before
  // anything is sent.
  reg.set_estado(r.cod39 == COD_APROVADA ? ESTADO_RESPONDIDA : ESTADO_FINALIZADA);
  if (!regrava_registro(reg)) {
    // The answer must not reach the PDV while its record says otherwise.
    (void)env_lin_status(5);
    return;
  }
  // Only a sale whose pending entry came by chip gets the AID block; bloco_aid_resposta returns
  // the new end of the body.
  if (!cancelamento && r.pendente.chip == 1) {
    pos = bloco_aid_resposta(r.pendente, r.cod39, campo_msg(r.msg, 55), out, cap, pos);
  }
  char h[TAM_ITEM_H + 1];
  const DadosItemH dh{r.cod39, campo_msg(r.msg, 13), campo_msg(r.msg, 12), r.doc127, r.estab42};
  monta_item_h(dh, reg, h);
  char z[TAM_ITEM_Z + 1];
  monta_item_z(reg, z);
  // If H does not fit, Z is not tried; the body is still closed and sent without them.
  if (!anexa_item(out, cap, &pos, TAG_ITEM_H, h, TAM_ITEM_H) ||
      !anexa_item(out, cap, &pos, TAG_ITEM_Z, z, TAM_ITEM_Z)) {
    TRACE_MODULO("resposta do NSU %.6s sem os itens H e Z: falta espaco", std::string(reg.nsu()).c_str());
  }
  fecha_corpo(out, pos);
  (void)EnviaMensagemPdv(out, pos);
}

void final_venda(Modulo& m, Resposta& r) {
  resposta_transacao(m, r, false);
}
void final_cancelamento(Modulo& m, Resposta& r) {
  resposta_transacao(m, r, true);
}

void final_0610(Modulo&, Resposta& r) {
  EstadoTrn& trn = estado_trn();
  // A record read for another establishment answers "80" as if it were not found.
  if (r.registro_0600_lido && !(r.registro_0600.estabelecimento() == r.estab42)) {
    std::memcpy(r.cod_0610, kCodNaoEncontrada, 3);
  }
  if (guarda_msg_0600(trn, r.msg) != KR_SUCCESS) return;
  std::memcpy(trn.cod_resp_0610, r.cod_0610, sizeof trn.cod_resp_0610);
  char msg[TAM_MAX_MSG_HOST];
  if (montamsg(true, "0610", msg) != RET_OK) return;
  char rota[9] = {};
  // The route is the record's first 8 bytes, or empty when no record was read.
  if (r.registro_0600_lido) std::memcpy(rota, r.registro_0600.dados(), 8);
  (void)envia_msg_host(kClasseConfirmacao, rota, msg, tam_msg_host());
}

// ---- Table load -----------------------------------------------------------------------------------------

// Ends a load: a terminal that asked for it hears how it ended (the text given, else the display text the
// answer brought); the company opens with the tables it has, or its opening fails without any.
void termina_carga(Modulo& m, Resposta& r, const char* texto) {
  // The terminal is answered only when it asked for the load and there is a text to show.
  if (r.pendente.carga_pdv && (texto != nullptr || !g_display.vazio())) {
    const std::string exibido = texto != nullptr ? std::string(texto) : std::string(g_display.texto());
    responde_carga(m, r, RESP_NEGADA, exibido.c_str(), kCodCarga);
  }
  r.abertura = tem_tabelas(*r.empresa) ? Resposta::Abertura::kCompleta : Resposta::Abertura::kFalha;
}

void registro_finalizado(RegistroTrn& reg) {
  reg.set_estado(ESTADO_FINALIZADA);
  // A failed rewrite is only audited; the caller goes on.
  if (!regrava_registro(reg)) AUDIT_MODULO("%s", kMsgErroGravaLog3);
}

// The keys of field 61 take effect; false (with its audit text) when they cannot be stored.
bool guarda_chaves(Empresa& e) {
  if (grava_chaves(e)) return true;
  AUDIT_MODULO("%s", kMsgErroChave);
  return false;
}

void continua_carga(Modulo& m, Resposta& r) {
  Empresa& e = *r.empresa;
  EstadoTrn& trn = estado_trn();
  // The answered record becomes the request record of the continuation.
  define_codigo_carga(e, kCodigoCargaContinua);
  // State 2 makes a later "100" keep the load at 2. The record's state and type are set before the
  // request is built and stored.
  estado_carga(e) = 2;
  prepara_continuacao(e);
  trn.registro.set_estado(ESTADO_ENVIADA);
  trn.registro.set_tipo_trn(PENDENTE_CARGA);
  char msg[TAM_MAX_MSG_HOST];
  const char chave[1] = {static_cast<char>(PENDENTE_CARGA)};
  if (montamsg(false, chave, msg) != RET_OK) {
    termina_carga(m, r, kTxtErro0800);
    return;
  }
  const uint16_t tam = tam_msg_host();
  RegistroTrn& reg = trn.registro;
  const int rc = insere_registro(e, msg, tam);
  if (rc != KR_SUCCESS) {
    AUDIT_MODULO(kMsgErroLog31, rc);
    termina_carga(m, r, nullptr);
    return;
  }
  // The new entry keeps the old routing and carga_pdv, with the new NSU, log date and an expiry of
  // now plus the company's timeout. A failed insert is only audited, and the request is still
  // sent.
  Pendente p = r.pendente;
  p.expira = static_cast<int64_t>(KR_TimeNowSeconds()) + timeout_empresa(e);
  copia_codigo(p.nsu, reg.nsu());
  copia_codigo(p.data_log, reg.data_log());
  p.tipo = PENDENTE_CARGA;
  if (!m.pendentes.insere(p)) AUDIT_MODULO("%s", kMsgErroTimeout1);
  char rota[9] = {};
  std::memcpy(rota, reg.dados(), 8);
  (void)envia_msg_host(kClasseRequisicao, rota, msg, tam);
}

void trata_resp_800(Modulo& m, Resposta& r) {
  RegistroTrn& reg = estado_trn().registro;
  if (reg.estado() != ESTADO_ENVIADA || r.empresa == nullptr) return;
  Empresa& e = *r.empresa;
  uint8_t& estado = estado_carga(e);
  // State 1 starts a fresh load before the tables of fields 48 and 62 are taken.
  if (estado == 1) inicio_carga(e);
  if (!toma_tabelas(e, campo_msg(r.msg, 48), campo_presente(r.msg, 48), campo_msg(r.msg, 62),
                    campo_presente(r.msg, 62))) {
    AUDIT_MODULO(kMsgTabelaInvalidaEmpresa, e.codigo);
    registro_finalizado(reg);
    termina_carga(m, r, kTxtTabelaInvalida);
    return;
  }
  const bool aprovada = r.cod39 == COD_APROVADA;
  // Includes 99, which any unknown field-70 value gives: the load ends with the display text.
  if (estado > 4) {
    registro_finalizado(reg);
    termina_carga(m, r, nullptr);
    return;
  }
  if (estado == 0) {
    registro_finalizado(reg);
    bool carregou = false;
    if (aprovada) {
      // Records that came with this answer (a whole load in one "0810") are finished first: the company's
      // older tables serve only when they cannot be.
      carregou = recebeu_registros(e) && finaliza_carga(e) == FimCarga::kCarregada;
      // Example: an approved answer with no records but older tables stores the keys and opens the
      // company. Since carregou stays false, the terminal is still told the authorizer is
      // unavailable.
      if (carregou || tem_tabelas(e) ||
          (!recebeu_registros(e) && finaliza_carga(e) == FimCarga::kCarregada)) {
        r.abertura = guarda_chaves(e) ? Resposta::Abertura::kCompleta : Resposta::Abertura::kFalha;
      } else {
        AUDIT_MODULO("%s", kMsgErroCarga);
        r.abertura = Resposta::Abertura::kFalha;
        // This return skips the answer to a terminal that asked for the load.
        return;
      }
    } else {
      r.abertura = Resposta::Abertura::kFalha;
    }
    if (r.pendente.carga_pdv) {
      if (carregou) {
        responde_carga(m, r, RESP_OK, kTxtCargaOk, COD_APROVADA);
      } else {
        responde_carga(m, r, RESP_NEGADA, kTxtIndisponivelCarga, kCodCarga);
      }
    }
    return;
  }
  if (estado == 4) {
    registro_finalizado(reg);
    if (!aprovada) {
      termina_carga(m, r, nullptr);
      return;
    }
    // snprintf cuts the company's text to fit the 128 bytes.
    char texto[128];
    switch (finaliza_carga(e)) {
      case FimCarga::kCarregada:
        // The keys that came with the load take effect with it, as they do on a plain opening.
        r.abertura = guarda_chaves(e) ? Resposta::Abertura::kCompleta : Resposta::Abertura::kFalha;
        if (r.pendente.carga_pdv) {
          // When the display holds nothing, or only the code's own text, the standard success text
          // is sent; otherwise the host's text is sent.
          if (g_display.vazio() || g_display.texto() == texto_cod_resp(r.cod39)) {
            responde_carga(m, r, RESP_OK, kTxtCargaOk, COD_APROVADA);
          } else {
            const std::string t(g_display.texto());
            responde_carga(m, r, RESP_OK, t.c_str(), COD_APROVADA);
          }
        }
        return;
      case FimCarga::kErroConversao:
        std::snprintf(texto, sizeof texto, kMsgErroConverter, e.codigo);
        break;
      case FimCarga::kNaoCarregada:
        std::snprintf(texto, sizeof texto, kMsgNaoCarregada, e.codigo);
        break;
    }
    AUDIT_MODULO("%s", texto);
    termina_carga(m, r, texto);
    return;
  }
  // 1, 2 or 3: more data to come.
  registro_finalizado(reg);
  if (!aprovada) {
    termina_carga(m, r, nullptr);
    return;
  }
  continua_carga(m, r);
}

void final_nada(Modulo&, Resposta&) {}

// Each n must match its listed entries. "0430" does no work of its own, but localiza_transacao
// still removes its pending entry.
const LinhaResposta tab_resp_host[] = {
    {"0810", trata_resp_800, 3, {{39, acao39}, {61, acao61}, {70, acao70}}},
    {"0210", final_venda, 5, {{39, acao39}, {41, acao41}, {42, acao42}, {62, acao62}, {127, acao127}}},
    {"0410", final_cancelamento, 5, {{39, acao39}, {41, acao41}, {42, acao42}, {62, acao62}, {127, acao127}}},
    {"0430", final_nada, 0, {}},
    {"0600", final_0610, 1, {{13, acao13_0600}}},
};

const LinhaResposta* busca_linha(std::string_view mti) {
  for (const LinhaResposta& l : tab_resp_host) {
    if (mti == l.mti) return &l;
  }
  return nullptr;
}

// An empty value passes, since all_of is true on an empty range.
bool alfanumerico(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool consiste_campos_obrigatorios(const MsgParseada& msg) {
  const char* falta = falta_campo_obrigatorio(msg);
  if (falta != nullptr) AUDIT_MODULO("%s", falta);
  return falta == nullptr;
}

bool consiste_campos_sonda(const MsgParseada& msg) {
  const char* falta = falta_campo_sonda(msg);
  if (falta != nullptr) AUDIT_MODULO("%s", falta);
  return falta == nullptr;
}

// Finds what the answer is about; false drops the message.
bool localiza_transacao(Modulo& m, Resposta& r) {
  const std::string_view nsu = campo_msg(r.msg, 11);
  const std::string_view estab = campo_msg(r.msg, 42);
  const Pendente* p = m.pendentes.busca_nsu(nsu, estab);
  if (p == nullptr) return false;
  if (!consiste_campos_obrigatorios(r.msg)) return false;
  r.pendente = *p;
  r.tem_pendente = true;
  RegistroTrn& reg = estado_trn().registro;
  if (KR_LogLeCache(nullptr, p->empresa, nullptr, reg.dados(), nullptr, p->nsu, p->data_log) != KR_SUCCESS) {
    return false;
  }
  if (reg.rede() != REDE_CALVANE) return false;
  const std::string_view estab_reg = reg.estabelecimento();
  // "123" and "123   " match once both are padded to 15; a code longer than 15 that differs never
  // matches.
  if (estab_reg.size() != estab.size() || estab_reg != estab) {
    if (!(estab_reg.size() <= kTamEstab && estab.size() <= kTamEstab &&
          std::string(estab_reg).append(kTamEstab - estab_reg.size(), ' ') ==
              std::string(estab).append(kTamEstab - estab.size(), ' '))) {
      return false;
    }
  }
  r.empresa = m.empresas.busca(texto_codigo(p->empresa));
  if (r.empresa == nullptr) return false;
  m.empresa_atual = r.empresa;
  m.pendentes.remove(p);
  return true;
}

}  // namespace

// Returns the first missing item in this order, or nullptr. An approved answer other than "0810"
// or "0110" needs field 127 of at most 9 characters.
const char* falta_campo_obrigatorio(const MsgParseada& msg) {
  if (!campo_presente(msg, 11) || !campo_presente(msg, 42)) return kMsgFaltaBit11e42;
  if (!campo_presente(msg, 39)) return kMsgFaltaBit39;
  const std::string_view c39 = campo_msg(msg, 39);
  if (c39.size() != 2 || !alfanumerico(c39)) return kMsgBit39Invalido;
  const std::string_view mti(msg.mti, TAM_MTI);
  if (mti != "0810" && mti != "0110" && c39 == COD_APROVADA &&
      (!campo_presente(msg, 127) || campo_msg(msg, 127).size() > kTamMaxDoc)) {
    return kMsgFaltaBit127;
  }
  if ((mti == "0210" || mti == "0410") && c39 == COD_APROVADA) {
    if (!campo_presente(msg, 62)) return kMsgFaltaCupom;
    // substr(0, 1) of an empty field is "", so an empty field 62 counts as lacking the 'F'.
    if (campo_msg(msg, 62).substr(0, 1) != "F") return kMsgFaltaCupom2;
  }
  return nullptr;
}

const char* falta_campo_sonda(const MsgParseada& msg) {
  if (!campo_presente(msg, 11)) return kMsgFaltaBit11;
  if (!campo_presente(msg, 13)) return kMsgFaltaBit13;
  if (!campo_presente(msg, 42)) return kMsgFaltaBit42;
  return nullptr;
}

// "001" gives 0 when continuacao is not positive, else 4; "002" gives 4. "100" gives 2 if already
// at 2, else 1, or 0 when blocked with tables; any other value gives 99.
uint8_t proximo_estado_carga(uint8_t atual, std::string_view codigo70, long continuacao, bool bloqueio,
                             bool tem_tabelas, bool* bloqueada) {
  *bloqueada = false;
  if (codigo70 == "001") return continuacao <= 0 ? 0 : 4;
  if (codigo70 == "002") return 4;
  if (codigo70 == kCodigoCargaContinua) {
    if (bloqueio && tem_tabelas) {
      *bloqueada = true;
      return 0;
    }
    return atual == 2 ? 2 : 1;
  }
  return 99;
}

void trata_msg_host(const char* texto, int tam) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  Modulo& m = modulo();
  // The module lock must already be held.
  assert(trava_modulo_tomada(m));
  // The reset comes before the length check, so even a dropped message leaves nothing of the
  // previous one.
  g_resp = Resposta{};
  g_impressao.limpa();
  g_display.limpa();
  Resposta& r = g_resp;
  if (texto == nullptr || tam < static_cast<int>(TAM_MTI)) return;

  const std::string_view mti(texto, TAM_MTI);
  const LinhaResposta* linha = busca_linha(mti);
  if (linha == nullptr) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "%s %.4s", kMsgCodIndefinido, texto);
    erro_consist(msg);
    std::string limpo;
    // Only bytes below 32 are dropped; bytes from 128 up read as at least 32 unsigned and are
    // kept.
    for (int i = 0; i < tam; ++i) {
      if (static_cast<unsigned char>(texto[i]) >= 32) limpo.push_back(texto[i]);
    }
    // Written as a received host message, so that card data in it is masked like in every other.
    KR_TraceWriteAudit(kContextoZencalvane, '4', limpo.data(), limpo.size(), nullptr, 0, __FILE__, __LINE__);
    return;
  }
  if (parse_msg_host(texto, static_cast<std::size_t>(tam), &r.msg) != RET_OK) {
    char msg[64];
    // Field 11 can be marked present by a parse that failed later, and then it names the dropped
    // message.
    if (campo_presente(r.msg, 11)) {
      const std::string nsu(campo_msg(r.msg, 11));
      std::snprintf(msg, sizeof msg, kMsgDescartadaNsu, nsu.c_str());
    } else {
      std::snprintf(msg, sizeof msg, "%s", kMsgDescartada);
    }
    TRACE_MODULO("%s", msg);
    AUDIT_MODULO("%s", msg);
    return;
  }
  const bool sonda = mti == "0600";
  // Other MTIs need a matching pending transaction, while a "0600" needs fields 11, 13 and 42.
  if (!sonda && !localiza_transacao(m, r)) return;
  if (sonda && !consiste_campos_sonda(r.msg)) return;
  // Set for every message, so final_0610 can compare establishments though "0600" has no field-42
  // action.
  r.estab42 = campo_msg(r.msg, 42);

  // Actions run by ascending field number, not by table order, so field 39 is always handled
  // before 61, 62 and 70.
  for (int c = 1; c <= NUM_CAMPOS; ++c) {
    if (!campo_presente(r.msg, c)) continue;
    for (uint8_t i = 0; i < linha->n; ++i) {
      if (linha->campos[i].campo == c) linha->campos[i].acao(r, campo_msg(r.msg, c));
    }
  }
  linha->final(m, r);

  // A "0600" never sets empresa, so it never reaches the opening steps.
  if (r.empresa != nullptr) {
    switch (r.abertura) {
      case Resposta::Abertura::kCompleta:
        empresa_aberta(m, *r.empresa);
        break;
      case Resposta::Abertura::kFalha:
        libera_diferidos(m, *r.empresa);
        break;
      case Resposta::Abertura::kNada:
        break;
    }
  }
}
