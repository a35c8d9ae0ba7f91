/*
 * Builds a company's EMV parameter files and checks the chip data of PDV requests. GeraArquivosEmv
 * reads every AID record and then every CA key record from the source table, converts each into a
 * deferred-write staging ini and folds each converted text into a 32-byte XOR-of-MD5 content hash.
 * When tab_0069.emv and geral.emv already carry that hash the staging file is dropped; otherwise
 * it gets a version stamp, is written out, geral.emv is updated key by key, and the staging file
 * is renamed over tab_0069.emv. On the chip side, LeCampoDpchip frames the "DPCHIP:" sub-fields,
 * ConsisteCampoChip turns them into the transaction's outcome, and two builders format parameter
 * blocks from the TAG record lists that BuscaTagAid finds.
 */
#include "emv.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "campos_pdv.h"
#include "config_calvane.h"
#include "erro_consist.h"
#include "kr_crypto.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "tlv_hexa.h"

namespace {

constexpr char kSecaoGeral[] = "Geral";
constexpr char kSecaoDados[] = "DadosDoEstabelecimento";
constexpr char kSecaoAid[] = "Aid";
constexpr char kSecaoCaKey[] = "CaKey";
constexpr char kSecaoHash[] = "Hash";
constexpr char kChaveHashRede[] = "0069";  // network 69 as "%04d"
constexpr char kChaveNumAid[] = "NumeroAid";
constexpr char kChaveNumCaKey[] = "NumeroCaKey";
constexpr char kChaveVersao[] = "VersaoTabela";

constexpr char kCampoDpchip[] = "DPCHIP:";
constexpr char kMsgModoEntrada[] = "Modo entrada inval.";
constexpr char kMsgDpchipIncompleto[] = "MSGT_DPCHIP_INCOMPLETO";
constexpr char kPosEntryChip[] = "040";
constexpr char kTagAid[] = "9F06";

// Service codes starting with '2' ask for the chip only after this day.
constexpr char kDataChipObrigatorio[] = "20180409";

constexpr std::size_t kTamConvertido = 1025;
constexpr std::size_t kTamCopiaHashAid = 340;
constexpr std::size_t kTamHashHex = 64;

// ---- Conversion and content hash --------------------------------------------------------------------------

void Preenche(char* r, std::size_t ini, std::size_t fim, char c) {
  // Both ends are inclusive: (100, 107) writes 8 characters.
  for (std::size_t i = ini; i <= fim; ++i)
    r[i] = c;
}

void Coloca(char* r, std::size_t pos, const char* texto) {
  // Copies without the terminator, so the text overwrites characters in place and never cuts the
  // record short.
  std::memcpy(r + pos, texto, std::strlen(texto));
}

// The host's AID record with the positions the point of sale expects replaced. Positions beyond a short
// record are set in the zeroed buffer but lie past its first NUL, so the text stays the record's length.
void ConverteAid(const char* origem, int seq, char (&r)[kTamConvertido]) {
  std::memset(r, 0, sizeof r);
  // strnlen caps the copy at TAM_REG_AID, so a record without a NUL within that length still
  // copies a bounded amount.
  std::memcpy(r, origem, strnlen(origem, TAM_REG_AID));
  char num[4];
  // seq runs from 1 to 99 here, so "%02d" always gives two digits: 7 becomes "07", written at
  // positions 6 and 7.
  std::snprintf(num, sizeof num, "%02d", seq);
  Coloca(r, 0, "284");
  r[3] = '1';
  Coloca(r, 6, num);
  Coloca(r, 60, "03");
  Preenche(r, 100, 107, '0');
  Preenche(r, 156, 163, '0');
  r[164] = 'R';
  Preenche(r, 165, 195, '0');
}

void ConverteCaKey(const char* origem, int seq, char (&r)[kTamConvertido]) {
  std::memset(r, 0, sizeof r);
  std::memcpy(r, origem, strnlen(origem, TAM_REG_CAKEY));
  char num[4];
  std::snprintf(num, sizeof num, "%02d", seq);
  Coloca(r, 0, "611");
  r[3] = '2';
  Coloca(r, 6, num);
  Coloca(r, 20, "00");
}

// XOR makes the accumulated digest independent of the order in which records arrive; when the
// digest fails, destino is left unchanged.
void XorMd5(uint8_t* destino, const char* texto, std::size_t n) {
  uint8_t d[KR_MD5_SIZE];
  if (KR_Md5(texto, n, d) != KR_SUCCESS) return;
  for (std::size_t i = 0; i < KR_MD5_SIZE; ++i)
    destino[i] ^= d[i];
}

void AcumulaConteudo(uint8_t (&ctx)[32], const char* registro, bool aid) {
  const std::size_t n = std::strlen(registro);
  XorMd5(ctx, registro, n);
  // ConverteAid always writes "03" at positions 60 and 61, so every AID record of at least 62
  // characters also feeds the second half; CA key records only feed the first.
  if (!aid || n < 62 || registro[60] != '0' || registro[61] != '3') return;
  // The second half ignores the sequence number and the fields the host may change without the point
  // of sale having to reload.
  char copia[kTamCopiaHashAid + 1] = {};
  // The second half hashes at most the first 340 characters, so changes beyond that position alter
  // only the first half.
  const std::size_t m = n < kTamCopiaHashAid ? n : kTamCopiaHashAid;
  std::memcpy(copia, registro, m);
  // Inclusive ranges: 6 to 7 is where ConverteAid puts the sequence number.
  const struct { std::size_t ini, fim; } zeradas[] = {{6, 7}, {62, 125}, {156, 163}};
  for (const auto& z : zeradas) {
    for (std::size_t i = z.ini; i <= z.fim && i < m; ++i)
      copia[i] = '0';
  }
  XorMd5(ctx + 16, copia, m);
}

// ---- Files ------------------------------------------------------------------------------------------------

struct CaminhosEmv {
  char dir_emv[TAM_CAMINHO_CALVANE];
  char dir_tabela[TAM_CAMINHO_CALVANE];
  char origem[TAM_CAMINHO_CALVANE];
  char tmp[TAM_CAMINHO_CALVANE];
  char emv[TAM_CAMINHO_CALVANE];
  char geral[TAM_CAMINHO_CALVANE];
};

// Fills the paths in table order and stops at the first failure, returning its code and leaving
// the later paths unset; da_staging selects which source table file is read.
[[nodiscard]] int MontaCaminhos(const char* empresa, bool da_staging, CaminhosEmv& c) {
  const struct {
    const char* modelo;
    char* out;
  } itens[] = {{kModeloDirEmv, c.dir_emv},
               {kModeloDirTabela, c.dir_tabela},
               {da_staging ? kModeloTabelaTmp : kModeloTabelaIni, c.origem},
               {kModeloTabEmvTmp, c.tmp},
               {kModeloTabEmv, c.emv},
               {kModeloGeralEmv, c.geral}};
  for (const auto& i : itens) {
    const int rc = CaminhoEmpresa(i.modelo, empresa, i.out, TAM_CAMINHO_CALVANE);
    if (rc != KR_SUCCESS) return rc;
  }
  return KR_SUCCESS;
}

// "tab_0069.tmp" is written in deferred mode and written out once: a few hundred records would otherwise
// rewrite and sync the file once each.
class StagingEmv {
 public:
  // Only the pointer is kept: the caller's path buffer must outlive the object, as c.tmp does in
  // GeraArquivosEmv.
  explicit StagingEmv(const char* caminho) : caminho_(caminho) {}
  ~StagingEmv() {
    // A generation that stops half-way leaves what it wrote in the staging file; edits that cannot be
    // written are dropped, never left pending for the next generation.
    if (!concluido_ && KR_InifileCacheFlush_internal(caminho_, KR_INIFILE_FLUSH_WRITE) != KR_SUCCESS) {
      (void)KR_InifileCacheFlush_internal(caminho_, KR_INIFILE_FLUSH_DROP);
    }
  }
  StagingEmv(const StagingEmv&) = delete;
  StagingEmv& operator=(const StagingEmv&) = delete;

