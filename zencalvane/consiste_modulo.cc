/*
 * Connects the dispatcher to the request checks, the company configuration, the table loads and
 * the keys. consiste_pedido first clears the per-request state g_consiste. For a chip card-reading
 * request it answers through transacao_chip; otherwise it runs consiste_trn_pdv with two hooks.
 * gancho_chip leaves the chip data and AID in g_consiste, and gancho_eco sets the crypto mode in
 * the transaction state. After an accepted check, indicadores_chip reads the saved sub-field 04 to
 * choose host, advice or off-line, and aid_transacao hands the saved AID on. The remaining
 * functions wrap the configuration bytes in e.cnf, the load state in e.tabelas and the BIN lists
 * read at start-up.
 */
#include "consiste_modulo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "campos_pdv.h"
#include "cfgzentu.h"
#include "chaves.h"
#include "config_calvane.h"
#include "consiste.h"
#include "despacho.h"
#include "emv.h"
#include "kr_trace.h"
#include "mensagens.h"
#include "migracao3des.h"
#include "montamsg.h"
#include "rot_arqs.h"

namespace {

constexpr char kMsgErroTabelaChaves[] = "M3D - Erro ao inicializar a tabela de chaves 3DES";
constexpr char kCampoDpchip[] = "DPCHIP:";
constexpr char kCampoEcho[] = "ECHO:";
constexpr char kCampoVrscli[] = "VRSCLI:";
constexpr char kCampoDpin[] = "DPIN:";
constexpr char kCampoMkkr[] = "MKKR:";
constexpr char kCapacidadeCredito[] = "11000100000";
constexpr char kCapacidadeDebito[] = "1000000010";
constexpr std::size_t kTamSenhaClara = 8;  // a PIN field shorter than 9 characters is the PIN itself

// What the checks of the message being handled leave for the dispatcher. Cleared for each request.
struct EstadoConsiste {
  char aid[TAM_AID_CARTAO + 1] = {};
  DadosDpchip dpchip;
};
EstadoConsiste g_consiste;

ListasBins g_bins;
std::vector<const char*> g_ptr_credito, g_ptr_debito;

// Returns the body start and puts its size in *tam, capped to the bytes actually received. When
// the header does not decode, the size stays 0 and callers see an empty body. Example: a header
// claiming 4095 body bytes on a request of kPdvTamHeader + 60 bytes gives tam = 60.
const uint8_t* corpo_pedido(const Modulo& m, std::size_t* tam) {
  PdvHeader h;
  *tam = 0;
  if (PdvHeaderDecodifica(m.pedido, m.tam_pedido, &h) != KR_SUCCESS) return m.pedido + kPdvTamHeader;
  *tam = std::min<std::size_t>(h.tamanho_corpo, m.tam_pedido - kPdvTamHeader);
  return m.pedido + kPdvTamHeader;
}

// Returns an empty view when the field is absent, so callers can append the result without
// checking for it.
std::string_view servico(const uint8_t* corpo, std::size_t tam, const char* nome) {
  const auto v = BuscaCampoServico(corpo, tam, nome);
  return v ? *v : std::string_view{};
}

// ctx is the Empresa whose tables the chip check uses. The AID is copied before the verdict, so it
// is kept even on a refusal. Only a return of 1 accepts; any other value copies the check's
// message into the refusal text.
bool gancho_chip(void* ctx, const uint8_t* corpo, std::size_t tam, EstadoTrn& trn, TextoConsiste& texto) {
  const auto* e = static_cast<const Empresa*>(ctx);
  ResultadoCampoChip res;
  const int ok = ConsisteCampoChip(corpo, tam, e->tabelas, trn, g_consiste.dpchip, res);
  std::snprintf(g_consiste.aid, sizeof g_consiste.aid, "%s", res.aid);
  if (ok == 1) return true;
  std::snprintf(texto, sizeof texto, "%s", res.mensagem);
  return false;
}

// Without an ECHO field an empty view is passed, and pega_cripto_echo decides for that case. Any
// nonzero result refuses with KR_EINVAL and leaves trn untouched. On success the mode, the key
// table and the key index go into trn.
int gancho_eco(void*, std::string_view eco, bool tem_eco, std::string_view empresa, EstadoTrn& trn) {
  int modo = MODO_CRIPTO_NENHUM;
  // Two characters plus the terminator each.
  char tabela[3] = {}, indice[3] = {};
  const int rc = pega_cripto_echo(tem_eco ? eco : std::string_view{}, empresa, &modo, tabela, indice);
  if (rc != 0) return KR_EINVAL;
  trn.modo_cripto = modo;
  (void)define_texto(trn.tabela_chaves, tabela);
  (void)define_texto(trn.indice_chave, indice);
  return KR_SUCCESS;
}

// The chip indicators of sub-field 04: an advice or an off-line transaction is the terminal's to make.
ResultadoConsist indicadores_chip(const uint8_t* corpo, std::size_t tam) {
  const DadosDpchip& dp = g_consiste.dpchip;
  // Without sub-field 04 the transaction goes to the host unchanged.
  if ((dp.presenca & DPCHIP_04) == 0) return ResultadoConsist::kSegue;
  const char a = dp.sub04[0], b = dp.sub04[1];
  ResultadoConsist r = ResultadoConsist::kSegue;
  // A '1' in either position wins over a '0'. So "10" or "01" gives an advice, "00", "02" or "20"
  // gives off-line, and anything else goes on.
  if (a == '1' || b == '1') {
    r = ResultadoConsist::kAdvice;
  } else if (a == '0' || b == '0') {
    r = ResultadoConsist::kOffline;
  }
  if (r != ResultadoConsist::kSegue) {
    // The field carries the card's chip data: masked like every card datum that reaches the audit.
    std::string texto(kCampoDpchip);
    texto.append(servico(corpo, tam, kCampoDpchip));
    AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(texto.data()), texto.size());
    KR_TraceWriteAudit(kContextoZencalvane, 0, texto.data(), texto.size(), nullptr, 0, __FILE__, __LINE__);
  }
  return r;
}

