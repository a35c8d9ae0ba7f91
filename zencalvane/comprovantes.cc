/*
 * Builds the PDV's print buffer and answer items from a transaction record and the company's
 * settings. le_config_comprovante fills a ConfigComprovante from the raw settings block. The
 * receipt functions then write tagged lines into a BufImpressao, which reports a full buffer
 * through erro_consist and drops the item. A host-supplied receipt marks the buffer, and both
 * standard receipts refuse once that mark is set, so it must be tried first for them to defer to
 * it. Every receipt prints only for a present record whose response code is "00".
 */
#include "comprovantes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "erro_consist.h"
#include "intercom.h"
#include "interpdv.h"
#include "kr_status.h"
#include "kr_time.h"

namespace {

constexpr char kOverflow[] = "Overflow Buffer de Impressao";

constexpr std::string_view kCodAprovada = "00";
// Field 62 holds a host receipt only when its first byte is this one; '@' then ends each line of
// the text.
constexpr char kHostTextoCupom = 'F';
constexpr char kFimLinhaHost = '@';
// Header widths of a host text: narrow printers get 20 columns, the others 38.
constexpr std::size_t kLarguraCabecalhoEstreita = 20;
constexpr std::size_t kLarguraCabecalho = 38;

constexpr std::string_view kRedeCalvane = "              REDE CALVANE";
constexpr std::string_view kTituloVenda = "         COMPROVANTE DE VENDA";
constexpr std::string_view kTituloCancelamento = "     COMPROVANTE DE CANCELAMENTO";
constexpr std::string_view kTituloDadosCancelada = "     DADOS DA TRANSACAO CANCELADA";
constexpr std::string_view kValorDaVenda = "VALOR DA VENDA:";
constexpr std::string_view kReconheco = "    RECONHECO E PAGAREI A DIVIDA       ";
constexpr std::string_view kAquiRepresentada = "         AQUI REPRESENTADA             ";
constexpr std::string_view kLinhaAssinatura = "_______________________________________";
constexpr std::string_view kLinhaFinal = "                               (Zentu)";

constexpr std::string_view kCompraDebito = "COMPRA DEBITO A VISTA";
constexpr std::string_view kCompraCreditoVista = "COMPRA CREDITO A VISTA";
// Filled by linha_fmt with the installment count in at least two digits.
constexpr char kCompraCreditoParcelas[] = "COMPRA CREDITO EM %02d PARCELAS";

constexpr std::string_view kRedeItemH = "REDE CALVANE    ";
// Together with '#' and '6', the transaction types whose item H carries the earlier transaction's
// document, date and hour.
constexpr uint8_t kTipoDesfazimento = 0x86;

// A character of a record text, or a blank where the text is shorter: a damaged or short field prints
// blanks instead of the NUL bytes that would end the PDV's line.
char car(std::string_view v, std::size_t i) {
  return i < v.size() ? v[i] : ' ';
}

// Leading decimal digits as a number (0 without any); enough for the 9 digits of a document.
long numero(std::string_view v) {
  long n = 0;
  for (std::size_t i = 0; i < v.size() && i < 9 && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
  }
  return n;
}

// The value of one hex digit of either case, or -1 for any other character.
int valor_hexa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// snprintf returns the length it wanted, so the clamp keeps a cut line at the buffer's size; an
// encoding failure adds no line.
template <typename... A>
void linha_fmt(BufImpressao& b, const char* fmt, A... args) {
  char l[MAX_TEXTO_LINHA + 1];
  const int n = std::snprintf(l, sizeof l, fmt, args...);
  if (n < 0) return;
  b.linha(std::string_view(l, std::min(static_cast<std::size_t>(n), sizeof l - 1)));
}

// 0 without a company setting, which makes imprime_cupom_host refuse the host text.
std::size_t largura_host(const DadosComprovante& d) {
  return d.config != nullptr ? largura_config(d.config->palavra_config) : 0;
}

// Only a present record with the exact code "00" counts; every receipt checks this first.
bool aprovada(const DadosComprovante& d) {
  return d.registro != nullptr && d.cod_resposta == kCodAprovada;
}

void linha_valor(BufImpressao& b, const char* fmt, const RegistroTrn& reg) {
  char v[TAM_VALOR_FORMATADO + 1];
  (void)formata_valor(reg.valor(), v);  // a damaged amount prints empty rather than as some other amount
  linha_fmt(b, fmt, v);
}

// The reduced ticket's summary; a transaction code without one prints nothing at all.
void resumo_ticket(BufImpressao& b, const RegistroTrn& reg) {
  const long parcelas = numero(reg.parcelas());
  // ' ' is a debit sale. '0' and '2' print a single payment below 2 installments. '8' and '9'
  // always print installments, so a count of 0 prints "EM 00 PARCELAS".
  switch (reg.tipo_trn()) {
    case ' ':
      b.linha(kCompraDebito);
      break;
    case '0':
    case '2':
      if (parcelas < 2) {
        b.linha(kCompraCreditoVista);
      } else {
        linha_fmt(b, kCompraCreditoParcelas, static_cast<int>(parcelas));
      }
      break;
    case '8':
    case '9':
      linha_fmt(b, kCompraCreditoParcelas, static_cast<int>(parcelas));
      break;
    default:
      return;
  }
  linha_valor(b, "VALOR DA VENDA: R$ %s", reg);
  const std::string_view doc = reg.documento();
  const std::string_view cartao = reg.cartao();
  // The document view need not be terminated, hence the precision; the card is cut to 19
  // characters and copied to a string for %s.
  linha_fmt(b, "AUT:%.*s %.19s", static_cast<int>(doc.size()), doc.data(),
            std::string(cartao.substr(0, 19)).c_str());
  b.linha(kLinhaFinal);
  b.corte();
  b.linha_vazia();
}

// Puts v in out[0, n): right-aligned over '0', keeping its last n characters when it is longer.
void poe_direita(char* out, std::size_t n, std::string_view v) {
  // With n = 6, "123" gives "000123" and "1234567" gives "234567"; nothing is terminated.
  if (v.size() > n) v = v.substr(v.size() - n);
  std::memset(out, '0', n - v.size());
  if (!v.empty()) std::memcpy(out + (n - v.size()), v.data(), v.size());
}

// Left-aligns over blanks, keeping the first n characters: n = 15 and "LOJA01" give "LOJA01"
// followed by 9 blanks. Nothing is terminated.
void poe_esquerda(char* out, std::size_t n, std::string_view v) {
  v = v.substr(0, n);
  if (!v.empty()) std::memcpy(out, v.data(), v.size());
  std::memset(out + v.size(), ' ', n - v.size());
}

}  // namespace

