#include "montamsg.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "cod_resp.h"
#include "emv.h"
#include "erro_consist.h"
#include "intercom.h"
#include "kr_status.h"
#include "kr_time.h"
#include "tlv_hexa.h"

namespace {

// Runs of '0' are copied out of this: bitmap room, placeholders, the reserved PIN block, field 90's tail and
// the card-data record.
constexpr char kZeros[] = "0000000000000000000000000000000000000000000";
static_assert(sizeof kZeros - 1 >= TAM_DADOS_CARTAO_CHIP);

// Field 22 when the chip-data reading left no value.
constexpr char kPosEntryPadrao[] = "080";
// Field 22 values with which field 23 is not sent.
constexpr std::string_view kPosEntrySemSeq1 = "801";
constexpr std::string_view kPosEntrySemSeq2 = "791";
// Field 61 of the cancellations and the advice ("006000000" on the wire).
constexpr std::string_view kCampo61Zeros = "000000";
// Field 61 of the opening: tag 1 with the 3DES version mark, then tag 4 with the key table's name.
constexpr std::string_view kCampo61AberturaTag1 = "001011KR3DESv1.00";
constexpr std::string_view kCampo61AberturaTag4 = "004";
// Field 59: tag 2, length 4, then the key table identifier and the key index.
constexpr std::string_view kCampo59Tag = "002004";
// Field 48: tag 1 the table version ("000" when none), tag 2 the continuation value.
constexpr std::string_view kVersaoTabelaVazia = "000";
// Field 90: the original's MTI, then NSU, date, time and this many zeros.
constexpr std::string_view kMtiVenda = "0200";
constexpr std::string_view kMtiCancelamento = "0400";
constexpr std::size_t kZerosCampo90 = 22;
// Confirmation MTIs.
constexpr char kMtiConfirmacao[] = "0202";
constexpr char kMtiDesfazimento[] = "0402";

int falha(int ret) {
  erro_consist(texto_ret_montagem(ret));
  return ret;
}

bool so_digitos(std::string_view v) {
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes v as exactly n decimal digits, zeros on the left (v must fit).
void poe_digitos(char* p, unsigned long v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// A small bounded text under composition; a piece that does not fit marks it overflowed.
template <std::size_t N>
struct Texto {
  char b[N];
  std::size_t n = 0;
  bool estourou = false;

  void poe(std::string_view v) {
    if (v.size() > N - n) {
      estourou = true;
      return;
    }
    std::memcpy(b + n, v.data(), v.size());
    n += v.size();
  }
  void poe_num(unsigned long v, std::size_t largura) {
    if (largura > N - n) {
      estourou = true;
      return;
    }
    poe_digitos(b + n, v, largura);
    n += largura;
  }
  std::string_view sv() const { return std::string_view(b, n); }
};

std::string_view sv(const char* s) {
  return std::string_view(s, std::strlen(s));
}

template <std::size_t N>
std::string_view sv(const char (&s)[N]) {
  return std::string_view(s, strnlen(s, N));
}

int anexa(MontagemMsg& m, const CampoDef& def, std::string_view v) {
  return monta_campo(m.buf, v.data(), v.size(), def);
}

int omite(MontagemMsg& m, const CampoDef& def) {
  bitmap_desliga(m.bitmap, def.campo);
  return RET_OK;
}

// The characters a field's data occupies after its length prefix.
std::size_t tamanho_prefixo(const CampoDef& def) {
  if (def.tipo_tamanho == TAM_LLVAR) return 2;
  if (def.tipo_tamanho == TAM_LLLVAR) return 3;
  return 0;
}

// Lists a region in the build state and with the host link. Neither list can overflow with the tables
// below (two regions at most); if one did, the message would go to the audit unmasked, so the build fails.
int registra_regiao(MontagemMsg& m, std::size_t ofs, std::size_t tam) {
  if (m.n_regioes >= MAX_REGIOES_SENSIVEIS || ofs > UINT16_MAX || tam > UINT16_MAX) {
    return falha(RET_TAMANHO_ERRADO);
  }
  if (RegistraRegiaoSensivel(ofs, tam) != KR_SUCCESS) return falha(RET_TAMANHO_ERRADO);
  m.regioes[m.n_regioes++] = KR_AuditMask{static_cast<uint16_t>(ofs), static_cast<uint16_t>(tam)};
  return RET_OK;
}

void limpa_regioes(MontagemMsg& m) {
  m.n_regioes = 0;
  LimpaRegioesSensiveis();
}

// ---- Chip data (BER-TLV written as hexadecimal text) ----------------------------------------------------

// Takes tag 5F34 (card sequence number, one byte) out of the chip data and puts its two digits in seq.
// False, with the data untouched, when the tag is not there.
bool extrai_5f34(char (&dados)[TAM_DADOS_CHIP + 1], char (&seq)[3]) {
  const std::string_view s = sv(dados);
  ElementoTlv e;
  if (!busca_tlv(s, "5F34", e) || e.fim - e.ini_valor != 2) return false;
  seq[0] = s[e.ini_valor];
  seq[1] = s[e.ini_valor + 1];
  seq[2] = 0;
  std::memmove(dados + e.ini, dados + e.fim, s.size() - e.fim + 1);
  return true;
}

// ---- Field routines -------------------------------------------------------------------------------------

int campo_secundario(EstadoTrn&, MontagemMsg& m, const CampoDef&) {
  // The secondary bitmap's digits are written with the primary's at the end; this only makes room, so the
  // field must come right after the primary bitmap.
  if (m.buf.len != TAM_CABECALHO_PRIMARIO) return falha(RET_CAMPO_INDEFINIDO);
  if (!buf_anexa(m.buf, kZeros, TAM_BITMAP_HEX)) return falha(RET_TAMANHO_ERRADO);
  m.secundario = true;
  return RET_OK;
}

// Fields 7, 11, 12, 13 of rows 1-6: zeros, filled after the log insert.
int campo_reservado(EstadoTrn&, MontagemMsg& m, const CampoDef& def) {
  const std::size_t pos = m.buf.len;
  const int r = anexa(m, def, std::string_view(kZeros, static_cast<std::size_t>(tamanho_fixo_campo(def))));
  if (r != RET_OK) return r;
  const auto p = static_cast<uint16_t>(pos);
  switch (def.campo) {
    case 7:
      m.pos_campo7 = p;
      break;
    case 11:
      m.pos_campo11 = p;
      break;
    case 12:
      m.pos_campo12 = p;
      break;
    case 13:
      m.pos_campo13 = p;
      break;
    default:
      return falha(RET_CAMPO_INDEFINIDO);
  }
  return RET_OK;
}

// Field 3 of the credit sale: prepared by the request check.
int campo3_requisicao(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view v = sv(trn.cod_processamento);
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_cod_processamento(v);
  return r;
}

// Field 3 of the credit cancellation: that of the sale it cancels.
int campo3_original(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view v = trn.registro_original.cod_processamento();
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_cod_processamento(v);
  return r;
}

// Field 3 of the debit rows: the row's own.
int campo3_linha(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view v = sv(m.cod_processamento);
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_cod_processamento(v);
  return r;
}

int campo4_requisicao(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view v = sv(trn.valor);
  // The numeric builder would take signs; an amount is digits only.
  if (v.empty() || !so_digitos(v)) return falha(RET_DADOS_INCONSISTENTES);
  const std::size_t pos = m.buf.len;
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_valor(std::string_view(m.buf.p + pos, m.buf.len - pos));
  return r;
}

// Field 7 of the advice and the confirmations: now, local time.
int campo7_agora(EstadoTrn&, MontagemMsg& m, const CampoDef& def) {
  char agora[16];
  if (KR_DateFormat(KR_DATEFMT_MMDDHHMMSS, agora, sizeof agora) != KR_SUCCESS) {
    return falha(RET_DADOS_INCONSISTENTES);
  }
  return anexa(m, def, sv(agora));
}

// Field 11 of the advice: the module's counter, printed, then advanced.
int campo11_advice(EstadoTrn&, MontagemMsg& m, const CampoDef& def) {
  char num[24];
  const auto res = std::to_chars(num, num + sizeof num, m.seq_advice);
  if (++m.seq_advice > SEQ_ADVICE_FIM) m.seq_advice = SEQ_ADVICE_INICIO;
  return anexa(m, def, std::string_view(num, static_cast<std::size_t>(res.ptr - num)));
}

int campo22_pos_entry(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (trn.modo_entrada != MODO_ENTRADA_CARTAO) return omite(m, def);
  const std::string_view v = trn.pos_entry_chip[0] != 0 ? sv(trn.pos_entry_chip) : sv(kPosEntryPadrao);
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_pos_entry(v);
  return r;
}

int campo23_seq_cartao(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (trn.dados_chip[0] == 0 || trn.seq_cartao[0] == 0) return omite(m, def);
  // 5F34 leaves the chip data of field 55 whenever this is a chip transaction, also when field 23 is then
  // left out for the entry values below: the host has always received the chip data in that form.
  (void)extrai_5f34(trn.dados_chip, trn.seq_cartao);
  const std::string_view pe = trn.registro.pos_entry();
  if (pe == kPosEntrySemSeq1 || pe == kPosEntrySemSeq2) return omite(m, def);
  return anexa(m, def, sv(trn.seq_cartao));
}

int campo35_trilha2(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (trn.modo_entrada == MODO_ENTRADA_DIGITADO) return omite(m, def);
  const std::size_t pos = m.buf.len;
  std::string_view cartao;
  int r = monta_campo(m.buf, trn.trilha2, strnlen(trn.trilha2, sizeof trn.trilha2), def, &cartao);
  if (r != RET_OK) return r;
  // The record keeps at most 19 digits; a longer number is no card number, and cutting it would store
  // another card.
  if (cartao.size() > REG_CARTAO.capacidade()) return falha(RET_DADOS_INCONSISTENTES);
  const std::size_t ini = pos + tamanho_prefixo(def);
  const std::size_t n = m.buf.len - ini;
  if (n > 5) {
    r = registra_regiao(m, ini + 4, n - 5);
    if (r != RET_OK) return r;
  }
  // Masked at once: nothing downstream needs the clear number from the record, and the record may be
  // written or traced by code that does not know it should mask it first.
  trn.registro.set_cartao(cartao);
  trn.registro.mascara_cartao();
  trn.registro.set_dados_cartao(sv(trn.dados_cartao));
  return RET_OK;
}

int campo41_requisicao(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view v = sv(trn.terminal);
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_terminal(v);
  return r;
}

int campo42_empresa(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view v = sv(trn.codigo_estabelecimento);
  const int r = anexa(m, def, v);
  if (r == RET_OK) trn.registro.set_estabelecimento(v);
  return r;
}

int campo48_carga(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view versao = trn.versao_tabela[0] != 0 ? sv(trn.versao_tabela) : kVersaoTabelaVazia;
  const std::string_view continuacao = sv(trn.continuacao_carga);
  Texto<64> t;
  t.poe_num(1, 3);
  t.poe_num(versao.size(), 3);
  t.poe(versao);
  if (!continuacao.empty()) {
    t.poe_num(2, 3);
    t.poe_num(continuacao.size(), 3);
    t.poe(continuacao);
  }
  if (t.estourou) return falha(RET_TAMANHO_ERRADO);
  return anexa(m, def, t.sv());
}

int campo52_senha(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (trn.bloco_senha[0] == 0) return omite(m, def);
  const bool esquema = trn.modo_cripto == MODO_CRIPTO_DES || trn.modo_cripto == MODO_CRIPTO_3DES;
  const std::size_t pos = m.buf.len;
  const std::string_view v =
      esquema ? sv(trn.bloco_senha)
              : std::string_view(kZeros, static_cast<std::size_t>(tamanho_fixo_campo(def)));
  int r = anexa(m, def, v);
  if (r != RET_OK) return r;
  if (!esquema) m.pos_senha = static_cast<uint16_t>(pos);
  return registra_regiao(m, pos, m.buf.len - pos);
}

int campo55_chip(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (trn.dados_chip[0] == 0) return omite(m, def);
  return anexa(m, def, sv(trn.dados_chip));
}

int campo59_chaves(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (trn.modo_cripto != MODO_CRIPTO_DES && trn.modo_cripto != MODO_CRIPTO_3DES) return omite(m, def);
  const std::string_view tabela = sv(trn.tabela_chaves);
  if (tabela.empty()) return anexa(m, def, {});
  const std::string_view indice = sv(trn.indice_chave);
  // The tag says four characters follow; anything else would shift the host's reading of the field.
  if (tabela.size() != 2 || indice.size() != 2) return falha(RET_DADOS_INCONSISTENTES);
  Texto<16> t;
  t.poe(kCampo59Tag);
  t.poe(tabela);
  t.poe(indice);
  return anexa(m, def, t.sv());
}

int campo61_abertura(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const std::string_view indice = sv(trn.indice_3des);
  Texto<48> t;
  t.poe(kCampo61AberturaTag1);
  t.poe(kCampo61AberturaTag4);
  t.poe_num(indice.size(), 3);
  t.poe(indice);
  return anexa(m, def, t.sv());
}

int campo61_zeros(EstadoTrn&, MontagemMsg& m, const CampoDef& def) {
  return anexa(m, def, kCampo61Zeros);
}

int campo67_parcelas(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  // A negative count would print as "-1", which the numeric builder lets through as a sign; no host
  // reads that as installments, so it is refused here. A count above 99 prints three digits and the
  // builder refuses it as too long.
  if (trn.parcelas < 0) return falha(RET_DADOS_INCONSISTENTES);
  char v[16];
  const int n = std::snprintf(v, sizeof v, "%02d", trn.parcelas);
  const std::string_view txt(v, static_cast<std::size_t>(n));
  const int r = anexa(m, def, txt);
  if (r == RET_OK) trn.registro.set_parcelas(txt);
  return r;
}

int campo70_carga(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  return anexa(m, def, sv(trn.codigo_carga));
}

// Field 90: the original transaction's MTI, NSU, date and time, then zeros.
int monta_campo90(MontagemMsg& m, const CampoDef& def, std::string_view mti, const RegistroTrn& o) {
  const std::string_view nsu = o.nsu();
  const std::string_view data = o.data_log();
  const std::string_view hora = o.hora_log();
  // Each piece has its place in the 42 characters; a short one would move the others.
  if (nsu.size() != 6 || data.size() != 4 || hora.size() != 6) return falha(RET_DADOS_INCONSISTENTES);
  Texto<42> t;
  t.poe(mti);
  t.poe(nsu);
  t.poe(data);
  t.poe(hora);
  t.poe(std::string_view(kZeros, kZerosCampo90));
  return anexa(m, def, t.sv());
}

int campo90_original(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const RegistroTrn& o = trn.registro_original;
  const int r = monta_campo90(m, def, kMtiVenda, o);
  if (r != RET_OK) return r;
  trn.registro.set_nsu_original(o.nsu());
  trn.registro.set_doc_original(o.documento());
  trn.registro.set_data_original(o.data_log());
  trn.registro.set_hora_original(o.hora_log());
  return RET_OK;
}

int campo90_advice(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  const RegistroTrn& o = trn.registro_original;
  const bool cancelamento =
      o.tipo_trn() == TRN_COD_CANCELAMENTO_CREDITO || o.tipo_trn() == TRN_COD_CANCELAMENTO_DEBITO;
  return monta_campo90(m, def, cancelamento ? kMtiCancelamento : kMtiVenda, o);
}

int campo125_doc_original(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  return anexa(m, def, trn.registro_original.documento());
}

int campo39_0610(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  return anexa(m, def, sv(trn.cod_resp_0610));
}

int campo39_confirmacao(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  char cod[3];
  cod_resp_confirmacao(trn.registro, cod);
  return anexa(m, def, sv(cod));
}

// Fields of the "0610": the "0600"'s own, as received. One the probe did not carry is left out rather
// than sent as zeros or blanks, which the host would read as a value.
int campo_eco_0600(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  if (!campo_presente(trn.msg_0600, def.campo)) return omite(m, def);
  return anexa(m, def, campo_msg(trn.msg_0600, def.campo));
}

// A field taken from a record of the state: R is the record (the transaction's own for confirmations,
// the advised one for the advice), G its getter.
template <RegistroTrn EstadoTrn::*R, std::string_view (RegistroTrn::*G)() const>
int campo_registro(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def) {
  return anexa(m, def, ((trn.*R).*G)());
}

constexpr RegistroTrn EstadoTrn::*kProprio = &EstadoTrn::registro;
constexpr RegistroTrn EstadoTrn::*kAvisado = &EstadoTrn::registro_original;

// ---- The build ------------------------------------------------------------------------------------------

void reinicia(MontagemMsg& m, char* out, std::size_t cap) {
  m.buf = BufMsg{out, cap, 0};
  m.tam = 0;
  std::memset(m.bitmap, 0, sizeof m.bitmap);
  m.secundario = false;
  limpa_regioes(m);
}

void limpa_reservas(MontagemMsg& m) {
  m.pos_campo7 = m.pos_campo11 = m.pos_campo12 = m.pos_campo13 = m.pos_senha = 0;
}

// Steps 3 to 5 of a build, shared by requests and confirmations.
int monta_campos(EstadoTrn& trn, MontagemMsg& m, const char* mti, const EntradaCampo* campos, std::size_t n) {
  if (m.buf.p == nullptr || !buf_anexa(m.buf, mti, TAM_MTI) || !buf_anexa(m.buf, kZeros, TAM_BITMAP_HEX)) {
    return falha(RET_TAMANHO_ERRADO);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const CampoDef* def = busca_campo(campos[i].campo);
    if (def == nullptr) return falha(RET_CAMPO_INDEFINIDO);
    bitmap_liga(m.bitmap, def->campo);
    const int r = campos[i].rotina(trn, m, *def);
    if (r != RET_OK) return r;
  }
  bitmap_para_hex(m.bitmap, m.secundario ? 16 : 8, m.buf.p + TAM_MTI);
  m.tam = static_cast<uint16_t>(m.buf.len);
  return RET_OK;
}

// A failed build leaves nothing that could be sent by mistake, and no piece of a track in the work area.
int descarta(MontagemMsg& m, int r) {
  if (m.buf.p != nullptr) std::memset(m.buf.p, 0, m.buf.len);
  m.buf.len = 0;
  m.tam = 0;
  limpa_regioes(m);
  limpa_reservas(m);
  return r;
}

const TrnHost* busca_trn(bool por_mti, const char* chave) {
  if (chave == nullptr) return nullptr;
  if (por_mti && strnlen(chave, TAM_MTI) < TAM_MTI) return nullptr;
  for (const TrnHost& t : tab_trn_host) {
    if (por_mti ? std::memcmp(t.mti, chave, TAM_MTI) == 0 : t.codigo == static_cast<uint8_t>(chave[0])) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace

// ---- Tables ---------------------------------------------------------------------------------------------

#define CAMPO(n, rotina) \
  EntradaCampo {         \
    n, false, rotina     \
  }

const TrnHost tab_trn_host[NUM_TRN_HOST] = {
    {0,
     "0800",
     "",
     9,
     {CAMPO(1, campo_secundario), CAMPO(7, campo_reservado), CAMPO(11, campo_reservado),
      CAMPO(12, campo_reservado), CAMPO(13, campo_reservado), CAMPO(42, campo42_empresa),
      CAMPO(48, campo48_carga), CAMPO(61, campo61_abertura), CAMPO(70, campo70_carga)}},
    {TRN_COD_CARGA_TABELA,
     "0800",
     "",
     8,
     {CAMPO(1, campo_secundario), CAMPO(7, campo_reservado), CAMPO(11, campo_reservado),
      CAMPO(12, campo_reservado), CAMPO(13, campo_reservado), CAMPO(42, campo42_empresa),
      CAMPO(48, campo48_carga), CAMPO(70, campo70_carga)}},
    {TRN_COD_CREDITO,
     "0200",
     "",
     16,
     {CAMPO(1, campo_secundario), CAMPO(3, campo3_requisicao), CAMPO(4, campo4_requisicao),
      CAMPO(7, campo_reservado), CAMPO(11, campo_reservado), CAMPO(12, campo_reservado),
      CAMPO(13, campo_reservado), CAMPO(22, campo22_pos_entry), CAMPO(23, campo23_seq_cartao),
      CAMPO(35, campo35_trilha2), CAMPO(41, campo41_requisicao), CAMPO(42, campo42_empresa),
      CAMPO(52, campo52_senha), CAMPO(55, campo55_chip), CAMPO(59, campo59_chaves),
      CAMPO(67, campo67_parcelas)}},
    {TRN_COD_CANCELAMENTO_CREDITO,
     "0400",
     "",
     14,
     {CAMPO(1, campo_secundario), CAMPO(3, campo3_original), CAMPO(4, campo4_requisicao),
      CAMPO(7, campo_reservado), CAMPO(11, campo_reservado), CAMPO(12, campo_reservado),
      CAMPO(13, campo_reservado), CAMPO(22, campo22_pos_entry), CAMPO(35, campo35_trilha2),
      CAMPO(41, campo41_requisicao), CAMPO(42, campo42_empresa), CAMPO(61, campo61_zeros),
      CAMPO(90, campo90_original), CAMPO(125, campo125_doc_original)}},
    {TRN_COD_DEBITO,
     "0200",
     "002660",
     14,
     {CAMPO(3, campo3_linha), CAMPO(4, campo4_requisicao), CAMPO(7, campo_reservado),
      CAMPO(11, campo_reservado), CAMPO(12, campo_reservado), CAMPO(13, campo_reservado),
      CAMPO(22, campo22_pos_entry), CAMPO(23, campo23_seq_cartao), CAMPO(35, campo35_trilha2),
      CAMPO(41, campo41_requisicao), CAMPO(42, campo42_empresa), CAMPO(52, campo52_senha),
      CAMPO(55, campo55_chip), CAMPO(59, campo59_chaves)}},
    {TRN_COD_CANCELAMENTO_DEBITO,
     "0400",
     "202660",
     14,
     {CAMPO(1, campo_secundario), CAMPO(3, campo3_linha), CAMPO(4, campo4_requisicao),
      CAMPO(7, campo_reservado), CAMPO(11, campo_reservado), CAMPO(12, campo_reservado),
      CAMPO(13, campo_reservado), CAMPO(22, campo22_pos_entry), CAMPO(35, campo35_trilha2),
      CAMPO(41, campo41_requisicao), CAMPO(42, campo42_empresa), CAMPO(61, campo61_zeros),
      CAMPO(90, campo90_original), CAMPO(125, campo125_doc_original)}},
    {0,
     "0420",
     "",
     11,
     {CAMPO(1, campo_secundario), CAMPO(3, (campo_registro<kAvisado, &RegistroTrn::cod_processamento>)),
      CAMPO(4, (campo_registro<kAvisado, &RegistroTrn::valor>)), CAMPO(7, campo7_agora),
      CAMPO(11, campo11_advice), CAMPO(12, (campo_registro<kAvisado, &RegistroTrn::hora_log>)),
      CAMPO(13, (campo_registro<kAvisado, &RegistroTrn::data_log>)),
      CAMPO(41, (campo_registro<kAvisado, &RegistroTrn::terminal>)),
      CAMPO(42, (campo_registro<kAvisado, &RegistroTrn::estabelecimento>)), CAMPO(61, campo61_zeros),
      CAMPO(90, campo90_advice)}},
    {0,
     "0610",
     "",
     10,
     {CAMPO(1, campo_secundario), CAMPO(3, campo_eco_0600), CAMPO(4, campo_eco_0600),
      CAMPO(7, campo_eco_0600), CAMPO(11, campo_eco_0600), CAMPO(12, campo_eco_0600),
      CAMPO(13, campo_eco_0600), CAMPO(39, campo39_0610), CAMPO(42, campo_eco_0600),
      CAMPO(127, campo_eco_0600)}},
};

const ConfirmacaoHost tab_confirmacao[NUM_CONFIRMACAO] = {
    {"0202",
     13,
     {CAMPO(1, campo_secundario), CAMPO(3, (campo_registro<kProprio, &RegistroTrn::cod_processamento>)),
      CAMPO(4, (campo_registro<kProprio, &RegistroTrn::valor>)), CAMPO(7, campo7_agora),
      CAMPO(11, (campo_registro<kProprio, &RegistroTrn::nsu>)),
      CAMPO(12, (campo_registro<kProprio, &RegistroTrn::hora_log>)),
      CAMPO(13, (campo_registro<kProprio, &RegistroTrn::data_log>)), CAMPO(39, campo39_confirmacao),
      CAMPO(41, (campo_registro<kProprio, &RegistroTrn::terminal>)),
      CAMPO(42, (campo_registro<kProprio, &RegistroTrn::estabelecimento>)), CAMPO(55, campo55_chip),
      CAMPO(67, (campo_registro<kProprio, &RegistroTrn::parcelas>)),
      CAMPO(127, (campo_registro<kProprio, &RegistroTrn::documento>))}},
    {"0402",
     11,
     {CAMPO(1, campo_secundario), CAMPO(3, (campo_registro<kProprio, &RegistroTrn::cod_processamento>)),
      CAMPO(4, (campo_registro<kProprio, &RegistroTrn::valor>)), CAMPO(7, campo7_agora),
      CAMPO(11, (campo_registro<kProprio, &RegistroTrn::nsu>)),
      CAMPO(12, (campo_registro<kProprio, &RegistroTrn::hora_log>)),
      CAMPO(13, (campo_registro<kProprio, &RegistroTrn::data_log>)), CAMPO(39, campo39_confirmacao),
      CAMPO(41, (campo_registro<kProprio, &RegistroTrn::terminal>)),
      CAMPO(42, (campo_registro<kProprio, &RegistroTrn::estabelecimento>)),
      CAMPO(127, (campo_registro<kProprio, &RegistroTrn::documento>))}},
};

#undef CAMPO

// ---- Building -------------------------------------------------------------------------------------------

MontagemMsg& montagem_msg() {
  static MontagemMsg m;
  return m;
}

int montamsg(EstadoTrn& trn, MontagemMsg& m, bool por_mti, const char* chave, char* out, std::size_t cap) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  reinicia(m, out, cap);
  limpa_reservas(m);
  const TrnHost* t = busca_trn(por_mti, chave);
  if (t == nullptr) return descarta(m, falha(RET_TRN_INDEFINIDA));
  std::memcpy(m.cod_processamento, t->cod_processamento, sizeof m.cod_processamento);
  const int r = monta_campos(trn, m, t->mti, t->campos, t->n_campos);
  return r == RET_OK ? r : descarta(m, r);
}

int montamsg(bool por_mti, const char* chave, char (&out)[TAM_MAX_MSG_HOST]) {
  return montamsg(estado_trn(), montagem_msg(), por_mti, chave, out, sizeof out);
}

int monta_confirmacao_mti(EstadoTrn& trn, MontagemMsg& m, const char* mti, char* out, std::size_t cap) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  reinicia(m, out, cap);
  const ConfirmacaoHost* c = nullptr;
  if (mti != nullptr && strnlen(mti, TAM_MTI) == TAM_MTI) {
    for (const ConfirmacaoHost& k : tab_confirmacao) {
      if (std::memcmp(k.mti, mti, TAM_MTI) == 0) {
        c = &k;
        break;
      }
    }
  }
  if (c == nullptr) return descarta(m, falha(RET_CONFIRMACAO_INDEFINIDA));
  const int r = monta_campos(trn, m, c->mti, c->campos, c->n_campos);
  return r == RET_OK ? r : descarta(m, r);
}

int monta_confirmacao(EstadoTrn& trn, MontagemMsg& m, uint8_t codigo, char* out, std::size_t cap) {
  const bool venda = codigo == ' ' || codigo == '0' || codigo == '2' || codigo == '9';
  return monta_confirmacao_mti(trn, m, venda ? kMtiConfirmacao : kMtiDesfazimento, out, cap);
}

int monta_confirmacao(uint8_t codigo, char (&out)[TAM_MAX_MSG_HOST]) {
  return monta_confirmacao(estado_trn(), montagem_msg(), codigo, out, sizeof out);
}

uint16_t tam_msg_host() {
  return montagem_msg().tam;
}

// ---- After the log insert -------------------------------------------------------------------------------

namespace {

bool cabe_em(uint16_t pos, std::size_t n, std::size_t tam) {
  return pos <= tam && n <= tam - pos;
}

}  // namespace

int preenche_itens_log(const MontagemMsg& m, char* msg, std::size_t tam, std::string_view nsu,
                       std::string_view mmdd, std::string_view hhmmss, std::string_view mmddhhmmss) {
  if (msg == nullptr) return KR_EINVAL;
  struct Item {
    uint16_t pos;
    std::string_view v;
    std::size_t largura;
  };
  const Item itens[] = {{m.pos_campo11, nsu, 6},
                        {m.pos_campo13, mmdd, 4},
                        {m.pos_campo12, hhmmss, 6},
                        {m.pos_campo7, mmddhhmmss, 10}};
  // Everything is checked before anything is written, so a refusal leaves the message as it was.
  for (const Item& i : itens) {
    if (i.pos == 0) continue;
    if (i.v.size() != i.largura || !so_digitos(i.v)) return KR_EINVAL;
    if (!cabe_em(i.pos, i.largura, tam)) return KR_ERANGE;
  }
  for (const Item& i : itens) {
    if (i.pos != 0) std::memcpy(msg + i.pos, i.v.data(), i.largura);
  }
  return KR_SUCCESS;
}

int preenche_bloco_senha(const MontagemMsg& m, char* msg, std::size_t tam, std::string_view bloco) {
  constexpr std::size_t kLargura = 16;
  if (m.pos_senha == 0) return KR_ENOENT;
  if (msg == nullptr || bloco.size() != kLargura) return KR_EINVAL;
  for (char c : bloco) {
    if (valor_hexa(c) < 0) return KR_EINVAL;
  }
  if (!cabe_em(m.pos_senha, kLargura, tam)) return KR_ERANGE;
  std::memcpy(msg + m.pos_senha, bloco.data(), kLargura);
  return KR_SUCCESS;
}

int inicia_seq_advice(MontagemMsg& m) {
  KR_TimeParts agora;
  const int r = KR_TimeLocal(&agora);
  if (r != KR_SUCCESS) return r;
  m.seq_advice = SEQ_ADVICE_INICIO + 60ul * static_cast<unsigned long>(agora.hour) +
                 static_cast<unsigned long>(agora.minute);
  return KR_SUCCESS;
}

// ---- Card data of the chip answer -----------------------------------------------------------------------

int monta_dados_cartao(const EstadoTrn& trn, int tipo, const char* trilha2, int primeiro_indicador,
                       bool terminal_chip, char (&out)[TAM_DADOS_CARTAO_CHIP + 1], bool* usa_chip) {
  if (tipo != CARTAO_CREDITO && tipo != CARTAO_DEBITO) return KR_EINVAL;
  std::memcpy(out, kZeros, TAM_DADOS_CARTAO_CHIP);
  out[TAM_DADOS_CARTAO_CHIP] = 0;
  poe_digitos(out, kRedeHost, 4);
  if (trn.bandeiras_ligadas && trn.cod_bandeira != 0) poe_digitos(out + 4, trn.cod_bandeira, 5);
  out[14] = '1';
  if (tipo == CARTAO_CREDITO) std::memcpy(out + 16, "0299", 4);
  const bool chip = terminal_chip && (primeiro_indicador == 3 || exige_chip(trilha2));
  out[42] = chip ? '1' : '0';
  if (usa_chip != nullptr) *usa_chip = chip;
  return KR_SUCCESS;
}
