/*
 * Checks PDV transaction requests before they go to the host. Each request is split into header
 * and body, and the fields for its transaction code are checked into a local Valores. Those values
 * are copied into EstadoTrn only after every check passes. consiste_trn_pdv sends debit, credit,
 * cancellation and table-load codes to their own checks, and cancellations find the original
 * purchase in the company's daily log. consiste_trn_chip runs the chip-transaction steps, and
 * monta_texto_servicos builds the answer's service text from its result; every refusal goes
 * through recusa, which clears the request fields of the state and writes the display text.
 */
#include "consiste.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bandeiras.h"
#include "campos_pdv.h"
#include "intercom.h"
#include "interpdv.h"
#include "kr_status.h"
#include "kr_time.h"
#include "montamsg.h"
#include "nbibllog_busca.h"

namespace {

// Refusal texts, as the PDV shows them.
constexpr char kValorInvalido[] = "Valor invalido";
constexpr char kTrilha2Invalida[] = "Trilha2 invalida";
constexpr char kSenhaInvalida[] = "Senha invalida";
constexpr char kModoEntradaInval[] = "Modo entrada inval.";
constexpr char kNumParcelasInval[] = "Num parcelas inval.";
constexpr char kTransacaoInvalida[] = "Transacao invalida";
constexpr char kDataVencInvalida[] = "Data venc. invalida";
constexpr char kDocCancelInval[] = "Doc. cancel. inval.";
constexpr char kDataCancelInval[] = "Data cancel. inval.";
constexpr char kDocumentoInvalido[] = "Documento invalido";
constexpr char kEmpresaInvalida[] = "Empresa invalida";
constexpr char kCartaoInvalido[] = "Cartao invalido";
constexpr char kCancelInvalido[] = "Cancel. invalido";
constexpr char kTrnNaoPermitida[] = "Trn nao permitida";
constexpr char kAidAusente[] = "AID Ausente";
constexpr char kVersaoClienteInv[] = "Versao client inv.";

// Named service fields.
constexpr std::string_view kCampoEco = "ECHO:";
constexpr std::string_view kCampoEmv = "EMV:";
constexpr std::string_view kCampoFallDig = "FALLDIG:";

// Pieces of the chip answer's service text.
constexpr std::string_view kServicoVencimento = "XVENC:1;";
constexpr std::string_view kServicoViaTitular = "VIACRT:1;TITULAR:1;";
constexpr std::string_view kServicoChip = "DPCHIP:2;";
constexpr std::string_view kServicoEcoIni = "ECHO:";
constexpr std::string_view kServicoEcoFim = ";";
// A card field this long or longer is a track, not a typed number: the holder's copy is not asked for.
constexpr std::size_t kCampoCartaoDigitado = 19;

// consiste_credito picks one of these two by whether parcelas is above 1, and the choice ends up
// in trn.cod_processamento.
constexpr char kCodProcVista[] = "003660";
constexpr char kCodProcParcelado[] = "003661";
// The only value the first field of a table-load request (0xF0) may hold; any other value refuses
// the request.
constexpr long kParamCargaTabelas = 31;
constexpr long kMaxParcelas = 99;

// Separates the parts of a card field: extrai_trilha2 skips a leading one and cuts at the next,
// and the cancellation document is cut at it too.
constexpr char kSeparadorCampoCartao = 0x04;
constexpr std::string_view kCaracteresTrilha2 = "0123456789:;<=?>";

// Width to which a cancellation's document is left-padded with zeros before the log scan.
constexpr std::size_t kTamDocumento = 9;
constexpr std::string_view kRespAprovada = "00";
// A day's log holds at most a million NSUs; a scan that reads more than that is not ending.
constexpr long kMaxLeiturasBusca = 1000000;

static_assert(sizeof kCartaoInvalido - 1 <= 20 && sizeof kModoEntradaInval - 1 <= 20 &&
                  sizeof kNumParcelasInval - 1 <= 20 && sizeof kDataVencInvalida - 1 <= 20 &&
                  sizeof kDocCancelInval - 1 <= 20 && sizeof kDataCancelInval - 1 <= 20 &&
                  sizeof kVersaoClienteInv - 1 <= 20 && sizeof kTransacaoInvalida - 1 <= 20,
              "the PDV shows at most 20 characters of a refusal");

// The value of a text of decimal digits (at most 18 of them), or nullopt.
std::optional<long long> numero_estrito(std::string_view v) {
  // Capping at 18 digits keeps the accumulation inside long long, since eighteen nines is below
  // 2^63; "007" gives 7, while "" and "7a" give nullopt.
  if (v.empty() || v.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The leading digits of a text as a number, 0 without any (a service field's "EMV:1;" reads 1). Large
// values saturate rather than wrap.
long numero_inicial(std::string_view v) {
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    // Once n reaches 100000000, further digits are dropped: "1234567890" reads 123456789.
    n = n < 100000000 ? n * 10 + (c - '0') : n;
  }
  return n;
}

// Non-owning view of the body; it is valid only while the request's buffer lives, and so are the
// string_views taken from it.
struct Corpo {
  const uint8_t* p = nullptr;
  std::size_t tam = 0;

  std::string_view campo(std::size_t i) const {
    // A missing positional field reads as empty, so the checks treat absent and empty alike.
    return CampoPosicional(p, tam, i).value_or(std::string_view{});
  }
  std::optional<std::string_view> servico(std::string_view nome) const {
    return BuscaCampoServico(p, tam, nome);
  }
};

// The header and the body of a request; false when it is shorter than a header.
bool separa(const PedidoPdv& pedido, PdvHeader& h, Corpo& c) {
  if (pedido.msg == nullptr || PdvHeaderDecodifica(pedido.msg, pedido.tam, &h) != KR_SUCCESS) return false;
  c.p = pedido.msg + kPdvTamHeader;
  // The header's declared body length is cut to the bytes actually received: a header claiming 200
  // body bytes on a message with 120 after the header yields 120.
  c.tam = std::min<std::size_t>(h.tamanho_corpo, pedido.tam - kPdvTamHeader);
  return true;
}

std::string_view texto_fixo(const char* p, std::size_t n) {
  // Fixed-width header fields need not be terminated, so strnlen stops at the field's size.
  return std::string_view(p, strnlen(p, n));
}

void define_recusa(TextoConsiste& out, std::string_view texto) {
  // Cutting to TAM_TEXTO_CONSISTE leaves the array's extra byte for the terminator; an empty text
  // gives an empty string.
  texto = texto.substr(0, TAM_TEXTO_CONSISTE);
  if (!texto.empty()) std::memcpy(out, texto.data(), texto.size());
  out[texto.size()] = 0;
}

// Every field of the state a check or its hooks fill: a refused request leaves none of them behind.
void limpa_requisicao(EstadoTrn& trn) {
  // Each array is copied from a default-constructed EstadoTrn, so it returns to its initial
  // contents.
  EstadoTrn vazio;
  trn.modo_entrada = 0;
  std::memcpy(trn.trilha2, vazio.trilha2, sizeof trn.trilha2);
  std::memcpy(trn.valor, vazio.valor, sizeof trn.valor);
  trn.parcelas = 0;
  std::memcpy(trn.bloco_senha, vazio.bloco_senha, sizeof trn.bloco_senha);
  std::memcpy(trn.dados_chip, vazio.dados_chip, sizeof trn.dados_chip);
  std::memcpy(trn.seq_cartao, vazio.seq_cartao, sizeof trn.seq_cartao);
  std::memcpy(trn.pos_entry_chip, vazio.pos_entry_chip, sizeof trn.pos_entry_chip);
  std::memcpy(trn.terminal, vazio.terminal, sizeof trn.terminal);
  std::memcpy(trn.cod_processamento, vazio.cod_processamento, sizeof trn.cod_processamento);
  std::memcpy(trn.dados_cartao, vazio.dados_cartao, sizeof trn.dados_cartao);
  trn.modo_cripto = MODO_CRIPTO_NENHUM;
  std::memcpy(trn.tabela_chaves, vazio.tabela_chaves, sizeof trn.tabela_chaves);
  std::memcpy(trn.indice_chave, vazio.indice_chave, sizeof trn.indice_chave);
  trn.bandeiras_ligadas = false;
  trn.cod_bandeira = 0;
  trn.registro_original.limpa();
}

// The values of a request, gathered before anything goes into the state.
struct Valores {
  // Card entry is the default; only consiste_credito writes this, from a field that must itself be
  // card entry.
  char modo_entrada = MODO_ENTRADA_CARTAO;
  char trilha2[TAM_TRILHA2 + 1] = {};
  // These views point into the request body until the final copy into trn.
  std::string_view valor;
  int parcelas = 0;
  std::string_view bloco_senha;
  const char* cod_processamento = nullptr;
  std::string_view dados_cartao;
  // Holds the purchase found by a cancellation; consiste_trn_pdv clears it on every path out.
  RegistroTrn original;
  bool tem_original = false;
};

bool valor_valido(std::string_view v) {
  const auto n = numero_estrito(v);
  // Digits only, at most TAM_VALOR long, and above zero: "0" and "000" are refused, "150" passes.
  return n && v.size() <= TAM_VALOR && *n > 0;
}

bool senha_valida(std::string_view v) {
  // Only the two PIN block lengths pass; any other length, empty included, is refused.
  return v.size() == 16 || v.size() == TAM_BLOCO_SENHA;
}

// The amount as the log keeps it: 12 digits, zeros on the left.
std::string doze_digitos(std::string_view v) {
  // "150" becomes "000000000150"; values already TAM_VALOR or longer come back unchanged.
  return v.size() >= TAM_VALOR ? std::string(v) : std::string(TAM_VALOR - v.size(), '0') + std::string(v);
}

// Debit fields are 0 for the amount, 1 for the card field and 2 for the PIN block; a debit always
// has one installment.
const char* consiste_debito(const Corpo& c, Valores& v) {
  v.valor = c.campo(0);
  if (!valor_valido(v.valor)) return kValorInvalido;
  if (!extrai_trilha2(c.campo(1), v.trilha2)) return kTrilha2Invalida;
  v.bloco_senha = c.campo(2);
  if (!senha_valida(v.bloco_senha)) return kSenhaInvalida;
  v.parcelas = 1;
  return nullptr;
}

const char* consiste_credito(const Corpo& c, Valores& v) {
  const std::string_view modo = c.campo(0);
  if (modo.empty() || modo[0] != MODO_ENTRADA_CARTAO) return kModoEntradaInval;
  v.modo_entrada = modo[0];
  const std::string_view plano = c.campo(1);
  // The plan byte is only used to allow installments; an empty plan reads as 0.
  const char p = plano.empty() ? 0 : plano[0];
  if (!extrai_trilha2(c.campo(2), v.trilha2)) return kTrilha2Invalida;
  v.valor = c.campo(3);
  if (!valor_valido(v.valor)) return kValorInvalido;
  const std::string_view parcelas = c.campo(4);
  if (parcelas.empty()) {
    v.parcelas = 1;
  } else {
    const auto n = numero_estrito(parcelas);
    // "00" passes as 0 and, like 1, gets the single-payment processing code, but trn.parcelas
    // keeps 0.
    if (!n || *n > kMaxParcelas) return kNumParcelasInval;
    v.parcelas = static_cast<int>(*n);
  }
  // More than one installment needs plan '2' or '4': "03" with plan '1' is refused.
  if (v.parcelas > 1 && p != '2' && p != '4') return kTransacaoInvalida;
  v.dados_cartao = c.campo(6);
  // The expiry date (field 6) may be empty; fields 5, 7 and 8 are not read.
  if (v.dados_cartao.size() > 4) return kDataVencInvalida;
  v.bloco_senha = c.campo(9);
  if (!senha_valida(v.bloco_senha)) return kSenhaInvalida;
  v.cod_processamento = v.parcelas > 1 ? kCodProcParcelado : kCodProcVista;
  return nullptr;
}

// The log date "MMDD" of a purchase date "DDMM" (empty: today). False for a date that is not one.
bool data_log_da_compra(std::string_view ddmm, char (&mmdd)[5]) {
  if (ddmm.empty()) return KR_DateFormat(KR_DATEFMT_MMDD, mmdd, sizeof mmdd) == KR_SUCCESS;
  if (ddmm.size() != 4 || !numero_estrito(ddmm)) return false;
  const long dia = numero_inicial(ddmm.substr(0, 2));
  const long mes = numero_inicial(ddmm.substr(2, 2));
  // Day 1–31 and month 1–12 are checked each on its own.
  if (dia < 1 || dia > 31 || mes < 1 || mes > 12) return false;
  // The date is swapped from DDMM to MMDD: "2512" becomes "1225".
  mmdd[0] = ddmm[2];
  mmdd[1] = ddmm[3];
  mmdd[2] = ddmm[0];
  mmdd[3] = ddmm[1];
  mmdd[4] = 0;
  return true;
}

// The newest record of network 69 with this document in the company's log of that day.
bool busca_compra(const std::string& empresa, const char* mmdd, std::string_view documento,
                  RegistroTrn& out) {
  LogBuscaPtr busca;
  // The search reads backwards, so the first match the loop meets is the newest one.
  if (KR_LogIniciaBusca(nullptr, busca, empresa.c_str(), nullptr, mmdd, nullptr, KR_LOG_BUSCA_TRAS, false) !=
      KR_SUCCESS) {
    return false;
  }
  RegistroTrn reg;
  bool achou = false;
  for (long n = 0; n < kMaxLeiturasBusca; ++n) {
    const int st = KR_LogLeBusca(nullptr, busca.get(), reg.dados(), nullptr);
    if (st == KR_FINISHED) break;
    // An unreadable record is passed over; the scan goes on behind it.
    if (st != KR_SUCCESS) continue;
    // The host may send fewer than 9 digits in field 127; the PDV has the number right-aligned in 9 zeros
    // (item 'H'), as the request's document is by now.
    const std::string_view doc_reg = reg.documento();
    // With documento "000012345", a record holding "12345" or "012345" matches, since the rest of
    // documento is all zeros; an empty record document never matches.
    if (reg.rede() == kRedeHost && !doc_reg.empty() && doc_reg.size() <= documento.size() &&
        documento.substr(documento.size() - doc_reg.size()) == doc_reg &&
        documento.substr(0, documento.size() - doc_reg.size()).find_first_not_of('0') ==
            std::string_view::npos) {
      out = reg;
      achou = true;
      break;
    }
  }
  // The scratch record is cleared so nothing of the last record read stays in it.
  reg.limpa();
  (void)KR_LogFinalizaBusca(nullptr, busca);
  return achou;
}

// Both card numbers masked the way the log keeps them: the stored one is masked, so only the visible
// digits can be compared.
bool mesmo_cartao(std::string_view trilha2, const RegistroTrn& compra) {
  const std::string_view cartao = cartao_da_trilha(trilha2);
  // An empty card number, or one too long for the record's card field, fails instead of being cut.
  if (cartao.empty() || cartao.size() > REG_CARTAO.capacidade()) return false;
  RegistroTrn a;
  RegistroTrn b;
  // Both sides go through the same set_cartao and mascara_cartao, so both carry the same masking.
  a.set_cartao(cartao);
  a.mascara_cartao();
  b.set_cartao(compra.cartao());
  b.mascara_cartao();
  const bool igual = a.cartao() == b.cartao();
  a.limpa();
  b.limpa();
  return igual;
}

// Cancellation fields are 0 for the card field, 1 for the amount, 2 for the document and 3 for the
// purchase date as DDMM.
const char* consiste_cancelamento(const Corpo& c, uint8_t codigo, const std::string& empresa, Valores& v) {
  if (!extrai_trilha2(c.campo(0), v.trilha2)) return kTrilha2Invalida;
  v.valor = c.campo(1);
  if (!valor_valido(v.valor)) return kValorInvalido;
  std::string_view doc = c.campo(2);
  // "12345" followed by 0x04 and more data gives "12345".
  doc = doc.substr(0, std::min(doc.find(kSeparadorCampoCartao), doc.size()));
  if (doc.empty() || doc.size() > kTamDocumento) return kDocCancelInval;
  char mmdd[5];
  if (!data_log_da_compra(c.campo(3), mmdd)) return kDataCancelInval;

  // "12345" becomes "000012345".
  const std::string documento = std::string(kTamDocumento - doc.size(), '0') + std::string(doc);
  // Without a company the scan would take every company's log.
  if (empresa.empty()) return kEmpresaInvalida;
  // The purchase is read straight into v.original; consiste_trn_pdv copies it to trn only on
  // success.
  RegistroTrn& compra = v.original;
  if (!busca_compra(empresa, mmdd, documento, compra)) return kDocumentoInvalido;
  v.tem_original = true;
  // The scan already ran on this company's log; the record's own company field must match as well.
  if (compra.empresa() != empresa) return kEmpresaInvalida;
  // Both amounts are padded to 12 digits first, so "150" and "000000000150" count as equal.
  if (doze_digitos(compra.valor()) != doze_digitos(v.valor)) return kValorInvalido;
  if (v.modo_entrada != MODO_ENTRADA_CARTAO && v.modo_entrada != MODO_ENTRADA_DIGITADO)
    return kModoEntradaInval;
  if (!mesmo_cartao(v.trilha2, compra)) return kCartaoInvalido;
  const uint8_t tipo = compra.tipo_trn();
  // Cancelling a debit needs a debit purchase; cancelling a credit accepts a credit type or '2' or
  // '9'.
  const bool tipo_ok = codigo == PDV_TRN_CANCEL_DEBITO
                           ? tipo == TRN_COD_DEBITO
                           : tipo == TRN_COD_CREDITO || tipo == '2' || tipo == '9';
  if (!tipo_ok) return kTransacaoInvalida;
  const uint8_t e = compra.estado();
  const bool estado_ok =
      e == ESTADO_RESPONDIDA || e == ESTADO_FINALIZADA || e == 0x58 || e == ESTADO_CANCELADA;
  // The purchase must be in one of these states and carry the approved response code.
  if (!estado_ok || compra.cod_resposta() != kRespAprovada) return kCancelInvalido;
  return nullptr;
}

// The brand of the card, 0 for none (table off, no range, a prefix that is not digits).
uint16_t bandeira(std::string_view trilha2, bool credito) {
  // At most kBandeiraDigitos leading characters of the card number are kept; the zeroed buffer
  // terminates a shorter one.
  const std::string_view cartao = cartao_da_trilha(trilha2).substr(0, kBandeiraDigitos);
  if (cartao.empty()) return 0;
  char prefixo[kBandeiraDigitos + 1] = {};
  std::memcpy(prefixo, cartao.data(), cartao.size());
  const int cod = ObtemBandeira(credito ? kBandeiraCredito : kBandeiraDebito, prefixo);
  // Any result outside 1..0xFFFF, negatives included, reads as no brand.
  return cod >= 1 && cod <= 0xFFFF ? static_cast<uint16_t>(cod) : 0;
}

int recusa(EstadoTrn& trn, TextoConsiste& out, std::string_view texto) {
  // The return value lets every check end with "return recusa(...)".
  limpa_requisicao(trn);
  define_recusa(out, texto);
  return CONSISTE_RECUSA;
}

}  // namespace

// ---- Track 2 ---------------------------------------------------------------------------------------------

bool extrai_trilha2(std::string_view campo, char (&out)[TAM_TRILHA2 + 1]) {
  // Clearing first means every false return leaves out empty.
  std::memset(out, 0, sizeof out);
  if (!campo.empty() && campo[0] == kSeparadorCampoCartao) campo.remove_prefix(1);
  std::string_view t = campo.substr(0, std::min(campo.find(kSeparadorCampoCartao), campo.size()));
  // The length limit is checked before ';' and '?' are removed, so it counts them.
  if (t.empty() || t.size() > TAM_TRILHA2) return false;
  if (t.find_first_not_of(kCaracteresTrilha2) != std::string_view::npos) return false;
  if (t[0] == ';') t.remove_prefix(1);
  // ";1234=5678?" is stored as "1234=5678".
  t = t.substr(0, std::min(t.find('?'), t.size()));
  // A track that is only ";" or ";?" fails here.
  if (t.empty()) return false;
  std::memcpy(out, t.data(), t.size());
  return true;
}

std::string_view cartao_da_trilha(std::string_view trilha2) {
  // "1234=5678" gives "1234".
  return trilha2.substr(0, std::min(trilha2.find('='), trilha2.size()));
}

// ---- Check by transaction code -------------------------------------------------------------------------

int consiste_trn_pdv(const PedidoPdv& pedido, const GanchosConsiste& ganchos, const OpcoesConsiste& opcoes,
                     EstadoTrn& trn, ResultadoConsiste& r) {
  r = ResultadoConsiste{};
  // The state is cleared on entry, so a table-load request or a refusal carries nothing from an
  // earlier request.
  limpa_requisicao(trn);
  PdvHeader h;
  Corpo c;
  if (!separa(pedido, h, c)) return recusa(trn, r.texto, kTransacaoInvalida);
  const std::string empresa(texto_fixo(h.empresa, sizeof h.empresa));

  // The hooks run before dispatch by code, so every request passes through them; a refusal also
  // clears what they wrote into trn.
  if (ganchos.verifica_chip != nullptr) {
    TextoConsiste texto = {};
    if (!ganchos.verifica_chip(ganchos.ctx, c.p, c.tam, trn, texto)) {
      // The hook's text is read only up to its array's size, even without a terminator.
      return recusa(trn, r.texto, texto_fixo(texto, sizeof texto));
    }
  }
  if (ganchos.pega_eco != nullptr) {
    const auto eco = c.servico(kCampoEco);
    if (ganchos.pega_eco(ganchos.ctx, eco.value_or(std::string_view{}), eco.has_value(), empresa, trn) !=
        KR_SUCCESS) {
      // An empty text: the migration reports this failure itself.
      return recusa(trn, r.texto, {});
    }
  }

  const uint8_t codigo = h.funcao;
  Valores v;
  const char* erro = nullptr;
  uint8_t tipo = 0;
  bool credito = false;
  switch (codigo) {
    case PDV_TRN_DEBITO:
      erro = consiste_debito(c, v);
      tipo = TRN_COD_DEBITO;
      break;
    case PDV_TRN_CREDITO:
      erro = consiste_credito(c, v);
      tipo = TRN_COD_CREDITO;
      credito = true;
      break;
    case PDV_TRN_CANCEL_CREDITO:
    case PDV_TRN_CANCEL_DEBITO:
      erro = consiste_cancelamento(c, codigo, empresa, v);
      // A cancellation's type is its own transaction code.
      tipo = codigo;
      credito = codigo == PDV_TRN_CANCEL_CREDITO;
      break;
    case PDV_TRN_PARAM_CARGA: {
      const auto n = numero_estrito(c.campo(0));
      if (!n || *n != kParamCargaTabelas) return recusa(trn, r.texto, kTransacaoInvalida);
      r.tipo = TIPO_CARGA_TABELA;
      r.carga_tabelas = true;
      return CONSISTE_OK;
    }
    default:
      return recusa(trn, r.texto, kTransacaoInvalida);
  }
  if (erro != nullptr) {
    // A cancellation may have found its purchase before a later check refused; that copy is
    // cleared here.
    v.original.limpa();
    return recusa(trn, r.texto, erro);
  }

  // Everything checked: the values go into the state in one go. define_texto cannot fail here, as every
  // value was bounded by its check; a failure would still be refused rather than half-stored.
  bool cabe = define_texto(trn.terminal, texto_fixo(h.terminal, sizeof h.terminal)) == KR_SUCCESS &&
              define_texto(trn.trilha2, texto_fixo(v.trilha2, sizeof v.trilha2)) == KR_SUCCESS &&
              define_texto(trn.valor, v.valor) == KR_SUCCESS &&
              define_texto(trn.bloco_senha, v.bloco_senha) == KR_SUCCESS &&
              define_texto(trn.dados_cartao, v.dados_cartao) == KR_SUCCESS;
  // Only credit sets a processing code; other codes keep the cleared value.
  if (cabe && v.cod_processamento != nullptr) {
    cabe = define_texto(trn.cod_processamento, v.cod_processamento) == KR_SUCCESS;
  }
  if (!cabe) return recusa(trn, r.texto, kTransacaoInvalida);
  trn.modo_entrada = v.modo_entrada;
  trn.parcelas = v.parcelas;
  if (v.tem_original) trn.registro_original = v.original;
  v.original.limpa();
  trn.registro.set_tipo_trn(tipo);
  if (opcoes.bandeiras_ligadas) {
    trn.bandeiras_ligadas = true;
    trn.cod_bandeira = bandeira(trn.trilha2, credito);
    // With no brand found, the record's brand is left as it was.
    if (trn.cod_bandeira != 0) trn.registro.set_bandeira(trn.cod_bandeira);
  }
  r.tipo = tipo;
  return CONSISTE_OK;
}

// ---- Chip transaction -----------------------------------------------------------------------------------

int consiste_trn_chip(const PedidoPdv& pedido, const OpcoesConsiste& opcoes, EstadoTrn& trn,
                      ResultadoChip& r) {
  r = ResultadoChip{};
  limpa_requisicao(trn);
  PdvHeader h;
  Corpo c;
  if (!separa(pedido, h, c)) return recusa(trn, r.texto, kTransacaoInvalida);

  const auto emv = c.servico(kCampoEmv);
  // "EMV:1;" reads 1 and sets the chip flag; an absent field or 0 leaves it off.
  r.chip = emv.has_value() && numero_inicial(*emv) > 0;

  const auto seletor = numero_estrito(c.campo(0));
  if (!seletor || (*seletor != CARTAO_CREDITO && *seletor != CARTAO_DEBITO)) {
    return recusa(trn, r.texto, kTransacaoInvalida);
  }
  r.tipo_cartao = static_cast<int>(*seletor);

  const std::string_view campo_cartao = c.campo(1);
  // The raw length is kept; monta_texto_servicos uses it to tell a typed number from a track.
  r.tam_campo_cartao = campo_cartao.size();
  char trilha2[TAM_TRILHA2 + 1];
  if (!extrai_trilha2(campo_cartao, trilha2)) return recusa(trn, r.texto, kTrilha2Invalida);
  // A '=' means the track was read from the card rather than typed.
  const bool lida = std::strchr(trilha2, '=') != nullptr;

  if (lida && r.chip) {
    const std::string_view aid = c.campo(4);
    // Longer than 16 bytes is no application identifier; cutting it would name another one.
    if (aid.size() > TAM_AID) return recusa(trn, r.texto, kAidAusente);
    if (!aid.empty()) std::memcpy(r.aid, aid.data(), aid.size());
    r.aid[aid.size()] = 0;
    // Indicators come from fields 6 and 7, counting from 0; non-numeric text reads 0.
    r.indicador1 = static_cast<int>(numero_inicial(c.campo(6)));
    r.indicador2 = static_cast<int>(numero_inicial(c.campo(7)));
    // An indicador2 of 1 or 2 is refused outright; an indicador1 of 3 needs an AID.
    if (r.indicador2 == 1 || r.indicador2 == 2) return recusa(trn, r.texto, kTrnNaoPermitida);
    if (r.indicador1 == 3 && aid.empty()) return recusa(trn, r.texto, kAidAusente);
  }
  if (!lida) {
    const auto fall = c.servico(kCampoFallDig);
    // A typed card whose "FALLDIG:" starts with '1' is refused.
    if (fall && !fall->empty() && (*fall)[0] == '1') return recusa(trn, r.texto, kTrnNaoPermitida);
  }
  if (h.versao_cliente != VERSAO_CLIENTE_CHIP) return recusa(trn, r.texto, kVersaoClienteInv);

  // Only the terminal and the track are stored; the chip path stores no amount or PIN.
  if (define_texto(trn.terminal, texto_fixo(h.terminal, sizeof h.terminal)) != KR_SUCCESS ||
      define_texto(trn.trilha2, texto_fixo(trilha2, sizeof trilha2)) != KR_SUCCESS) {
    return recusa(trn, r.texto, kTransacaoInvalida);
  }
  if (opcoes.bandeiras_ligadas) {
    trn.bandeiras_ligadas = true;
    // The brand is kept in trn only; unlike consiste_trn_pdv, it is not set on the record here.
    trn.cod_bandeira = bandeira(trn.trilha2, r.tipo_cartao == CARTAO_CREDITO);
  }
  return CONSISTE_OK;
}

int monta_texto_servicos(const ResultadoChip& chip, std::string_view eco,
                         char (&out)[TAM_TEXTO_SERVICOS + 1]) {
  std::string t(kServicoVencimento);
  // Credit with a card field shorter than kCampoCartaoDigitado, that is a typed number, asks for
  // the cardholder's copy.
  if (chip.tipo_cartao == CARTAO_CREDITO && chip.tam_campo_cartao < kCampoCartaoDigitado)
    t += kServicoViaTitular;
  if (chip.chip) t += kServicoChip;
  if (!eco.empty()) {
    t += kServicoEcoIni;
    t += eco;
    t += kServicoEcoFim;
  }
  // out is emptied first so that a KR_ERANGE return leaves an empty string.
  out[0] = 0;
  // With all three fixed pieces the text is 8+19+9 = 36 characters, and the echo adds 6 more
  // around its tag, so a tag of up to 22 characters fits in 64.
  if (t.size() > TAM_TEXTO_SERVICOS) return KR_ERANGE;
  std::memcpy(out, t.data(), t.size());
  out[t.size()] = 0;
  return KR_SUCCESS;
}