// ---- Company settings ------------------------------------------------------------------------------------

int le_config_comprovante(const uint8_t* cnf, std::size_t tam, ConfigComprovante& out) {
  if (cnf == nullptr) return KR_EINVAL;
  const bool ticket = out.ticket_reduzido;
  out = ConfigComprovante{};
  out.ticket_reduzido = ticket;
  if (tam < CNF_OFS_LINHAS) return KR_EMSGSIZE;

  uint32_t palavra = 0;
  for (std::size_t i = 0; i < CNF_TAM_PALAVRA_CONFIG; ++i) {
    const int h = valor_hexa(static_cast<char>(cnf[CNF_OFS_PALAVRA_CONFIG + i]));
    if (h < 0) {
      palavra = 0;
      break;
    }
    palavra = palavra << 4 | static_cast<uint32_t>(h);
  }
  out.palavra_config = palavra;

  const std::size_t pedidas = cnf[CNF_OFS_NUM_LINHAS] | static_cast<std::size_t>(cnf[CNF_OFS_NUM_LINHAS + 1])
                                                            << 8;
  for (std::size_t i = 0; i < pedidas && i < MAX_LINHAS_CABECALHO; ++i) {
    const std::size_t ofs = CNF_OFS_LINHAS + i * CNF_TAM_LINHA;
    // A line starting past the block ends the walk. A last partial line is copied up to the
    // block's end, and a NUL ends a line sooner.
    if (ofs >= tam) break;
    const std::size_t max = std::min(CNF_TAM_LINHA, tam - ofs);
    const void* nul = std::memchr(cnf + ofs, 0, max);
    const std::size_t n =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - (cnf + ofs)) : max;
    // Each row must hold CNF_TAM_LINHA characters plus the terminator; n_linhas counts only the
    // lines actually copied.
    std::memcpy(out.linhas[i], cnf + ofs, n);
    out.linhas[i][n] = 0;
    out.n_linhas = i + 1;
  }
  return KR_SUCCESS;
}