// The card-reading request of a chip terminal (function 21): answered here with the card data, the
// capabilities, the key block, the service fields and the chip parameters.
ResultadoConsist transacao_chip(Modulo& m, Empresa& e, char (&texto)[TAM_TEXTO_RECUSA]) {
  EstadoTrn& trn = estado_trn();
  const PedidoPdv ped{m.pedido, m.tam_pedido};
  const OpcoesConsiste op{m.bandeiras};
  ResultadoChip chip;
  // A refused check keeps its own text and nothing is sent here. The caller answers with the text.
  if (consiste_trn_chip(ped, op, trn, chip) != CONSISTE_OK) {
    std::snprintf(texto, sizeof texto, "%s", chip.texto);
    return ResultadoConsist::kRecusado;
  }
  std::size_t tam = 0;
  const uint8_t* corpo = corpo_pedido(m, &tam);
  char registro[TAM_REGISTRO_CHAVE_MAX + 1] = {};
  char tag[TAM_TAG_CRIPTO + 1] = {};
  char erro[TAM_TEXTO_ERRO_CHAVE + 1] = {};
  int modo = 0;
  // A length of 0 means the key-block record could not be built; its error text becomes the
  // refusal.
  const std::size_t n_registro =
      MontaServico3(texto_codigo(e.codigo), trn.terminal, corpo, tam, registro, &modo, tag, erro);
  if (n_registro == 0) {
    std::snprintf(texto, sizeof texto, "%s", erro);
    return ResultadoConsist::kRecusado;
  }
  char dados_cartao[TAM_DADOS_CARTAO_CHIP + 1] = {};
  // The card data goes into the answer at the fixed size TAM_DADOS_CARTAO_CHIP.
  if (monta_dados_cartao(trn, chip.tipo_cartao, trn.trilha2, chip.indicador1, chip.chip, dados_cartao,
                         nullptr) != KR_SUCCESS) {
    std::snprintf(texto, sizeof texto, "%s", "Transacao invalida");
    return ResultadoConsist::kRecusado;
  }
  char servicos[TAM_TEXTO_SERVICOS + 1] = {};
  (void)monta_texto_servicos(chip, tag, servicos);

  uint8_t* out = m.resposta;
  const std::size_t cap = sizeof m.resposta;
  // The answer starts as a copy of the request header, so the request's identifying fields are
  // echoed. Only the type byte and the body size are rewritten.
  std::memcpy(out, m.pedido, kPdvTamHeader);
  out[kPdvOffTipo] = RESP_OK;
  std::size_t pos = kPdvTamHeader;
  // Appends one typed field at pos and advances pos. It fails when the field does not fit in what
  // remains of m.resposta, and the && chain then writes no later field.
  auto item = [&](char t, const void* d, std::size_t n) {
    std::size_t usados = 0;
    if (PdvEscreveCampo(out + pos, cap - pos, t, d, n, &usados) != KR_SUCCESS) return false;
    pos += usados;
    return true;
  };
  // Any card type other than CARTAO_CREDITO takes the debit capability string.
  const char* capacidade = chip.tipo_cartao == CARTAO_CREDITO ? kCapacidadeCredito : kCapacidadeDebito;
  bool ok = item('1', dados_cartao, TAM_DADOS_CARTAO_CHIP) &&
            item('2', capacidade, std::strlen(capacidade)) && item('3', registro, n_registro);
  // An empty service text leaves field '5' out.
  if (ok && servicos[0] != '\0') ok = item('5', servicos, std::strlen(servicos));
  // The 'R' block is added only for a chip read. It is left out, without a refusal, when
  // MontaBlocoListaTags returns 0 or less.
  if (ok && chip.chip) {
    char bloco[2048];
    const long n =
        MontaBlocoListaTags(bloco, sizeof bloco, dados_cartao, chip.tipo_cartao, chip.aid, e.tabelas);
    if (n > 0) ok = item('R', bloco, static_cast<std::size_t>(n));
  }
  if (!ok) {
    std::snprintf(texto, sizeof texto, "%s", "Transacao invalida");
    return ResultadoConsist::kRecusado;
  }
  // The body size is stored low byte first: a 300-byte body gives 0x2C, then 0x01.
  const std::size_t tam_corpo = pos - kPdvTamHeader;
  out[kPdvOffTamCorpo] = static_cast<uint8_t>(tam_corpo & 0xFF);
  out[kPdvOffTamCorpo + 1] = static_cast<uint8_t>(tam_corpo >> 8);
  (void)EnviaMensagemPdv(out, pos);
  return ResultadoConsist::kRespondido;
}

}  // namespace

