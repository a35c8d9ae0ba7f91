// libFuzzer target for the checks of PDV transaction requests (consiste.h): any body, with any service
// fields, under every transaction code.
//
// The input layout: one byte choosing the transaction code (the codes the checks know, then any byte
// taken as it stands), one byte of options, then the body. The request (header and body) is a heap
// block of exactly its size, so AddressSanitizer stops the run at a read past it. Options:
//   bit 0  client version 768 (else 512)
//   bit 1  brand table on
//   bit 2  the chip field check (stand-in) refuses
//   bit 3  the "ECHO:" step (stand-in) fails
//   bit 4  the header claims a body longer than the bytes that came
//
// The process has a root of its own with a day's log holding a credit purchase (document 4567 of 5 March,
// 25.00, request date "0503") and a debit purchase of today (document 1, 10.00), so cancellations reach
// every step of their check. Beyond "no crash", it checks:
//   - a check accepts or refuses, and a refusal gives the stand-in's text, an empty text after an "ECHO:"
//     failure, or one of the checks' own texts of at most 20 characters;
//   - a refusal leaves no request field of the state filled, whatever was there before;
//   - an accepted purchase or cancellation leaves values the request builder can send: a track of at most
//     40 characters of the track alphabet without '?', an amount of 1 to 12 digits above zero, a
//     PIN field of 16 or 18 characters (purchases), installments 0 to 99 with their processing code, and
//     for a cancellation an approved purchase of network 69 with the document asked for;
//   - the chip check's AID fits its 32 characters and the service text starts with "XVENC:1;".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bandeiras.h"
#include "campos_pdv.h"
#include "consiste.h"
#include "interpdv.h"
#include "kr_inifile.h"
#include "kr_status.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "testsupport/kr_fuzz.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr char kEmpresa[] = "EMPRESA1";
constexpr char kTextoChip[] = "MSGT_DPCHIP_INCOMPLETO";
constexpr std::string_view kAlfabetoTrilha = "0123456789:;<=?>";

constexpr uint8_t kCodigos[] = {PDV_TRN_DEBITO,        PDV_TRN_CREDITO,     PDV_TRN_CANCEL_CREDITO,
                                PDV_TRN_CANCEL_DEBITO, PDV_TRN_PARAM_CARGA, PDV_TRN_CHIP};

void Grava(const char* mmdd, uint8_t tipo, const char* documento, const char* valor) {
  RegistroTrn r;
  r.set_terminal("TERM0001");
  r.set_rede(69);
  r.set_tipo_trn(tipo);
  r.set_estado(ESTADO_FINALIZADA);
  r.set_cod_resposta("00");
  r.set_cartao("4000123412341234");
  r.mascara_cartao();
  r.set_valor(valor);
  r.set_documento(documento);
  r.set_empresa(kEmpresa);
  uint8_t* p = r.dados();
  KR_FuzzCheck(KR_LogInsereCacheV(nullptr, kEmpresa, "", p, nullptr, mmdd, 0, KR_LOG_SAIDA_NSU_Z,
                                  p + REG_NSU.ofs, KR_LOG_SAIDA_MMDD_Z, p + REG_DATA_LOG.ofs,
                                  0) == KR_SUCCESS);
}

struct Ambiente {
  Ambiente() {
    KR_FuzzQuietProcess();
    raiz.Write("config/bandeiras.ini",
               "[Geral]\nHabilitaBandeira=1\n[Credito]\n4-4=00007\n[Debito]\n4000-4000=00009\n");
    KR_InifileCacheClear_internal();
    KR_FuzzCheck(KR_LogDefine("dat", TAM_REGISTRO_TRN, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0) ==
                 KR_SUCCESS);
    Grava("0305", TRN_COD_CREDITO, "000004567", "000000002500");
    Grava("0306", TRN_COD_DEBITO, "000000001", "000000001000");
  }
  KR_TestRoot raiz;
  EstadoTrn trn;
};

Ambiente& Amb() {
  static Ambiente a;
  return a;
}

struct Opcoes {
  bool chip_recusa = false;
  bool eco_falha = false;
};

bool VerificaChip(void* ctx, const uint8_t* corpo, std::size_t tam, EstadoTrn& trn, TextoConsiste& texto) {
  const auto* o = static_cast<const Opcoes*>(ctx);
  const auto v = BuscaCampoServico(corpo, tam, "DPCHIP:");
  if (v) (void)define_texto(trn.dados_chip, v->substr(0, TAM_DADOS_CHIP));
  (void)define_texto(trn.pos_entry_chip, "051");
  std::snprintf(texto, sizeof texto, "%s", kTextoChip);
  return !o->chip_recusa;
}