// ---- Print buffer ------------------------------------------------------------------------------------

void BufImpressao::limpa() {
  // Zeroes only the bytes in use and clears the host-receipt mark, so the standard receipts may
  // print again.
  std::memset(b_, 0, n_);
  n_ = 0;
  cupom_host_ = false;
}

// On a failed write n_ stays where it was, so the buffer keeps every earlier item, and each
// dropped item is reported.
bool BufImpressao::item(char tag, std::string_view texto) {
  std::size_t usados = 0;
  if (PdvEscreveCampo(b_ + n_, MAX_IMPRESSAO - n_, tag, texto.data(), texto.size(), &usados) != KR_SUCCESS) {
    erro_consist(kOverflow);
    return false;
  }
  n_ += usados;
  return true;
}

bool BufImpressao::linha(std::string_view texto) {
  // Lines longer than MAX_TEXTO_LINHA are cut, not wrapped.
  return item(TAG_LINHA_IMPRESSAO, texto.substr(0, MAX_TEXTO_LINHA));
}

bool BufImpressao::corte() {
  return item(TAG_CORTE_IMPRESSAO, {});
}

// ---- Receipts ------------------------------------------------------------------------------------------

int formata_valor(std::string_view valor, char (&out)[TAM_VALOR_FORMATADO + 1]) {
  out[0] = 0;
  if (valor.empty() || valor.size() > 12) return KR_EINVAL;
  for (char c : valor) {
    if (c < '0' || c > '9') return KR_EINVAL;
  }
  std::size_t z = 0;
  while (z < valor.size() && valor[z] == '0')
    ++z;
  valor.remove_prefix(z);
  // At least one digit of reais and both centavos.
  char digitos[13] = "000";
  // Values under 3 digits sit after the zeros the buffer starts with, so "5" becomes "005".
  const std::size_t nd = std::max<std::size_t>(valor.size(), 3);
  std::memcpy(digitos + (nd - valor.size()), valor.data(), valor.size());
  const std::size_t reais = nd - 2;
  std::size_t o = 0;
  for (std::size_t i = 0; i < reais; ++i) {
    // A dot goes before each digit that starts a group of three, counted from the right of the
    // reais.
    if (i > 0 && (reais - i) % 3 == 0) out[o++] = '.';
    out[o++] = digitos[i];
  }
  out[o++] = ',';
  out[o++] = digitos[reais];
  out[o++] = digitos[reais + 1];
  out[o] = 0;
  return KR_SUCCESS;
}

void imprime_cabecalho(BufImpressao& b, const ConfigComprovante* cfg, std::size_t largura) {
  if (cfg != nullptr) {
    // Each header line ends at its first NUL or after CNF_TAM_LINHA characters, and is cut to the
    // given width; a blank line follows even without settings.
    for (std::size_t i = 0; i < cfg->n_linhas && i < MAX_LINHAS_CABECALHO; ++i) {
      b.linha(std::string_view(cfg->linhas[i], strnlen(cfg->linhas[i], CNF_TAM_LINHA)).substr(0, largura));
    }
  }
  b.linha_vazia();
}

void imprime_dados_trn(BufImpressao& b, const RegistroTrn& reg, std::string_view terminal) {
  char ano[8] = "  ";
  KR_TimeParts agora;
  if (KR_TimeLocal(&agora) == KR_SUCCESS) {
    // Keeps the two-digit year within 0 to 99; if the clock read fails, the year prints as two
    // blanks.
    std::snprintf(ano, sizeof ano, "%02d", (agora.year % 100 + 100) % 100);
  }
  // The log date's last two characters print first, so "0715" prints as "15/07" followed by the
  // year.
  const std::string_view data = reg.data_log();
  const std::string_view estab = reg.estabelecimento();
  // The store printed is the merchant without its first two characters, or empty when it has two
  // or fewer.
  const std::string loja(estab.size() > 2 ? estab.substr(2) : std::string_view{});
  linha_fmt(b, "DATA:%c%c/%c%c%c%c    LOJA: %s", car(data, 2), car(data, 3), car(data, 0), car(data, 1),
            ano[0], ano[1], loja.c_str());
  const std::string_view hora = reg.hora_log();
  const std::string term(terminal);
  linha_fmt(b, "HORA:%c%c:%c%c:%c%c    TERMINAL: %s", car(hora, 0), car(hora, 1), car(hora, 2), car(hora, 3),
            car(hora, 4), car(hora, 5), term.c_str());
  const std::string aut(reg.cod_autorizacao());
  // The document prints as at least 6 digits taken from its leading digits, so "12" prints as
  // "000012".
  linha_fmt(b, "DOCUMENTO: %06ld AUTORIZACAO: %s", numero(reg.documento()), aut.c_str());
  b.linha_vazia();
}

