/*
 * Parses the key entries of field 61 into a company's ChavesRecebidas, builds the key record a
 * terminal is answered with, and forms the module's own PIN block. PegaWorkingKeyNova fills the
 * area that grava_chaves_recebidas later hands to the migration service. MontaServico3 gets the
 * scheme from define_cripto and the key from chave_pdv_3des or the configuration library. Each
 * local buffer that held a key or PIN is wiped with explicit_bzero before the function returns,
 * and refusals are audited only as fixed texts through Audita.
 */
#include "chaves.h"

#include <cstring>

#include "campos_pdv.h"
#include "cfgzentu.h"
#include "erro_consist.h"
#include "estado_trn.h"
#include "kr_trace.h"

namespace {

// Source names under which the audit finds these texts: the field action belongs to the answer handling
// (leresp), the key answer to the module core (zencalvane).
constexpr char kFonteLeresp[] = "leresp";
constexpr char kFonteZencalvane[] = "zencalvane";
constexpr char kFuncPegaWorkingKeyNova[] = "PegaWorkingKeyNova";
constexpr char kFuncMontaServico3[] = "MontaServico3";

// An audit text of the module: a trace line of type '0', whose record carries the source chain, so the
// frame pushed here names the routine and the source as the audit reader expects them.
void Audita(const char* funcao, const char* fonte, const char* texto, int linha) noexcept {
  // The frame lives until the audit record is written, so the record's source chain names this
  // routine and source rather than the caller's.
  KR_TraceRoutine quadro(kContextoZencalvane, funcao, fonte, linha);
  KR_TraceWriteAudit(kContextoZencalvane, '0', texto, std::strlen(texto), nullptr, 0, fonte, linha);
}

void Apaga(void* p, std::size_t n) noexcept {
  // A null pointer or a zero length does nothing, so callers may pass any area without checking it
  // first.
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

template <std::size_t N>
void Copia(char (&campo)[N], std::string_view v) noexcept {
  // Keeps at most N - 1 characters and zero-fills the rest, so the field is always NUL-terminated:
  // an 18-character value copied into char[17] keeps its first 16.
  const std::size_t n = v.size() < N - 1 ? v.size() : N - 1;
  if (n != 0) std::memcpy(campo, v.data(), n);
  std::memset(campo + n, 0, N - n);
}

bool Digitos(std::string_view v) noexcept {
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  // Empty text counts as not digits, so an empty PIN, NSU or header fails this check.
  return !v.empty();
}

int Numero3(std::string_view v) noexcept {
  // Expects three characters already checked by Digitos: "016" gives 16.
  return (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
}

constexpr std::string_view kMarca3des = "v1.00KR3DES";
// An entry header is three digits of tag, then three digits of length.
constexpr std::size_t kTamCabecalhoTag = 6;

}  // namespace

void ChavesRecebidas::limpa() noexcept {
  Apaga(chave_des, sizeof chave_des);
  Apaga(chave_3des, sizeof chave_3des);
  Apaga(indice_des, sizeof indice_des);
  Apaga(indice_3des, sizeof indice_3des);
  // The mark is cleared too, so a wiped area reads as no keys, no indexes and no 3DES mark.
  marca_3des = false;
}

// ---- Field 61 of an "0810"
// ---------------------------------------------------------------------------------

int PegaWorkingKeyNova(ChavesRecebidas* area, const char* valor, std::size_t tam) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  if (area == nullptr) return KR_ENOENT;
  // Only the two keys are cleared before the walk, so a field with no key entry leaves no key
  // behind; the indexes and the mark keep their old values unless an entry sets them.
  Apaga(area->chave_des, sizeof area->chave_des);
  Apaga(area->chave_3des, sizeof area->chave_3des);
  // A null value is walked as an empty field: the keys are cleared and the result is KR_SUCCESS.
  if (valor == nullptr) tam = 0;
  const std::string_view campo(valor, tam);
  int rc = KR_SUCCESS;
  // A refusal only records KR_EINVAL, and the walk goes on, because the entry's stated length
  // still fits the field and marks where the next entry starts.
  auto recusa = [&](const char* texto, int linha) {
    Audita(kFuncPegaWorkingKeyNova, kFonteLeresp, texto, linha);
    rc = KR_EINVAL;
  };
  std::size_t pos = 0;
  while (pos < campo.size()) {
    // The header and the value must both lie inside the field; a stated length is never trusted further.
    const std::string_view cab = campo.substr(pos, kTamCabecalhoTag);
    if (cab.size() < kTamCabecalhoTag || !Digitos(cab)) {
      Audita(kFuncPegaWorkingKeyNova, kFonteLeresp,
             cab.size() < kTamCabecalhoTag ? kMsgTagCortada : kMsgTagInvalida, __LINE__);
      return KR_EMSGSIZE;
    }
    // For the header "002016" the tag is 2 and the length 16, and pos then points at the value.
    const int tag = Numero3(cab.substr(0, 3));
    const std::size_t len = static_cast<std::size_t>(Numero3(cab.substr(3, 3)));
    pos += kTamCabecalhoTag;
    // The bytes left are compared with the stated length: with 10 bytes left after the header, a
    // stated 016 stops the walk with KR_EMSGSIZE.
    if (len > campo.size() - pos) {
      Audita(kFuncPegaWorkingKeyNova, kFonteLeresp, kMsgTagCortada, __LINE__);
      return KR_EMSGSIZE;
    }
    const std::string_view v = campo.substr(pos, len);
    pos += len;
    switch (tag) {
      case 1:
        // Each tag 001 entry sets or clears the mark, so a later 001 overrides an earlier one.
        area->marca_3des = v.substr(0, kMarca3des.size()) == kMarca3des;
        break;
      case 2:
        // A longer value gives its first 16 characters; the characters are not checked for
        // hexadecimal digits here.
        if (len < TAM_CHAVE_DES_HEX) {
          recusa(kMsgTagDesInvalida, __LINE__);
        } else {
          Copia(area->chave_des, v.substr(0, TAM_CHAVE_DES_HEX));
        }
        break;
      case 3:
        if (len < TAM_CHAVE_3DES_HEX) {
          recusa(kMsgTag3desInvalida, __LINE__);
        } else {
          Copia(area->chave_3des, v.substr(0, TAM_CHAVE_3DES_HEX));
        }
        break;
      case 5:
        if (len != 2) {
          recusa(kMsgTag005Invalida, __LINE__);
        } else {
          Copia(area->indice_des, v);
        }
        break;
      case 6:
        if (len != 2) {
          recusa(kMsgTag006Invalida, __LINE__);
        } else {
          Copia(area->indice_3des, v);
        }
        break;
      // Any other tag is refused but still skipped by its stated length.
      default:
        recusa(kMsgTagInvalida, __LINE__);
        break;
    }
  }
  // Once any entry is refused, rc stays KR_EINVAL even when later entries are taken.
  return rc;
}

int grava_chaves_recebidas(std::string_view empresa, const ChavesRecebidas& area) {
  return grava_chaves_empresa(empresa, area.marca_3des, area.chave_des, area.chave_3des, area.indice_des,
                              area.indice_3des);
}

// ---- Key record for the PDV
// --------------------------------------------------------------------------------

namespace {

// Scheme 1 record: "50", the DES key, "00". Scheme 2 record: 18 '0', "10", the 3DES key.
constexpr char kTipoChaveDes[] = "50";
constexpr char kFimChaveDes[] = "00";
constexpr char kTipoChave3des[] = "10";
constexpr std::size_t kZerosChave3des = 18;

// An absent field and a null body both give an empty view, so define_cripto always receives three
// views.
std::string_view CampoServico(const uint8_t* corpo, std::size_t tam, std::string_view nome) {
  if (corpo == nullptr) return {};
  const auto v = BuscaCampoServico(corpo, tam, nome);
  return v ? *v : std::string_view();
}

}  // namespace

std::size_t MontaServico3(std::string_view empresa, std::string_view terminal, const uint8_t* corpo,
                          std::size_t tam_corpo, char (&registro)[TAM_REGISTRO_CHAVE_MAX + 1], int* modo,
                          char (&tag)[TAM_TAG_CRIPTO + 1], char (&erro)[TAM_TEXTO_ERRO_CHAVE + 1]) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  // The record is wiped first, so no key bytes from an earlier call stay in it.
  Apaga(registro, sizeof registro);
  tag[0] = '\0';
  erro[0] = '\0';
  int m = 0;
  const CamposServico3des campos{CampoServico(corpo, tam_corpo, "VRSCLI:"),
                                 CampoServico(corpo, tam_corpo, "DPIN:"),
                                 CampoServico(corpo, tam_corpo, "MKKR:")};
  // A failed scheme choice is only audited; the record is still built with whatever m holds then,
  // which is 0 unless define_cripto set it.
  if (define_cripto(empresa, campos, &m) != KR_SUCCESS) {
    Audita(kFuncMontaServico3, kFonteZencalvane, kMsgErroDefineCripto, __LINE__);
  }
  // The scheme is reported even when building the record then fails.
  if (modo != nullptr) *modo = m;
  std::size_t n = 0;
  int rc;
  if (m == MODO_CRIPTO_NENHUM) {
    char reg[CFG_TAM_REGISTRO_CHAVE_PDV + 1];
    rc = CfgRegistroChaveTerminal(kRedeChaves, empresa, terminal, reg);
    if (rc == KR_SUCCESS) {
      std::memcpy(registro, reg, CFG_TAM_REGISTRO_CHAVE_PDV);
      n = CFG_TAM_REGISTRO_CHAVE_PDV;
    }
    Apaga(reg, sizeof reg);
  } else {
    char chave[TAM_CHAVE_3DES_HEX + 1];
    rc = chave_pdv_3des(empresa, m, chave, tag);
    // Scheme 1 takes the DES layout, 2 + 16 + 2 = 20 characters; any other scheme that succeeds
    // takes the 3DES layout, 18 + 2 + 32 = 52.
    if (rc == KR_SUCCESS && m == MODO_CRIPTO_DES) {
      std::memcpy(registro, kTipoChaveDes, 2);
      std::memcpy(registro + 2, chave, TAM_CHAVE_DES_HEX);
      std::memcpy(registro + 2 + TAM_CHAVE_DES_HEX, kFimChaveDes, 2);
      n = TAM_REGISTRO_CHAVE_DES;
    } else if (rc == KR_SUCCESS) {
      std::memset(registro, '0', kZerosChave3des);
      std::memcpy(registro + kZerosChave3des, kTipoChave3des, 2);
      std::memcpy(registro + kZerosChave3des + 2, chave, TAM_CHAVE_3DES_HEX);
      n = TAM_REGISTRO_CHAVE_MAX;
    }
    Apaga(chave, sizeof chave);
  }
  static_assert(kZerosChave3des + 2 + TAM_CHAVE_3DES_HEX == TAM_REGISTRO_CHAVE_MAX);
  static_assert(2 + TAM_CHAVE_DES_HEX + 2 == TAM_REGISTRO_CHAVE_DES);
  // On failure the record and the tag are emptied again, since chave_pdv_3des may already have
  // written a tag; only KR_ERANGE selects the index text.
  if (rc != KR_SUCCESS) {
    Audita(kFuncMontaServico3, kFonteZencalvane, kMsgErroChavesInternas, __LINE__);
    Copia(erro, rc == KR_ERANGE ? std::string_view(kTextoIndiceInvalido) : std::string_view(kTextoErroBlb));
    Apaga(registro, sizeof registro);
    tag[0] = '\0';
    return 0;
  }
  // registro has TAM_REGISTRO_CHAVE_MAX + 1 places, so index n is in range for both 20 and 52.
  registro[n] = '\0';
  return n;
}