  // Cached edits for the path are dropped and any old file is deleted, so a generation never
  // builds on a previous run's records.
  [[nodiscard]] int Abre() {
    (void)KR_InifileCacheFlush_internal(caminho_, KR_INIFILE_FLUSH_DROP);
    if (KR_PathExists(caminho_) == KR_SUCCESS) {
      const int rc = KR_PathDelete(caminho_);
      if (rc != KR_SUCCESS) return rc;
    }
    return KR_InifileCacheConfigure(caminho_, KR_INIFILE_CFG_WRITEMODE, KR_INIFILE_WRITE_DEFERRED);
  }
  [[nodiscard]] bool Grava(const char* secao, const char* chave, const char* valor) {
    // KR_InifileWriteString reports success with a nonzero result.
    return KR_InifileWriteString(secao, chave, valor, caminho_) != 0;
  }
  [[nodiscard]] bool GravaInt(const char* chave, long valor) {
    char txt[24];
    std::snprintf(txt, sizeof txt, "%ld", valor);
    return Grava(kSecaoGeral, chave, txt);
  }
  // Only a successful write marks the work as done; after a failed write the destructor tries once
  // more and then drops the edits.
  [[nodiscard]] int Escreve() {
    const int rc = KR_InifileCacheFlush_internal(caminho_, KR_INIFILE_FLUSH_WRITE);
    if (rc == KR_SUCCESS) concluido_ = true;
    return rc;
  }
  // Gone with nothing written (the files were already up to date).
  void Descarta() {
    (void)KR_InifileCacheFlush_internal(caminho_, KR_INIFILE_FLUSH_DROP);
    if (KR_PathExists(caminho_) == KR_SUCCESS) (void)KR_PathDelete(caminho_);
    // Marked done, so the destructor does not write the file it has just deleted.
    concluido_ = true;
  }