ResultadoConsist consiste_pedido(Modulo& m, Empresa& e, uint8_t funcao, uint8_t* tipo,
                                 char (&texto)[TAM_TEXTO_RECUSA]) {
  // Clearing first keeps the AID and chip data of the previous request out of this one.
  g_consiste = EstadoConsiste{};
  texto[0] = '\0';
  if (funcao == PDV_TRN_CHIP) return transacao_chip(m, e, texto);

  EstadoTrn& trn = estado_trn();
  const PedidoPdv ped{m.pedido, m.tam_pedido};
  GanchosConsiste g;
  g.ctx = &e;
  g.verifica_chip = gancho_chip;
  g.pega_eco = gancho_eco;
  const OpcoesConsiste op{m.bandeiras};
  ResultadoConsiste res;
  if (consiste_trn_pdv(ped, g, op, trn, res) != CONSISTE_OK) {
    std::snprintf(texto, sizeof texto, "%s", res.texto);
    return ResultadoConsist::kRecusado;
  }
  *tipo = res.tipo;
  if (res.carga_tabelas) {
    // A load asked for by a terminal (ObtemParametroCargaTabelas).
    char msg[TAM_TEXTO_RECUSA];
    // A zero from PedeCargaForcada refuses the load, with its message audited, traced and
    // returned. m.bloqueio_carga, read at start-up, is passed as a boolean.
    if (PedeCargaForcada(e.tabelas, m.bloqueio_carga == 1, msg, sizeof msg) == 0) {
      AUDIT_MODULO("%s", msg);
      TRACE_MODULO("%s", msg);
      std::snprintf(texto, sizeof texto, "%s", msg);
      return ResultadoConsist::kRecusado;
    }
    // A table-load request returns kSegue with trn prepared for the load message instead of a
    // transaction.
    PreparaRequisicaoCarga(e.tabelas, trn);
    (void)define_texto(trn.codigo_estabelecimento, texto_codigo(e.estabelecimento));
    return ResultadoConsist::kSegue;
  }
  (void)define_texto(trn.codigo_estabelecimento, texto_codigo(e.estabelecimento));
  std::size_t tam = 0;
  const uint8_t* corpo = corpo_pedido(m, &tam);
  // For a transaction, the chip indicators saved by gancho_chip decide the final result.
  return indicadores_chip(corpo, tam);
}