void imprime_cartao(BufImpressao& b, const RegistroTrn& reg) {
  const std::string_view c = reg.cartao();
  // The first 16 card characters, in groups of four; a shorter card ends in blanks and a longer
  // one is cut.
  linha_fmt(b, "Cartao      : %c%c%c%c %c%c%c%c %c%c%c%c %c%c%c%c", car(c, 0), car(c, 1), car(c, 2),
            car(c, 3), car(c, 4), car(c, 5), car(c, 6), car(c, 7), car(c, 8), car(c, 9), car(c, 10),
            car(c, 11), car(c, 12), car(c, 13), car(c, 14), car(c, 15));
}

bool comprovante_venda(BufImpressao& b, const DadosComprovante& d) {
  // Refused when the sale is not approved or when a host receipt already went into this buffer.
  if (!aprovada(d) || b.cupom_host_impresso()) return false;
  const RegistroTrn& reg = *d.registro;
  imprime_cabecalho(b, d.config, kLarguraCabecalho);
  b.linha_vazia();
  b.linha(kRedeCalvane);
  b.linha(kTituloVenda);
  imprime_dados_trn(b, reg, d.terminal);
  imprime_cartao(b, reg);
  b.linha_vazia();
  linha_valor(b, "VALOR DA VENDA: R$ %16s", reg);
  b.linha_vazia();
  b.linha(kReconheco);
  b.linha(kAquiRepresentada);
  b.linha_vazia();
  b.linha_vazia();
  b.linha(kLinhaAssinatura);
  b.linha(kLinhaFinal);
  return true;
}

// Same refusals as the sale receipt; the card lines and the doc_original, data_original and
// hora_original lines describe the cancelled transaction.
bool comprovante_cancelamento(BufImpressao& b, const DadosComprovante& d) {
  if (!aprovada(d) || b.cupom_host_impresso()) return false;
  const RegistroTrn& reg = *d.registro;
  imprime_cabecalho(b, d.config, kLarguraCabecalho);
  b.linha_vazia();
  b.linha_vazia();
  b.linha(kRedeCalvane);
  b.linha(kTituloCancelamento);
  b.linha_vazia();
  imprime_dados_trn(b, reg, d.terminal);
  b.linha_vazia();
  b.linha(kTituloDadosCancelada);
  char v[TAM_VALOR_FORMATADO + 1];
  (void)formata_valor(reg.valor(), v);
  // The label and amount have no space between them; a damaged amount prints the label alone.
  linha_fmt(b, "%.*s%s", static_cast<int>(kValorDaVenda.size()), kValorDaVenda.data(), v);
  imprime_cartao(b, reg);
  const std::string doc(reg.doc_original());
  const std::string aut(reg.cod_autorizacao());
  linha_fmt(b, "DOCUMENTO: %s  AUTORIZACAO: %s", doc.c_str(), aut.c_str());
  const std::string_view data = reg.data_original();
  // Same character swap as the log date: "0715" prints as "15/07".
  linha_fmt(b, "DATA: %c%c/%c%c", car(data, 2), car(data, 3), car(data, 0), car(data, 1));
  const std::string_view hora = reg.hora_original();
  linha_fmt(b, "HORA: %c%c:%c%c:%c%c", car(hora, 0), car(hora, 1), car(hora, 2), car(hora, 3), car(hora, 4),
            car(hora, 5));
  b.linha_vazia();
  b.linha_vazia();
  b.linha_vazia();
  b.linha(kLinhaFinal);
  return true;
}