 private:
  const char* caminho_;
  bool concluido_ = false;
};

// A missing or non-positive count reads as 0, which the caller treats as "no records". Values
// above 98 are clamped to MAX_REG_EMV, so 150 becomes 99, while 98 stays 98.
long LeContagem(const char* origem, const char* chave) {
  const int64_t n = KR_InifileGetInt(kSecaoGeral, chave, 0, origem);
  if (n <= 0) return 0;
  return n > static_cast<int64_t>(MAX_REG_EMV) - 1 ? static_cast<long>(MAX_REG_EMV) : static_cast<long>(n);
}

// Converts and writes one kind of record; EMV_OK or the kind's error code.
int GeraRegistros(const char* origem, StagingEmv& staging, bool aid, long n, uint8_t (&ctx)[32]) {
  // Source keys are "Aid_001" or "CaKey_001" through "_099".
  const char* modelo = aid ? "Aid_%03ld" : "CaKey_%03ld";
  const std::size_t tam = aid ? TAM_REG_AID : TAM_REG_CAKEY;
  for (long i = 1; i <= n; ++i) {
    char chave[16];
    std::snprintf(chave, sizeof chave, modelo, i);
    char lido[TAM_REG_CAKEY + 1];
    KR_InifileGetString(kSecaoDados, chave, "", lido, tam + 1, origem);
    // An empty record stops the generation with the error for its kind. The records already staged
    // stay in the staging file, but tab_0069.emv is not touched.
    if (lido[0] == 0) return aid ? EMV_SEM_AID : EMV_CAKEY_VAZIA;
    char conv[kTamConvertido];
    if (aid) {
      ConverteAid(lido, static_cast<int>(i), conv);
    } else {
      ConverteCaKey(lido, static_cast<int>(i), conv);
    }
    char num[24];
    // Staged keys are "01" through "99".
    std::snprintf(num, sizeof num, "%02ld", i);
    if (!staging.Grava(aid ? kSecaoAid : kSecaoCaKey, num, conv)) return EMV_ERRO_ESCRITA;
    // The hash covers the converted text, so a change in the conversion changes the hash just as a
    // change in the source does.
    AcumulaConteudo(ctx, conv, aid);
  }
  return EMV_OK;
}

// DDMMYYYY and a two-digit sequence that goes on from the stamp of geral.emv when it is today's.
void CarimboVersao(const char* geral, char (&out)[11]) {
  KR_TimeParts agora{};
  (void)KR_TimeLocal(&agora);
  char hoje[16];
  // The modulo operations keep each field within its width, so hoje is always exactly 8 characters
  // for the 8-character comparison below.
  std::snprintf(hoje, sizeof hoje, "%02d%02d%04d", agora.day % 100, agora.month % 100, agora.year % 10000);
  char anterior[11];
  KR_InifileGetString(kSecaoGeral, kChaveVersao, "", anterior, sizeof anterior, geral);
  unsigned seq = 1;
  // A stamp is continued only when it is 10 characters long and carries today's date. A previous
  // sequence of 07 gives 08, 99 wraps to 00, and non-digit characters give 01. A stamp from
  // another day starts again at 01.
  if (std::strlen(anterior) == 10 && std::memcmp(anterior, hoje, 8) == 0) {
    const bool digitos = anterior[8] >= '0' && anterior[8] <= '9' && anterior[9] >= '0' && anterior[9] <= '9';
    const unsigned ultimo =
        digitos ? static_cast<unsigned>((anterior[8] - '0') * 10 + (anterior[9] - '0')) : 0;
    seq = (ultimo + 1) % 100;
  }
  std::snprintf(out, sizeof out, "%.8s%02u", hoje, seq);
}

// ---- Chip data --------------------------------------------------------------------------------------------

// A tag list is a run of tag numbers in hex: a tag can only start on a byte boundary.
bool ListaContem(std::string_view lista, std::string_view tag) {
  // Steps two characters at a time. In "9F029F06", 9F06 is found at offset 4; the text "9F06" at
  // an odd offset would not match.
  for (std::size_t i = 0; i + tag.size() <= lista.size(); i += 2) {
    if (igual_hexa(lista.substr(i, tag.size()), tag)) return true;
  }
  return false;
}

void FiltroAid(const ControleTabelas& tabelas, EstadoTrn& trn, ResultadoCampoChip& res) {
  // strnlen keeps the view inside the buffer even when it holds no NUL.
  const std::string_view dados(trn.dados_chip, strnlen(trn.dados_chip, sizeof trn.dados_chip));
  ElementoTlv e;
  if (!busca_tlv(dados, kTagAid, e)) return;
  // n counts hex characters, not bytes.
  const std::size_t n = e.fim - e.ini_valor;
  // A longer value is no AID (cut, it would name another application), nor one that is not hex digits:
  // the element walk checks only the tag and length bytes.
  if (n == 0 || n > TAM_AID_CARTAO) return;
  for (std::size_t i = e.ini_valor; i < e.fim; ++i) {
    if (valor_hexa(dados[i]) < 0) return;
  }
  // res.aid holds TAM_AID_CARTAO + 1 characters, and the check above keeps n at most 32, so the
  // copy and its terminator always fit.
  std::memcpy(res.aid, dados.data() + e.ini_valor, n);
  res.aid[n] = 0;
  const char* tag = BuscaTagAid(tabelas, res.aid);
  // With no TAG record for the AID, or when its first list already names 9F06, the chip data is
  // left as it is.
  if (tag == nullptr || ListaContem(ListaTag(tag, 0, nullptr), kTagAid)) return;
  // The tail after the element, including its NUL (the + 1), moves to the element's start. An
  // element spanning 10 to 30 in 50 characters of data moves 21 bytes, which leaves 30 characters.
  std::memmove(trn.dados_chip + e.ini, trn.dados_chip + e.fim, dados.size() - e.fim + 1);
}

// atoi of at most the first three characters: the number the sub-field's leading digits read.
int NumeroInicial(const char* s) {
  // Stops at the first non-digit: "003x" gives 3, "30" gives 30, and "abc" gives 0.
  int v = 0;
  for (int i = 0; i < 3 && s[i] >= '0' && s[i] <= '9'; ++i)
    v = v * 10 + (s[i] - '0');
  return v;
}

void DefineMensagem(ResultadoCampoChip& res, const char* msg) {
  // snprintf cuts at TAM_MSG_CHIP; "MSGT_DPCHIP_INCOMPLETO" is exactly 22 characters, so it fits
  // whole.
  std::snprintf(res.mensagem, sizeof res.mensagem, "%s", msg);
}

}  // namespace