std::string_view aid_transacao() {
  // The view points into g_consiste and holds only until the next consiste_pedido clears it.
  return g_consiste.aid;
}

void le_chip_confirmacao(Modulo& m) {
  std::size_t tam = 0;
  const uint8_t* corpo = corpo_pedido(m, &tam);
  DadosDpchip dp;
  // Only a positive read replaces the transaction's chip data; otherwise dados_chip keeps what it
  // had.
  if (LeCampoDpchip(corpo, tam, dp) > 0) (void)define_texto(estado_trn().dados_chip, dp.dados_chip);
}

// Returns pos unchanged when the company is unknown or the block cannot be built. An empty AID is
// passed as null, and the answer code is COD_APROVADA with no extra data.
std::size_t bloco_chip_timeout(const Pendente& p, uint8_t* out, std::size_t cap, std::size_t pos) {
  Modulo& m = modulo();
  Empresa* e = m.empresas.busca(texto_codigo(p.empresa));
  if (e == nullptr) return pos;
  const long n =
      MontaBlocoParamAid(out, cap, pos, "", 0, COD_APROVADA, p.aid[0] ? p.aid : nullptr, e->tabelas);
  return n < 0 ? pos : static_cast<std::size_t>(n);
}

std::size_t bloco_aid_resposta(const Pendente& p, std::string_view cod39, std::string_view campo55,
                               uint8_t* out, std::size_t cap, std::size_t pos) {
  Empresa* e = modulo().empresas.busca(texto_codigo(p.empresa));
  // cod39 must be exactly two characters. Both views are copied into strings because the builder
  // takes NUL-ended text.
  if (e == nullptr || cod39.size() != 2) return pos;
  const std::string cod(cod39), extra(campo55);
  const long n = MontaBlocoParamAid(out, cap, pos, extra.c_str(), extra.size(), cod.c_str(),
                                    p.aid[0] ? p.aid : nullptr, e->tabelas);
  return n < 0 ? pos : static_cast<std::size_t>(n);
}

// ---- Company configuration ------------------------------------------------------------------------------

bool le_configuracao_empresa(Empresa& e) {
  CfgEmpresa cfg;
  std::size_t lidos = 0;
  const int rc = CfgLeEmpresa(texto_codigo(e.codigo), cfg, &lidos);
  if (rc != KR_SUCCESS && rc != KR_ENODATA) return false;  // a short record: what it holds, zeros after
  // The whole record size is copied every time; tam_cnf keeps how many bytes were really read.
  std::memcpy(e.cnf.data(), cfg.bytes, e.cnf.size());
  e.tam_cnf = lidos;
  return true;
}

namespace {
// Rebuilt from e.cnf on each call, so the accessors always read the stored bytes as they are now.
CfgEmpresa cfg_de(const Empresa& e) {
  CfgEmpresa c;
  std::memcpy(c.bytes, e.cnf.data(), sizeof c.bytes);
  return c;
}
}  // namespace

int timeout_empresa(const Empresa& e) {
  return CfgTimeoutHost(cfg_de(e));
}
uint32_t versao_configuracao(const Empresa& e) {
  return CfgVersao(cfg_de(e));
}

bool le_estabelecimento_empresa(Empresa& e) {
  ConfigEmpresaCalvane c;
  // On failure the establishment and the ticket switch keep their previous values.
  if (LeConfigEmpresa(e.codigo, c) != KR_SUCCESS) return false;
  std::memcpy(e.estabelecimento, c.estabelecimento, sizeof e.estabelecimento);
  e.ticket_reduzido = c.ticket_reduzido;
  return true;
}