// Returns false with the buffer untouched when the sale is not approved, field 62 does not start
// with 'F', the width is 0, or the first line is longer than the width.
bool imprime_cupom_host(BufImpressao& b, const DadosComprovante& d, std::string_view campo62) {
  if (!aprovada(d) || campo62.empty() || campo62[0] != kHostTextoCupom) return false;
  const std::string_view texto = campo62.substr(1);
  const std::size_t largura = largura_host(d);
  // A width of 0 could never place a character; such a company gets the standard receipt.
  if (largura == 0) return false;
  // With no '@', the whole text counts as the first line.
  const std::size_t primeira = std::min(texto.find(kFimLinhaHost), texto.size());
  if (primeira > largura) return false;

  // Marked before any line is added, so standard receipts tried later refuse.
  b.marca_cupom_host();
  // Printers under 38 columns get 20-column header lines.
  imprime_cabecalho(b, d.config, largura < kLarguraCabecalho ? kLarguraCabecalhoEstreita : kLarguraCabecalho);
  if (d.config != nullptr && d.config->ticket_reduzido) resumo_ticket(b, *d.registro);

  // Lines are cut at the printer width or at MAX_TEXTO_LINHA, whichever is smaller. With width 5,
  // "ABC@DEFGHIJ" gives "ABC", "DEFGH" and "IJ", while "AB@@C" gives "AB", an empty line and "C".
  const std::size_t corte = std::min(largura, MAX_TEXTO_LINHA);
  std::size_t i = 0;
  while (i < texto.size()) {
    const std::size_t arroba = std::min(texto.find(kFimLinhaHost, i), texto.size());
    const std::size_t n = std::min(arroba - i, corte);
    b.linha(texto.substr(i, n));
    i += n;
    // A line that ends at its '@' and one that fills the width right before its '@' both end there: the
    // '@' is not a second, empty line.
    if (i < texto.size() && texto[i] == kFimLinhaHost) ++i;
  }
  if (b.tam() > 0) b.linha(kLinhaFinal);
  return true;
}

// ---- Answer items ------------------------------------------------------------------------------------

void monta_item_h(const DadosItemH& d, const RegistroTrn& reg, char (&out)[TAM_ITEM_H + 1]) {
  char* p = out;
  const auto direita = [&p](std::size_t n, std::string_view v) {
    poe_direita(p, n, v);
    p += n;
  };
  direita(2, d.campo39);
  direita(4, d.campo13);
  direita(6, d.campo12);
  direita(9, d.campo127);
  poe_esquerda(p, 15, d.estabelecimento);
  p += 15;
  direita(6, reg.cod_autorizacao());
  const uint8_t tipo = reg.tipo_trn();
  const bool cancelamento = tipo == '#' || tipo == '6' || tipo == kTipoDesfazimento;
  // For other transaction types, the three earlier-transaction fields are all '0'.
  direita(9, cancelamento ? reg.doc_original() : std::string_view{});
  direita(4, cancelamento ? reg.data_original() : std::string_view{});
  direita(6, cancelamento ? reg.hora_original() : std::string_view{});
  std::memcpy(p, kRedeItemH.data(), kRedeItemH.size());
  p += kRedeItemH.size();
  direita(6, reg.nsu());
  char rede[8];
  // At least two digits; poe_direita keeps only the last two.
  std::snprintf(rede, sizeof rede, "%02i", kRedeHost);
  direita(2, rede);
  *p = 0;
}

// Log date 4, NSU 6 and host network 2, each right-aligned over '0': 12 characters before the
// terminator.
void monta_item_z(const RegistroTrn& reg, char (&out)[TAM_ITEM_Z + 1]) {
  poe_direita(out, 4, reg.data_log());
  poe_direita(out + 4, 6, reg.nsu());
  char rede[8];
  std::snprintf(rede, sizeof rede, "%02i", kRedeHost);
  poe_direita(out + 10, 2, rede);
  out[TAM_ITEM_Z] = 0;
}

// A text longer than MAX_TEXTO_DISPLAY is refused and the earlier text stays; an empty text clears
// it.
int TextoDisplay::define(std::string_view texto) {
  if (texto.size() > MAX_TEXTO_DISPLAY) return KR_EMSGSIZE;
  if (!texto.empty()) std::memcpy(t_, texto.data(), texto.size());
  n_ = texto.size();
  return KR_SUCCESS;
}

// An empty text appends nothing and succeeds with *usados at 0.
int TextoDisplay::anexa(uint8_t* dest, std::size_t espaco, std::size_t* usados) const {
  if (usados == nullptr) return KR_EINVAL;
  *usados = 0;
  if (n_ == 0) return KR_SUCCESS;
  return PdvEscreveCampo(dest, espaco, TAG_ITEM_DISPLAY, t_, n_, usados);
}