// ---- EMV files --------------------------------------------------------------------------------------------

int GeraArquivosEmv(const char* empresa, bool da_staging) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  CaminhosEmv c;
  if (MontaCaminhos(empresa, da_staging, c) != KR_SUCCESS) return EMV_ERRO_ESCRITA;
  // Both folders must exist before the staging file can be opened in one of them.
  if (KR_PathCreateDirectory(c.dir_emv) != KR_SUCCESS || KR_PathCreateDirectory(c.dir_tabela) != KR_SUCCESS) {
    return EMV_ERRO_ESCRITA;
  }
  // From here on, the staging object's destructor handles every early return.
  StagingEmv staging(c.tmp);
  if (staging.Abre() != KR_SUCCESS) return EMV_ERRO_ESCRITA;

  // Bytes 0 to 15 hold the XOR of all records' digests; bytes 16 to 31 hold the AID-only second
  // half.
  uint8_t ctx[32] = {};
  const long n_aid = LeContagem(c.origem, kChaveNumAid);
  if (n_aid == 0) return EMV_SEM_AID;
  int rc = GeraRegistros(c.origem, staging, true, n_aid, ctx);
  if (rc != EMV_OK) return rc;
  if (!staging.GravaInt(kChaveNumAid, n_aid)) return EMV_ERRO_ESCRITA;

  const long n_cakey = LeContagem(c.origem, kChaveNumCaKey);
  if (n_cakey == 0) return EMV_SEM_CAKEY;
  // The count is written as 0 before the CA key loop, so a staging file left by a failure in that
  // loop never claims keys it lacks.
  if (!staging.GravaInt(kChaveNumCaKey, 0)) return EMV_ERRO_ESCRITA;
  rc = GeraRegistros(c.origem, staging, false, n_cakey, ctx);
  if (rc != EMV_OK) return rc;
  if (!staging.GravaInt(kChaveNumCaKey, n_cakey)) return EMV_ERRO_ESCRITA;

  char hash[kTamHashHex + 1];
  // Gives 64 upper-case hex digits, the format of the stored hashes compared below.
  if (KR_HexEncode(ctx, sizeof ctx, hash, sizeof hash, true) != KR_SUCCESS) return EMV_ERRO_ESCRITA;
  char hash_emv[kTamHashHex + 1], hash_geral[kTamHashHex + 1];
  KR_InifileGetString(kSecaoHash, kChaveHashRede, "", hash_emv, sizeof hash_emv, c.emv);
  KR_InifileGetString(kSecaoHash, kChaveHashRede, "", hash_geral, sizeof hash_geral, c.geral);
  // A missing tab_0069.emv reads an empty hash and never matches, so the generation always goes on
  // to publish in that case.
  if (std::strcmp(hash_emv, hash) == 0 && std::strcmp(hash_geral, hash) == 0) {
    staging.Descarta();
    return EMV_OK;
  }

  char versao[11];
  // The stamp reads the previous stamp from geral.emv, so the sequence continues from whatever was
  // last published.
  CarimboVersao(c.geral, versao);
  if (!staging.Grava(kSecaoGeral, kChaveVersao, versao) || !staging.Grava(kSecaoHash, kChaveHashRede, hash) ||
      staging.Escreve() != KR_SUCCESS) {
    return EMV_ERRO_ESCRITA;
  }
  // geral.emv first: when it cannot be written both files stay as they were. Once it holds the new hash,
  // a failed rename leaves it ahead of tab_0069.emv, and the next generation redoes both.
  if (KR_InifileWriteString(kSecaoGeral, kChaveVersao, versao, c.geral) == 0 ||
      KR_InifileWriteString(kSecaoHash, kChaveHashRede, hash, c.geral) == 0) {
    return EMV_ERRO_PUBLICA;
  }
  // The staging file is complete and synced: renaming it over tab_0069.emv is the delete-copy-delete of
  // old in one step that never leaves the point of sale without a file.
  if (KR_PathRename(c.tmp, c.emv, KR_RENAME_REPLACE) != KR_SUCCESS) return EMV_ERRO_PUBLICA;
  (void)KR_PathSyncDirectory(c.dir_emv);
  return EMV_OK;
}