void prepara_tabelas_empresa(Empresa& e) {
  (void)PreparaControleTabelas(e.tabelas, e.codigo);
}

void reinicia_carga_empresa(Empresa& e) {
  // Counts, hash accumulator and staging file start afresh with every opening: a host that sends the whole
  // table set in its first answer ("001") never passes through the load-start state, and the first
  // opening's accumulator would otherwise still be the zeros of a new company record.
  InicioCarga(e.tabelas);
  // The load is left stopped, with the query code as its load code, so no leftover code survives
  // into the opening.
  e.tabelas.estado_carga = CARGA_PARADA;
  std::snprintf(e.tabelas.codigo_carga, sizeof e.tabelas.codigo_carga, "%s", kCodigoCargaConsulta);
}

bool garante_arquivo_emv(const Empresa& e) {
  bool criado = false;
  // True only when the file was created now; an existing file and an error both give false.
  return VerificaArquivoEmv(e.codigo, &criado) == EMV_OK && criado;
}

void prepara_abertura(Modulo& m, Empresa& e) {
  (void)m;
  EstadoTrn& trn = estado_trn();
  PreparaRequisicaoCarga(e.tabelas, trn);
  (void)define_texto(trn.codigo_estabelecimento, texto_codigo(e.estabelecimento));
  char indice[3] = {};
  nome_tabela_3des(indice);
  (void)define_texto(trn.indice_3des, indice);
}

std::size_t campo_c_abertura(Empresa& e, uint8_t* out, std::size_t cap) {
  uint8_t c[CFG_TAM_CAMPO_ABERTURA];
  // Returns 0 when out lacks room for the whole field or the configuration cannot produce it.
  // Otherwise it returns exactly CFG_TAM_CAMPO_ABERTURA bytes.
  if (cap < sizeof c || CfgCampoAbertura(cfg_de(e), c) != KR_SUCCESS) return 0;
  std::memcpy(out, c, sizeof c);
  return sizeof c;
}

bool completa_bloco_senha(Modulo& m, char* msg, std::size_t tam) {
  (void)m;
  const MontagemMsg& mm = montagem_msg();
  // A message with no PIN place needs no block, and that counts as success.
  if (mm.pos_senha == 0) return true;
  EstadoTrn& trn = estado_trn();
  const std::string_view campo = trn.bloco_senha;
  char senha[CFG_TAM_SENHA_MAX + 1] = {};
  if (campo.size() <= kTamSenhaClara) {
    if (define_texto(senha, campo) != KR_SUCCESS) return false;
  } else if (CfgDecifraSenha(REDE_CALVANE, trn.registro.empresa(), campo, trn.registro.dados(),
                             TAM_REGISTRO_TRN, trn.trilha2, senha) == 0) {
    return false;
  }
  char bloco[17] = {};
  const int rc = forma_bloco_senha(senha, trn.registro.cartao(), trn.registro.nsu(), bloco);
  // The clear PIN is wiped right after forming, also when forming failed. The block is wiped after
  // it is placed in msg.
  std::memset(senha, 0, sizeof senha);
  if (rc != KR_SUCCESS) return false;
  const bool ok = preenche_bloco_senha(mm, msg, tam, bloco) == KR_SUCCESS;
  std::memset(bloco, 0, sizeof bloco);
  return ok;
}

bool carga_em_andamento(const Empresa& e) {
  const uint8_t s = e.tabelas.estado_carga;
  // Only states 1, 2 and 3 count; 0, 4 and 99 do not.
  return s == 1 || s == 2 || s == 3;
}

// ---- Host answers: keys and table loads -----------------------------------------------------------------

void pega_chaves_0810(Empresa& e, std::string_view campo61) {
  (void)PegaWorkingKeyNova(&e.chaves, campo61.data(), campo61.size());
}

bool grava_chaves(Empresa& e) {
  // Only a 0 from grava_chaves_recebidas is success.
  return grava_chaves_recebidas(texto_codigo(e.codigo), e.chaves) == 0;
}
uint8_t& estado_carga(Empresa& e) {
  return e.tabelas.estado_carga;
}