int PegaEco(void* ctx, std::string_view eco, bool tem, std::string_view, EstadoTrn& trn) {
  if (tem) {
    trn.modo_cripto = MODO_CRIPTO_DES;
    (void)define_texto(trn.tabela_chaves, eco.substr(0, 2));
  }
  return static_cast<const Opcoes*>(ctx)->eco_falha ? KR_EIO : KR_SUCCESS;
}

// Puts junk in every request field, so that a refusal that forgets one is seen.
void Suja(EstadoTrn& t) {
  t.limpa();
  t.modo_entrada = '9';
  (void)define_texto(t.trilha2, "9999");
  (void)define_texto(t.valor, "9");
  t.parcelas = 9;
  (void)define_texto(t.bloco_senha, "9");
  (void)define_texto(t.dados_chip, "9");
  (void)define_texto(t.seq_cartao, "9");
  (void)define_texto(t.pos_entry_chip, "9");
  (void)define_texto(t.terminal, "9");
  (void)define_texto(t.cod_processamento, "9");
  (void)define_texto(t.dados_cartao, "9");
  t.modo_cripto = MODO_CRIPTO_3DES;
  (void)define_texto(t.tabela_chaves, "9");
  (void)define_texto(t.indice_chave, "9");
  t.bandeiras_ligadas = true;
  t.cod_bandeira = 9;
  t.registro_original.set_nsu("999999");
}

void ChecaLimpo(const EstadoTrn& t) {
  const EstadoTrn v;
  KR_FuzzCheck(t.modo_entrada == 0 && t.parcelas == 0 && t.modo_cripto == MODO_CRIPTO_NENHUM &&
               !t.bandeiras_ligadas && t.cod_bandeira == 0);
  KR_FuzzCheck(std::memcmp(t.trilha2, v.trilha2, sizeof v.trilha2) == 0 &&
               std::memcmp(t.valor, v.valor, sizeof v.valor) == 0 &&
               std::memcmp(t.bloco_senha, v.bloco_senha, sizeof v.bloco_senha) == 0 &&
               std::memcmp(t.dados_chip, v.dados_chip, sizeof v.dados_chip) == 0 &&
               std::memcmp(t.seq_cartao, v.seq_cartao, sizeof v.seq_cartao) == 0 &&
               std::memcmp(t.pos_entry_chip, v.pos_entry_chip, sizeof v.pos_entry_chip) == 0 &&
               std::memcmp(t.terminal, v.terminal, sizeof v.terminal) == 0 &&
               std::memcmp(t.cod_processamento, v.cod_processamento, sizeof v.cod_processamento) == 0 &&
               std::memcmp(t.dados_cartao, v.dados_cartao, sizeof v.dados_cartao) == 0 &&
               std::memcmp(t.tabela_chaves, v.tabela_chaves, sizeof v.tabela_chaves) == 0 &&
               std::memcmp(t.indice_chave, v.indice_chave, sizeof v.indice_chave) == 0 &&
               std::memcmp(t.registro_original.dados(), v.registro_original.dados(), TAM_REGISTRO_TRN) == 0);
}

void ChecaTrilha(const char* t) {
  const std::string_view v(t, strnlen(t, TAM_TRILHA2 + 1));
  KR_FuzzCheck(!v.empty() && v.size() <= TAM_TRILHA2);
  KR_FuzzCheck(v.find_first_not_of(kAlfabetoTrilha) == std::string_view::npos);
  // One leading ';' (the start sentinel) is taken off; any other is an ordinary track character.
  KR_FuzzCheck(v.find('?') == std::string_view::npos);
}

bool SoDigitos(std::string_view v) {
  return v.find_first_not_of("0123456789") == std::string_view::npos;
}

void ChecaRecusa(const char* texto, const Opcoes& o) {
  const std::string_view t(texto, strnlen(texto, TAM_TEXTO_CONSISTE + 1));
  KR_FuzzCheck(t.size() <= TAM_TEXTO_CONSISTE);
  if (t.empty()) {
    KR_FuzzCheck(o.eco_falha);
  } else if (t != kTextoChip) {
    KR_FuzzCheck(t.size() <= 20);
  } else {
    KR_FuzzCheck(o.chip_recusa);
  }
}