int VerificaArquivoEmv(const char* empresa, bool* criado) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  // Cleared first, so every early return reports that nothing was created.
  if (criado != nullptr) *criado = false;
  char emv[TAM_CAMINHO_CALVANE];
  if (CaminhoEmpresa(kModeloTabEmv, empresa, emv, sizeof emv) != KR_SUCCESS) return EMV_ERRO_ESCRITA;
  // An existing file is accepted without checking its contents.
  if (KR_PathExists(emv) == KR_SUCCESS) return EMV_OK;
  const int rc = GeraArquivosEmv(empresa, false);
  // Reports true only when the generation succeeded and the file now exists.
  if (criado != nullptr) *criado = rc == EMV_OK && KR_PathExists(emv) == KR_SUCCESS;
  return rc;
}

// ---- "DPCHIP:" --------------------------------------------------------------------------------------------

int LeCampoDpchip(const uint8_t* corpo, std::size_t tam, DadosDpchip& out) {
  // Clearing first leaves presenca and every buffer empty for sub-fields that are not found.
  out = DadosDpchip{};
  const std::optional<std::string_view> campo = BuscaCampoServico(corpo, tam, kCampoDpchip);
  if (!campo) return -1;
  const std::string_view s = *campo;
  const struct {
    char id[3];
    uint8_t flag;
    char* buf;
    std::size_t cap;
  } subcampos[] = {
      {"01", DPCHIP_01, out.dados_chip, sizeof out.dados_chip},
      {"02", DPCHIP_02, out.dados_chip, sizeof out.dados_chip},
      {"03", DPCHIP_03, out.sub03, sizeof out.sub03},
      {"04", DPCHIP_04, out.sub04, sizeof out.sub04},
      {"05", DPCHIP_05, out.sub05, sizeof out.sub05},
      {"06", DPCHIP_06, out.sub06, sizeof out.sub06},
      {"07", DPCHIP_07, out.sub07, sizeof out.sub07},
  };
  int presentes = 0;
  for (const auto& sub : subcampos) {
    // 01 comes first in the table, so its flag is set before 02 is searched; 02 would write into
    // the same buffer.
    if (sub.flag == DPCHIP_02 && (out.presenca & DPCHIP_01) != 0) continue;
    std::size_t i = 0;
    // Each sub-field restarts the walk from the field's start. Every header is 5 characters: a
    // 2-character identifier and a 3-digit length.
    while (i + 5 <= s.size()) {
      std::size_t len = 0;
      bool digitos = true;
      for (std::size_t k = 2; k < 5; ++k) {
        const char d = s[i + k];
        digitos = digitos && d >= '0' && d <= '9';
        len = len * 10 + static_cast<std::size_t>(d - '0');
      }
      // Bounding len by what remains keeps the copy inside s. In "01005ABCDE;03001X", 01 has the
      // value ABCDE; the walk then moves to 10, skips the ';' and reads 03 with the value X.
      if (!digitos || len > s.size() - i - 5) break;
      if (s[i] == sub.id[0] && s[i + 1] == sub.id[1]) {
        // Longer values are cut to the buffer: sub04 keeps at most 5 characters.
        const std::size_t n = len < sub.cap - 1 ? len : sub.cap - 1;
        std::memcpy(sub.buf, s.data() + i + 5, n);
        sub.buf[n] = 0;
        out.presenca |= sub.flag;
        ++presentes;
        // The first occurrence of an identifier wins.
        break;
      }
      i += 5 + len;
      if (i < s.size() && s[i] == ';') ++i;
    }
  }
  return presentes;
}