// ---- PIN block formed by the module
// ------------------------------------------------------------------------

namespace {

// The value of a character of the three fields: hexadecimal digits as such, anything else by its low four
// bits ('*' is 0x2A: the digit A).
uint8_t Nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(static_cast<unsigned char>(c) & 0x0F);
}

constexpr std::size_t kTamBloco = 16;
constexpr std::size_t kTamCartaoBloco = 12;
constexpr std::size_t kTamCartaoMax = 19;
// Two places of the field hold the PIN length, which leaves 14 for the digits.
constexpr std::size_t kTamSenhaMax = kTamBloco - 2;

}  // namespace

int forma_bloco_senha(std::string_view senha, std::string_view cartao, std::string_view nsu,
                      char (&out)[17]) {
  Apaga(out, sizeof out);
  // The empty PIN is checked before the digit test, so it gives KR_ENODATA, not KR_EINVAL.
  if (senha.empty()) return KR_ENODATA;
  if (senha.size() > kTamSenhaMax || !Digitos(senha)) return KR_EINVAL;
  if (cartao.size() > kTamCartaoMax) return KR_EINVAL;
  if (nsu.size() != 6 || !Digitos(nsu)) return KR_EINVAL;

  char campo_senha[kTamBloco];
  std::memset(campo_senha, 'F', sizeof campo_senha);
  // The PIN length as two digits: "1234" gives the field "041234FFFFFFFFFF".
  campo_senha[0] = static_cast<char>('0' + senha.size() / 10);
  campo_senha[1] = static_cast<char>('0' + senha.size() % 10);
  std::memcpy(campo_senha + 2, senha.data(), senha.size());

  char campo_cartao[kTamBloco];
  std::memset(campo_cartao, '0', sizeof campo_cartao);
  // For a 16-character number the start is 16 - 1 - 12 = 3, so characters 3 to 14 are taken and
  // the last one is left out; a 13-character number starts at 0.
  const std::string_view doze = cartao.size() <= kTamCartaoBloco
                                    ? cartao
                                    : cartao.substr(cartao.size() - 1 - kTamCartaoBloco, kTamCartaoBloco);
  if (!doze.empty()) std::memcpy(campo_cartao, doze.data(), doze.size());

  char campo_nsu[kTamBloco];
  // NSU "123456" gives "3456" + "123456" + "123456" = "3456123456123456", which fills all 16
  // places.
  std::memcpy(campo_nsu, nsu.data() + 2, 4);
  std::memcpy(campo_nsu + 4, nsu.data(), 6);
  std::memcpy(campo_nsu + 10, nsu.data(), 6);

  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < kTamBloco; ++i) {
    // Each place is the exclusive or of three nibbles: PIN '0', card '5' and NSU '3' give 0 ^ 5 ^
    // 3 = 6, written as '6'.
    out[i] = kHex[Nibble(campo_senha[i]) ^ Nibble(campo_cartao[i]) ^ Nibble(campo_nsu[i])];
  }
  out[kTamBloco] = '\0';
  Apaga(campo_senha, sizeof campo_senha);
  Apaga(campo_cartao, sizeof campo_cartao);
  return KR_SUCCESS;
}