void ChecaAceita(uint8_t codigo, const EstadoTrn& t, const ResultadoConsiste& r) {
  if (codigo == PDV_TRN_PARAM_CARGA) {
    KR_FuzzCheck(r.carga_tabelas && r.tipo == TIPO_CARGA_TABELA);
    return;
  }
  KR_FuzzCheck(!r.carga_tabelas && t.registro.tipo_trn() == r.tipo);
  ChecaTrilha(t.trilha2);
  const std::string_view valor(t.valor);
  KR_FuzzCheck(!valor.empty() && valor.size() <= TAM_VALOR && SoDigitos(valor) &&
               valor.find_first_not_of('0') != std::string_view::npos);
  KR_FuzzCheck(t.modo_entrada == MODO_ENTRADA_CARTAO);
  KR_FuzzCheck(t.parcelas >= 0 && t.parcelas <= 99);
  KR_FuzzCheck(std::string_view(t.terminal) == "TERM0001");
  if (codigo == PDV_TRN_CANCEL_CREDITO || codigo == PDV_TRN_CANCEL_DEBITO) {
    const RegistroTrn& o = t.registro_original;
    KR_FuzzCheck(o.rede() == 69 && o.cod_resposta() == "00" && o.empresa() == kEmpresa);
    KR_FuzzCheck(o.documento() == "000004567" || o.documento() == "000000001");
    return;
  }
  const std::size_t senha = strnlen(t.bloco_senha, sizeof t.bloco_senha);
  KR_FuzzCheck(senha == 16 || senha == 18);
  if (codigo == PDV_TRN_CREDITO) {
    KR_FuzzCheck(std::string_view(t.cod_processamento) == (t.parcelas > 1 ? "003661" : "003660"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Ambiente& amb = Amb();
  const uint8_t codigo = data[0] < sizeof kCodigos ? kCodigos[data[0]] : data[0];
  const uint8_t bits = data[1];
  Opcoes o;
  o.chip_recusa = (bits & 4) != 0;
  o.eco_falha = (bits & 8) != 0;
  const std::size_t tam_corpo = std::min<std::size_t>(size - 2, 0xFFFF);

  PdvHeader h;
  h.versao_cliente = (bits & 1) != 0 ? VERSAO_CLIENTE_CHIP : 512;
  h.tipo = 1;
  h.funcao = codigo;
  std::memcpy(h.terminal, "TERM0001", 8);
  std::memcpy(h.pdv, "001", 3);
  std::memcpy(h.empresa, kEmpresa, 8);
  h.tamanho_corpo = (bits & 16) != 0 ? 0xFFFF : static_cast<uint16_t>(tam_corpo);
  std::vector<uint8_t> msg(kPdvTamHeader + tam_corpo);
  KR_FuzzCheck(PdvHeaderCodifica(h, msg.data(), msg.size()) == KR_SUCCESS);
  if (tam_corpo > 0) std::memcpy(msg.data() + kPdvTamHeader, data + 2, tam_corpo);
  const PedidoPdv pedido{msg.data(), msg.size()};

  OpcoesConsiste opcoes;
  opcoes.bandeiras_ligadas = (bits & 2) != 0;
  EstadoTrn& trn = amb.trn;
  Suja(trn);

  if (codigo == PDV_TRN_CHIP) {
    ResultadoChip r;
    const int rc = consiste_trn_chip(pedido, opcoes, trn, r);
    KR_FuzzCheck(rc == CONSISTE_OK || rc == CONSISTE_RECUSA);
    if (rc == CONSISTE_RECUSA) {
      KR_FuzzCheck(r.texto[0] != 0 && strnlen(r.texto, sizeof r.texto) <= 20);
      ChecaLimpo(trn);
      return 0;
    }
    KR_FuzzCheck(h.versao_cliente == VERSAO_CLIENTE_CHIP);
    KR_FuzzCheck(r.tipo_cartao == CARTAO_CREDITO || r.tipo_cartao == CARTAO_DEBITO);
    KR_FuzzCheck(strnlen(r.aid, sizeof r.aid) <= TAM_AID);
    ChecaTrilha(trn.trilha2);
    const auto eco = BuscaCampoServico(msg.data() + kPdvTamHeader, tam_corpo, "ECHO:");
    char servicos[TAM_TEXTO_SERVICOS + 1];
    const int rs = monta_texto_servicos(r, eco.value_or(std::string_view{}), servicos);
    KR_FuzzCheck(rs == KR_SUCCESS ? std::strncmp(servicos, "XVENC:1;", 8) == 0
                                  : rs == KR_ERANGE && servicos[0] == 0);
    return 0;
  }

  GanchosConsiste g;
  g.ctx = &o;
  g.verifica_chip = VerificaChip;
  g.pega_eco = PegaEco;
  ResultadoConsiste r;
  const int rc = consiste_trn_pdv(pedido, g, opcoes, trn, r);
  KR_FuzzCheck(rc == CONSISTE_OK || rc == CONSISTE_RECUSA);
  if (rc == CONSISTE_RECUSA) {
    ChecaRecusa(r.texto, o);
    ChecaLimpo(trn);
  } else {
    KR_FuzzCheck(!o.chip_recusa && !o.eco_falha);
    ChecaAceita(codigo, trn, r);
  }

  // The track parser alone on the whole body as one card field.
  char trilha[TAM_TRILHA2 + 1];
  const std::string campo(reinterpret_cast<const char*>(data + 2), size - 2);
  if (extrai_trilha2(campo, trilha)) ChecaTrilha(trilha);
  return 0;
}