int ConsisteCampoChip(const uint8_t* corpo, std::size_t tam, const ControleTabelas& tabelas, EstadoTrn& trn,
                      DadosDpchip& dp, ResultadoCampoChip& res) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  res = ResultadoCampoChip{};
  // Covers both a missing field (-1) and a field with no sub-field (0): the result is 1 with
  // res.chip left false.
  if (LeCampoDpchip(corpo, tam, dp) <= 0) return 1;
  res.chip = true;
  if ((dp.presenca & (DPCHIP_01 | DPCHIP_02)) != 0) {
    static_assert(sizeof trn.dados_chip == sizeof dp.dados_chip);
    // The whole buffer is copied, zero padding included, so no earlier chip data survives.
    std::memcpy(trn.dados_chip, dp.dados_chip, sizeof trn.dados_chip);
  }
  if ((dp.presenca & (DPCHIP_01 | DPCHIP_03 | DPCHIP_04)) != 0) {
    // The filter runs before the mode check, so res.aid is filled even when the result is 0.
    if ((dp.presenca & DPCHIP_01) != 0) FiltroAid(tabelas, trn, res);
    // 04 alone, or 01 without 03 reading 3, falls through to the refusal.
    if ((dp.presenca & DPCHIP_03) != 0 && NumeroInicial(dp.sub03) == 3) {
      (void)define_texto(trn.pos_entry_chip, kPosEntryChip);
      return 1;
    }
    DefineMensagem(res, kMsgModoEntrada);
    return 0;
  }
  if ((dp.presenca & DPCHIP_05) != 0) return 1;
  // Reached when only 02, 06 or 07 were found.
  DefineMensagem(res, kMsgDpchipIncompleto);
  return 0;
}