long continuacao_carga(const Empresa& e) {
  // A non-numeric continuation reads as 0.
  return std::strtol(e.tabelas.continuacao, nullptr, 10);
}

bool tem_tabelas(const Empresa& e) {
  return TemTabelasCarregadas(e.tabelas);
}
void inicio_carga(Empresa& e) {
  InicioCarga(e.tabelas);
}

bool toma_tabelas(Empresa& e, std::string_view campo48, bool tem48, std::string_view campo62, bool tem62) {
  // A field is passed to MontaTabelaCarga only while the load state is at most CARGA_ULTIMA; a
  // later state skips it without failing. Field 48 goes before 62, and a zero from either refuses
  // at once.
  if (tem48 && e.tabelas.estado_carga <= CARGA_ULTIMA &&
      MontaTabelaCarga(e.tabelas, campo48.data(), campo48.size()) == 0) {
    return false;
  }
  if (tem62 && e.tabelas.estado_carga <= CARGA_ULTIMA &&
      MontaTabelaCarga(e.tabelas, campo62.data(), campo62.size()) == 0) {
    return false;
  }
  return true;
}

FimCarga finaliza_carga(Empresa& e) {
  // A finishing or commit failure is reported before the committed file is loaded. Otherwise the
  // result of that load picks the outcome.
  if (FinalizaCarga(e.tabelas) != 1 || EfetivaCarga(e.codigo) != KR_SUCCESS) return FimCarga::kErroConversao;
  return CarregaTabelaControle(e.tabelas) == 1 ? FimCarga::kCarregada : FimCarga::kNaoCarregada;
}

void define_codigo_carga(Empresa& e, const char* codigo) {
  std::snprintf(e.tabelas.codigo_carga, sizeof e.tabelas.codigo_carga, "%s", codigo);
}

void prepara_continuacao(Empresa& e) {
  EstadoTrn& trn = estado_trn();
  PreparaRequisicaoCarga(e.tabelas, trn);
  (void)define_texto(trn.codigo_estabelecimento, texto_codigo(e.estabelecimento));
}

// ---- Start-up settings ----------------------------------------------------------------------------------

void inicializa_configuracao(Modulo& m) {
  (void)m;
  int registrados = 0;
  const int rc = CarregaEstabelecimentos(&registrados);
  // A failure is only traced, and start-up goes on.
  if (rc != KR_SUCCESS) TRACE_MODULO("estabelecimentos: %s", KR_StatusName(rc));
}

void inicializa_configuracao_final(Modulo& m) {
  LeListasBins(g_bins);
  // The pointer vectors point into g_bins, so they are rebuilt after every read of the lists.
  g_ptr_credito.clear();
  g_ptr_debito.clear();
  for (uint8_t i = 0; i < g_bins.credito.n; ++i)
    g_ptr_credito.push_back(g_bins.credito.bin[i]);
  for (uint8_t i = 0; i < g_bins.debito.n; ++i)
    g_ptr_debito.push_back(g_bins.debito.bin[i]);
  le_bloqueio_carga(m);
  // A 3DES start failure is audited and ends the set-up.
  if (inicia_servico_3des() != 0) {
    AUDIT_MODULO("%s", kMsgErroTabelaChaves);
    return;
  }
}

void le_bloqueio_carga(Modulo& m) {
  // Kept in the module so consiste_pedido can pass it to PedeCargaForcada.
  m.bloqueio_carga = LeBloqueioCargaTabela();
}

bool chaves_internas_presentes() {
  return CfgChavesInternasPresentes(REDE_CALVANE);
}

// The arrays handed out belong to the module's vectors and change at the next
// inicializa_configuracao_final.
void bins_anuncio(const char* const** creditos, std::size_t* n_creditos, const char* const** debitos,
                  std::size_t* n_debitos) {
  *creditos = g_ptr_credito.data();
  *n_creditos = g_ptr_credito.size();
  *debitos = g_ptr_debito.data();
  *n_debitos = g_ptr_debito.size();
}