bool exige_chip(const char* trilha2) {
  if (trilha2 == nullptr) return false;
  const char* igual = std::strchr(trilha2, '=');
  // At least six characters from the '=' guarantee that igual[5], the first character of the
  // service code, exists.
  if (igual == nullptr || strnlen(igual, 6) < 6) return false;
  const char servico = igual[5];
  if (servico == '6') return true;
  if (servico != '2') return false;
  char hoje[16];
  // Without a date the later rule is the one that holds today.
  if (KR_DateFormat(KR_DATEFMT_YYYYMMDD, hoje, sizeof hoje) != KR_SUCCESS) return true;
  // Dates as YYYYMMDD text compare in calendar order; the day itself is not "after", so it returns
  // false.
  return std::strcmp(hoje, kDataChipObrigatorio) > 0;
}

// ---- Blocks for the point of sale -------------------------------------------------------------------------

long MontaBlocoParamAid(uint8_t* out, std::size_t cap, std::size_t pos, const char* extra,
                        std::size_t tam_extra, const char* codigo, const char* aid,
                        const ControleTabelas& tabelas) {
  // A position past the output is the caller's error whether or not anything would be written there.
  if (out == nullptr || pos > cap || codigo == nullptr || strnlen(codigo, 2) < 2 ||
      (extra == nullptr && tam_extra > 0) || tam_extra > 999) {
    return -1;
  }
  std::string_view lista3, lista4;
  if (aid != nullptr && aid[0] != 0) {
    const char* tag = BuscaTagAid(tabelas, aid);
    // The caller keeps pos and writes nothing. With no AID given, the lists stay empty and their
    // length reads "000".
    if (tag == nullptr) return static_cast<long>(pos);
    // The lists are indexed from 0, so indexes 2 and 3 are the record's third and fourth lists.
    lista3 = ListaTag(tag, 2, nullptr);
    lista4 = ListaTag(tag, 3, nullptr);
  }
  std::string texto;
  char num[8];
  texto.append("R11").append("00").append(codigo, 2);
  std::snprintf(num, sizeof num, "%03zu", tam_extra);
  texto.append(num);
  if (tam_extra > 0) texto.append(extra, tam_extra);
  texto.append("000");
  std::snprintf(num, sizeof num, "%03zu", lista3.size() + lista4.size());
  texto.append(num).append(lista3).append(lista4);
  // The 4-byte item header must fit together with the text.
  if (pos > cap || cap - pos < 4 + texto.size()) return -1;
  out[pos] = 0x01;
  out[pos + 1] = 'X';
  // Little-endian: a 300-character text gives 0x2C and then 0x01.
  out[pos + 2] = static_cast<uint8_t>(texto.size() & 0xFF);
  out[pos + 3] = static_cast<uint8_t>(texto.size() >> 8);
  std::memcpy(out + pos + 4, texto.data(), texto.size());
  return static_cast<long>(pos + 4 + texto.size());
}

long MontaBlocoListaTags(char* out, std::size_t cap, const char* dados_cartao, int tipo, const char* aid,
                         const ControleTabelas& tabelas) {
  // Returns 0 before checking out, so a null output is only an error when there is something to
  // write.
  if (aid == nullptr || aid[0] == 0) return 0;
  const char* tag = BuscaTagAid(tabelas, aid);
  if (tag == nullptr) return 0;
  if (out == nullptr) return -1;
  const bool tipo2 = tipo == 2;
  char area[33];
  std::memset(area, '0', 32);
  area[32] = 0;
  if (dados_cartao != nullptr) {
    const std::size_t ini = tipo2 ? 20 : 2;
    const std::size_t n = tipo2 ? 32 : 16;
    // Copies at most n characters starting at ini. For kind 1, card data of 10 characters copies 8
    // and leaves the other 24 as '0'.
    const std::size_t disp = strnlen(dados_cartao, ini + n);
    if (disp > ini) std::memcpy(area, dados_cartao + ini, disp - ini);
  }
  std::string lista1(ListaTag(tag, 0, nullptr));
  if (!ListaContem(lista1, kTagAid)) lista1.append(kTagAid);
  const std::string_view lista2 = ListaTag(tag, 1, nullptr);

  std::string bloco;
  char num[8];
  bloco.append("21").append("000");
  // The header is 3 + 1 + 2 + 32 + 21 = 59 characters.
  bloco.append("001").append(tipo2 ? "1" : "0").append(tipo2 ? "10" : "03").append(area).append(21, '0');
  bloco.append("000");
  std::snprintf(num, sizeof num, "%03zu", lista1.size());
  bloco.append(num).append(lista1);
  std::snprintf(num, sizeof num, "%03zu", lista2.size());
  bloco.append(num).append(lista2);
  // cap must include room for the terminating NUL.
  if (bloco.size() + 1 > cap) return -1;
  std::memcpy(out, bloco.c_str(), bloco.size() + 1);
  return static_cast<long>(bloco.size());
}
