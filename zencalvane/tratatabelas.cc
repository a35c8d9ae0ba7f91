#include "tratatabelas.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "config_calvane.h"
#include "emv.h"
#include "erro_consist.h"
#include "kr_crypto.h"
#include "kr_file.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_time.h"
#include "kr_trace.h"

namespace {

constexpr char kSecaoGeral[] = "Geral";
constexpr char kSecaoDados[] = "DadosDoEstabelecimento";
constexpr char kChaveNumAid[] = "NumeroAid";
constexpr char kChaveNumCaKey[] = "NumeroCaKey";
constexpr char kChaveNumTags[] = "NumeroTags";
constexpr char kChaveData[] = "DataUltimaInicializacao";
constexpr char kChaveHora[] = "HorarioUltimaInicializacao";
constexpr char kChaveVersao[] = "VersaoTabela";
constexpr char kChaveHash[] = "HT";

constexpr char kMsgTamInvalido[] = "Tam tabela invalido";
constexpr char kMsgFalhaRemoverTmp[] = "Falha ao remover arquivo calvane.tmp.";
constexpr char kMsgHashNaoConfere[] = "Hash da Tabela nao confere!";
constexpr char kMsgEmvCriado[] = "O arquivos EMV foi criado com sucesso (tab).";
constexpr char kMsgCargaBloqueada[] = "Carga da empresa %s bloqueada";

// More records than any load could bring: a count above it is a damaged file, and believing it would
// mean thousands of lookups and megabytes for nothing.
constexpr int64_t kMaxRegistros = 9999;
constexpr std::size_t kBlocoLimpeza = 4096;
constexpr std::size_t kTamHashB64 = 64;

void Log(const char* linha, const char* arquivo = __builtin_FILE(), int lin = __builtin_LINE()) {
  KR_TraceWriteMessage(kContextoZencalvane, linha, arquivo, lin);
}

// ---- Control hash ---------------------------------------------------------------------------------------

void IniciaHash(uint8_t (&hash)[32]) {
  std::memset(hash, 0xFF, sizeof hash);
}

void CopiaMinusculo(std::string& out, const char* s) {
  for (std::size_t i = 0; i < 64 && s[i] != 0; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
}

// XORs SHA-256(lower(section)[:64] + lower(key)[:64] + value) into the accumulator.
[[nodiscard]] bool Acumula(uint8_t (&hash)[32], const char* secao, const char* chave, const char* valor) {
  KR_Sha256Ctx ctx;
  std::string nomes;
  CopiaMinusculo(nomes, secao);
  CopiaMinusculo(nomes, chave);
  uint8_t d[KR_SHA256_SIZE];
  if (ctx.Update(nomes.data(), nomes.size()) != KR_SUCCESS ||
      ctx.Update(valor, std::strlen(valor)) != KR_SUCCESS || ctx.Finish(d) != KR_SUCCESS) {
    return false;
  }
  for (std::size_t i = 0; i < sizeof hash; ++i)
    hash[i] ^= d[i];
  return true;
}

// Base64(SHA-256(accumulator)), the "HT" value.
[[nodiscard]] bool TextoHash(const uint8_t (&hash)[32], char (&out)[kTamHashB64 + 1]) {
  uint8_t d[KR_SHA256_SIZE];
  return KR_Sha256(hash, sizeof hash, d) == KR_SUCCESS &&
         KR_Base64Encode(d, sizeof d, out, sizeof out, nullptr) == KR_SUCCESS;
}

// ---- Staging file ---------------------------------------------------------------------------------------

// The staging file is written in deferred mode and written out once per stream and once at the end of
// the load: in write-through mode every record would rewrite and sync the whole file, hundreds of times a
// load. What a failed write-out leaves pending is dropped by the next load start.
[[nodiscard]] int PreparaStaging(const char* empresa, char (&caminho)[TAM_CAMINHO_CALVANE]) {
  char dir[TAM_CAMINHO_CALVANE];
  int rc = CaminhoEmpresa(kModeloTabelaTmp, empresa, caminho, sizeof caminho);
  if (rc == KR_SUCCESS) rc = CaminhoEmpresa(kModeloDirTabela, empresa, dir, sizeof dir);
  if (rc == KR_SUCCESS) rc = KR_PathCreateDirectory(dir);
  if (rc == KR_SUCCESS)
    rc = KR_InifileCacheConfigure(caminho, KR_INIFILE_CFG_WRITEMODE, KR_INIFILE_WRITE_DEFERRED);
  return rc;
}

[[nodiscard]] int GravaStaging(const char* caminho) {
  return KR_InifileCacheFlush_internal(caminho, KR_INIFILE_FLUSH_WRITE | KR_INIFILE_FLUSH_KEEP);
}

[[nodiscard]] bool GravaInt(const char* caminho, const char* chave, int64_t valor) {
  char txt[24];
  std::snprintf(txt, sizeof txt, "%" PRId64, valor);
  return KR_InifileWriteString(kSecaoGeral, chave, txt, caminho) != 0;
}

// ---- Stream -----------------------------------------------------------------------------------------------

// Three ASCII digits, or -1.
int Le3(const char* p) {
  int v = 0;
  for (int i = 0; i < 3; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

void CopiaLimitado(char* dst, std::size_t cap, const char* src, std::size_t n) {
  if (n > cap - 1) n = cap - 1;
  std::memset(dst, 0, cap);
  std::memcpy(dst, src, n);
}

struct TipoRegistro {
  const char* nome;         // "AID", "CAKEY", "TAG" in the log line
  const char* modelo;       // key in the staging file
  std::size_t tam;          // required size, or the maximum for TAG
  bool exato;               // the size must be exactly tam
  std::size_t tam_gravado;  // what is written of it
  int32_t ControleTabelas::*contador;
};

constexpr TipoRegistro kAid{"AID", "AID_%03u", TAM_REG_AID, true, TAM_REG_AID, &ControleTabelas::n_aid};
constexpr TipoRegistro kCaKey{"CAKEY", "CAKEY_%03u",  TAM_REG_CAKEY,
                              true,    TAM_REG_CAKEY, &ControleTabelas::n_cakey};
constexpr TipoRegistro kTag{"TAG", "TAG_%03u",    TAM_MAX_REG_TAG,
                            false, TAM_GRAVA_TAG, &ControleTabelas::n_tags};

int GuardaRegistro(ControleTabelas& ctl, const TipoRegistro& tipo, int id_tab, const char* dados,
                   std::size_t len) {
  const bool tam_ok = tipo.exato ? len == tipo.tam : len >= 1 && len <= tipo.tam;
  if (dados == nullptr || !tam_ok) {
    char linha[KR_TRACE_LINE_SIZE];
    std::snprintf(linha, sizeof linha, "ID_TAB:%s(%d) veio=%zu deveria=%zu --> Tamanho inconsistente.",
                  tipo.nome, id_tab, len, tipo.tam);
    Log(linha);
    return 0;
  }
  char caminho[TAM_CAMINHO_CALVANE];
  if (PreparaStaging(ctl.empresa, caminho) != KR_SUCCESS) return -1;
  char chave[16];
  std::snprintf(chave, sizeof chave, tipo.modelo, static_cast<unsigned>(ctl.*tipo.contador + 1));
  // A NUL inside the data ends the text here as it would on reading it back, so the hash covers what the
  // file holds.
  char valor[TAM_MAX_REG_TAG + 1];
  CopiaLimitado(valor, tipo.tam_gravado + 1, dados, len);
  if (KR_InifileWriteString(kSecaoDados, chave, valor, caminho) == 0) {
    char linha[KR_TRACE_LINE_SIZE];
    std::snprintf(linha, sizeof linha, "ID_TAB:%s(%d) nao gravado em calvane.tmp", tipo.nome, id_tab);
    Log(linha);
    return -1;
  }
  if (!Acumula(ctl.hash, kSecaoDados, chave, valor)) return -1;
  ++(ctl.*tipo.contador);
  return 1;
}

// ---- Loading ----------------------------------------------------------------------------------------------

template <typename Registro>
[[nodiscard]] bool LeRegistros(const char* caminho, const char* chave_num, const char* modelo,
                               std::size_t tam_leitura, char preenche, uint8_t (&hash)[32],
                               std::vector<Registro>& out) {
  const int64_t n = KR_InifileGetInt(kSecaoGeral, chave_num, 0, caminho);
  char txt[24];
  std::snprintf(txt, sizeof txt, "%" PRId64, n);
  if (!Acumula(hash, kSecaoGeral, chave_num, txt)) return false;
  if (n <= 0 || n > kMaxRegistros) return false;
  try {
    out.assign(static_cast<std::size_t>(n), Registro{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int64_t i = 0; i < n; ++i) {
    Registro& r = out[static_cast<std::size_t>(i)];
    std::memset(r.data(), preenche, r.size() - 1);
    r.back() = 0;
    char chave[16];
    std::snprintf(chave, sizeof chave, modelo, static_cast<unsigned>(i + 1));
    KR_InifileGetString(kSecaoDados, chave, "", r.data(), tam_leitura + 1, caminho);
    if (!Acumula(hash, kSecaoDados, chave, r.data())) return false;
  }
  return true;
}

bool HashConfere(const char* caminho, const uint8_t (&hash)[32]) {
  char lido[kTamHashB64 + 1];
  KR_InifileGetString(kSecaoGeral, kChaveHash, "", lido, sizeof lido, caminho);
  uint8_t decodificado[KR_SHA256_SIZE];
  std::size_t n = 0;
  if (KR_Base64Decode(lido, std::strlen(lido), decodificado, sizeof decodificado, &n) != KR_SUCCESS ||
      n != sizeof decodificado) {
    return false;
  }
  uint8_t esperado[KR_SHA256_SIZE];
  if (KR_Sha256(hash, sizeof hash, esperado) != KR_SUCCESS) return false;
  return std::memcmp(esperado, decodificado, sizeof esperado) == 0;
}

int32_t LeData(const char* caminho, const char* chave, const char* formato, uint8_t (&hash)[32], bool* ok) {
  const int64_t v = KR_InifileGetInt(kSecaoGeral, chave, 0, caminho);
  char txt[32];
  std::snprintf(txt, sizeof txt, formato, v);
  if (!Acumula(hash, kSecaoGeral, chave, txt)) *ok = false;
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

}  // namespace

// ---- Control ----------------------------------------------------------------------------------------------

bool TemTabelasCarregadas(const ControleTabelas& ctl) {
  return !ctl.aids.empty();
}

int PreparaControleTabelas(ControleTabelas& ctl, const char* empresa) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  ctl = ControleTabelas{};
  // A longer code is left empty rather than cut: cut, it would name another company's files.
  if (empresa != nullptr && strnlen(empresa, sizeof ctl.empresa) < sizeof ctl.empresa) {
    std::memcpy(ctl.empresa, empresa, std::strlen(empresa) + 1);
  }
  return CarregaTabelaControle(ctl);
}

void PreparaRequisicaoCarga(const ControleTabelas& ctl, EstadoTrn& trn) {
  std::snprintf(trn.versao_tabela, sizeof trn.versao_tabela, "%.3s", ctl.versao_carregada);
  std::snprintf(trn.continuacao_carga, sizeof trn.continuacao_carga, "%.6s", ctl.continuacao);
  std::snprintf(trn.codigo_carga, sizeof trn.codigo_carga, "%.3s", ctl.codigo_carga);
}

int PedeCargaForcada(ControleTabelas& ctl, bool bloqueio, char* msg, std::size_t cap) {
  if (msg != nullptr && cap > 0) msg[0] = 0;
  if (bloqueio && TemTabelasCarregadas(ctl)) {
    ctl.estado_carga = CARGA_PARADA;
    if (msg != nullptr && cap > 0) std::snprintf(msg, cap, kMsgCargaBloqueada, ctl.empresa);
    return 0;
  }
  ctl.estado_carga = CARGA_INICIAR;
  std::memcpy(ctl.codigo_carga, kCodigoCargaTabela, sizeof ctl.codigo_carga);
  std::memcpy(ctl.versao_carregada, kVersaoNenhuma, sizeof ctl.versao_carregada);
  return 1;
}

void InicioCarga(ControleTabelas& ctl) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  ctl.n_aid = ctl.n_cakey = ctl.n_tags = 0;
  std::memset(ctl.continuacao, 0, sizeof ctl.continuacao);
  IniciaHash(ctl.hash);
  (void)LimpaArquivoTmpCarga(ctl.empresa);
}

int LimpaArquivoTmpCarga(const char* empresa) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  char caminho[TAM_CAMINHO_CALVANE];
  int rc = CaminhoEmpresa(kModeloTabelaTmp, empresa, caminho, sizeof caminho);
  if (rc != KR_SUCCESS) return rc;
  // Edits a failed write-out left pending must not come back into the next load.
  (void)KR_InifileCacheFlush_internal(caminho, KR_INIFILE_FLUSH_DROP);
  rc = KR_PathExists(caminho);
  if (rc == KR_ENOENT) return KR_SUCCESS;

  // The staging file is wiped before it goes: it held the tables of a load, and deleting alone would
  // leave them in free blocks of the disk.
  int falha = KR_SUCCESS;
  KR_FilePtr f;
  if (KR_FileOpen(f, caminho, KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, nullptr) == KR_SUCCESS) {
    int64_t tam = 0;
    falha = KR_FileSeek(f.get(), 0, 2, &tam);
    static const char zeros[kBlocoLimpeza] = {};
    for (int64_t pos = 0; falha == KR_SUCCESS && pos < tam; pos += static_cast<int64_t>(kBlocoLimpeza)) {
      falha = KR_FileWrite(f.get(), pos, zeros, sizeof zeros, nullptr);
    }
    if (falha == KR_SUCCESS) falha = KR_FileFlush(f.get());
    if (falha == KR_SUCCESS) falha = KR_FileSetSize(f.get(), 0);
    const int rc_close = KR_FileClose(f);
    if (falha == KR_SUCCESS) falha = rc_close;
  }
  rc = KR_PathDelete(caminho);
  if (falha == KR_SUCCESS) falha = rc;
  if (falha != KR_SUCCESS) Log(kMsgFalhaRemoverTmp);
  return falha;
}

int MontaTabelaAID(ControleTabelas& ctl, int id_tab, const char* dados, std::size_t len) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  return GuardaRegistro(ctl, kAid, id_tab, dados, len);
}

int MontaTabelaCaKey(ControleTabelas& ctl, int id_tab, const char* dados, std::size_t len) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  return GuardaRegistro(ctl, kCaKey, id_tab, dados, len);
}

int MontaTabelaTags(ControleTabelas& ctl, int id_tab, const char* dados, std::size_t len) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  return GuardaRegistro(ctl, kTag, id_tab, dados, len);
}

int MontaTabelaCarga(ControleTabelas& ctl, const char* stream, std::size_t len) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  if (stream == nullptr || len < 5) {
    Log(kMsgTamInvalido);
    return 0;
  }
  char caminho[TAM_CAMINHO_CALVANE];
  if (PreparaStaging(ctl.empresa, caminho) != KR_SUCCESS) return 0;

  int aceito = 1;
  int ult_valida = -1;
  const char* p = stream;
  std::size_t resto = len;
  for (;;) {
    // A header cut by the end of the stream, or one that is not digits, is as broken as a bad length.
    const int id = resto >= 6 ? Le3(p) : -1;
    const int tam = resto >= 6 ? Le3(p + 3) : -1;
    const long atual = static_cast<long>(resto) - 6;
    if (id < 0 || tam <= 0 || tam > atual) {
      char linha[KR_TRACE_LINE_SIZE];
      std::snprintf(linha, sizeof linha, "%s [ID_TAB:%d, TAM_TAB:%d, TAM_ATUAL:%ld, (UltTabValida:%d)]",
                    kMsgTamInvalido, id, tam, atual, ult_valida);
      Log(linha);
      aceito = 0;
      break;
    }
    p += 6;
    resto -= 6;
    const auto n = static_cast<std::size_t>(tam);
    int r = 1;
    switch (id) {
      case ID_TAB_VERSAO:
        CopiaLimitado(ctl.versao_recebida, sizeof ctl.versao_recebida, p, n);
        break;
      case ID_TAB_CONTINUACAO:
        CopiaLimitado(ctl.continuacao, sizeof ctl.continuacao, p, n);
        break;
      case ID_TAB_AID:
        r = MontaTabelaAID(ctl, id, p, n);
        break;
      case ID_TAB_TAG:
        r = MontaTabelaTags(ctl, id, p, n);
        break;
      case ID_TAB_CAKEY:
        r = MontaTabelaCaKey(ctl, id, p, n);
        break;
      default: {
        char linha[KR_TRACE_LINE_SIZE];
        std::snprintf(linha, sizeof linha, "Ident tabela invalido [ID_TAB:%d, (UltTabValida:%d)]", id,
                      ult_valida);
        Log(linha);
        break;
      }
    }
    if (r < 0) {
      aceito = 0;
      break;
    }
    ult_valida = id;
    resto -= n;
    p += n;
    if (resto < 1) break;
  }
  if (GravaStaging(caminho) != KR_SUCCESS) {
    Log("Falha ao gravar arquivo calvane.tmp.");
    aceito = 0;
  }
  return aceito;
}

int FinalizaCarga(ControleTabelas& ctl) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  char caminho[TAM_CAMINHO_CALVANE];
  if (PreparaStaging(ctl.empresa, caminho) != KR_SUCCESS) return 0;

  KR_TimeParts agora;
  if (KR_TimeLocal(&agora) != KR_SUCCESS) return 0;
  const int32_t data = agora.year * 10000 + agora.month * 100 + agora.day;
  const int32_t hora = agora.hour * 10000 + agora.minute * 100 + agora.second;

  bool ok = true;
  const struct {
    const char* chave;
    int64_t valor;
    const char* formato;
  } inteiros[] = {
      {kChaveNumAid, ctl.n_aid, "%d"}, {kChaveNumCaKey, ctl.n_cakey, "%d"}, {kChaveNumTags, ctl.n_tags, "%d"},
      {kChaveData, data, "%08d"},      {kChaveHora, hora, "%06d"},
  };
  for (const auto& e : inteiros) {
    char txt[24];
    std::snprintf(txt, sizeof txt, e.formato, static_cast<int>(e.valor));
    ok = ok && GravaInt(caminho, e.chave, e.valor) && Acumula(ctl.hash, kSecaoGeral, e.chave, txt);
  }
  ok = ok && KR_InifileWriteString(kSecaoGeral, kChaveVersao, ctl.versao_recebida, caminho) != 0 &&
       Acumula(ctl.hash, kSecaoGeral, kChaveVersao, ctl.versao_recebida);
  // HT goes in before the EMV files are published: once they are, nothing of this load may still fail.
  char ht[kTamHashB64 + 1];
  ok = ok && TextoHash(ctl.hash, ht) && KR_InifileWriteString(kSecaoGeral, kChaveHash, ht, caminho) != 0;
  if (GravaStaging(caminho) != KR_SUCCESS) ok = false;
  if (!ok) {
    Log("Falha ao gravar arquivo calvane.tmp.");
    return 0;
  }

  const int e = GeraArquivosEmv(ctl.empresa, true);
  if (e != EMV_OK) {
    char linha[KR_TRACE_LINE_SIZE];
    std::snprintf(linha, sizeof linha, "Erro %d geracao EMV na empresa %s", e, ctl.empresa);
    Log(linha);
    return 0;
  }
  Log(kMsgEmvCriado);
  return 1;
}

int EfetivaCarga(const char* empresa) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  char tmp[TAM_CAMINHO_CALVANE], ini[TAM_CAMINHO_CALVANE], dir[TAM_CAMINHO_CALVANE];
  int rc = CaminhoEmpresa(kModeloTabelaTmp, empresa, tmp, sizeof tmp);
  if (rc == KR_SUCCESS) rc = CaminhoEmpresa(kModeloTabelaIni, empresa, ini, sizeof ini);
  if (rc == KR_SUCCESS) rc = CaminhoEmpresa(kModeloDirTabela, empresa, dir, sizeof dir);
  if (rc != KR_SUCCESS) return rc;
  // The staging file was written whole and synced by the ini layer; renaming it over the table file is
  // the delete-copy-delete of the original in one step that cannot leave the company without a file. A
  // read-only table file goes as well: the folder, not the file, decides a rename.
  rc = KR_PathRename(tmp, ini, KR_RENAME_REPLACE);
  if (rc != KR_SUCCESS) return rc;
  (void)KR_PathSyncDirectory(dir);
  return KR_SUCCESS;
}

namespace {

// What reading a committed table file found.
constexpr int kTabelaCarregada = 1;
constexpr int kTabelaAusente = 0;       // no file, a count of 0, or one no load could have written
constexpr int kTabelaHashDiverge = -1;  // the control hash does not hold

// The read and check shared by CarregaTabelaControle and VerificaTabelaControle; the file is only read.
int LeTabelaControle(ControleTabelas& ctl) {
  char caminho[TAM_CAMINHO_CALVANE];
  if (CaminhoEmpresa(kModeloTabelaIni, ctl.empresa, caminho, sizeof caminho) != KR_SUCCESS) {
    std::memcpy(ctl.versao_carregada, kVersaoNenhuma, sizeof ctl.versao_carregada);
    return kTabelaAusente;
  }
  // Worked on locally: the hash of the running load lives in ctl.hash and a load may be under way.
  uint8_t hash[32];
  IniciaHash(hash);
  char versao[4];
  KR_InifileGetString(kSecaoGeral, kChaveVersao, kVersaoNenhuma, versao, sizeof versao, caminho);
  bool ok = Acumula(hash, kSecaoGeral, kChaveVersao, versao);

  std::vector<RegistroAid> aids;
  std::vector<RegistroCaKey> cakeys;
  std::vector<RegistroTag> tags;
  std::vector<std::array<char, TAM_GRAVA_TAG + 1>> textos_tag;
  ok = ok && LeRegistros(caminho, kChaveNumAid, "Aid_%03u", TAM_REG_AID, '0', hash, aids);
  ok = ok && LeRegistros(caminho, kChaveNumCaKey, "CaKey_%03u", TAM_REG_CAKEY, 0, hash, cakeys);
  ok = ok && LeRegistros(caminho, kChaveNumTags, "TAG_%03u", TAM_GRAVA_TAG, 0, hash, textos_tag);
  if (!ok) {
    // No file, a count of 0, or a count no load could have written: nothing valid to load, nothing to
    // reject (the next load replaces the file).
    std::memcpy(ctl.versao_carregada, kVersaoNenhuma, sizeof ctl.versao_carregada);
    return kTabelaAusente;
  }
  try {
    tags.resize(textos_tag.size());
  } catch (const std::bad_alloc&) {
    std::memcpy(ctl.versao_carregada, kVersaoNenhuma, sizeof ctl.versao_carregada);
    return kTabelaAusente;
  }
  for (std::size_t i = 0; i < textos_tag.size(); ++i) {
    ExpandeTag(textos_tag[i].data(), std::strlen(textos_tag[i].data()), tags[i]);
  }
  const int32_t data = LeData(caminho, kChaveData, "%08" PRId64, hash, &ok);
  const int32_t hora = LeData(caminho, kChaveHora, "%06" PRId64, hash, &ok);

  if (!ok || !HashConfere(caminho, hash)) {
    std::memcpy(ctl.versao_carregada, kVersaoNenhuma, sizeof ctl.versao_carregada);
    Log(kMsgHashNaoConfere);
    return kTabelaHashDiverge;
  }
  ctl.aids = std::move(aids);
  ctl.cakeys = std::move(cakeys);
  ctl.tags = std::move(tags);
  ctl.data_ultima_carga = data;
  ctl.hora_ultima_carga = hora;
  std::memcpy(ctl.versao_carregada, versao, sizeof ctl.versao_carregada);
  return kTabelaCarregada;
}

}  // namespace

int CarregaTabelaControle(ControleTabelas& ctl) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  const int r = LeTabelaControle(ctl);
  if (r != kTabelaHashDiverge) return r;
  (void)RejeitaArquivoTabela(ctl.empresa);
  return 0;
}

int VerificaTabelaControle(ControleTabelas& ctl) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  return LeTabelaControle(ctl);
}

int RejeitaArquivoTabela(const char* empresa) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  char ini[TAM_CAMINHO_CALVANE];
  int rc = CaminhoEmpresa(kModeloTabelaIni, empresa, ini, sizeof ini);
  if (rc != KR_SUCCESS) return rc;
  // Linux has no sharing violations to wait out, so the moves are not retried.
  constexpr unsigned kMove = KR_RENAME_REPLACE | KR_RENAME_COPY_ALLOWED;
  int primeira_falha = KR_SUCCESS;
  for (int n = 8; n >= 0; --n) {
    char de[TAM_CAMINHO_CALVANE], para[TAM_CAMINHO_CALVANE];
    rc = CaminhoBackupTabela(empresa, n, de, sizeof de);
    if (rc == KR_SUCCESS) rc = CaminhoBackupTabela(empresa, n + 1, para, sizeof para);
    if (rc == KR_SUCCESS && KR_PathExists(de) == KR_SUCCESS) rc = KR_PathRename(de, para, kMove);
    if (rc != KR_SUCCESS && primeira_falha == KR_SUCCESS) primeira_falha = rc;
  }
  char backup[TAM_CAMINHO_CALVANE];
  rc = CaminhoBackupTabela(empresa, 0, backup, sizeof backup);
  if (rc == KR_SUCCESS) rc = KR_PathRename(ini, backup, kMove);
  return rc != KR_SUCCESS ? rc : primeira_falha;
}

// ---- Lookups ----------------------------------------------------------------------------------------------

const char* BuscaTagAid(const ControleTabelas& ctl, const char* aid) {
  if (aid == nullptr || aid[0] == 0) return nullptr;
  const std::size_t n = std::strlen(aid);
  constexpr std::size_t kPosAid = 10;
  if (n > TAM_REG_AID - kPosAid) return nullptr;
  for (const RegistroAid& r : ctl.aids) {
    if (std::strncmp(r.data() + kPosAid, aid, n) != 0) continue;
    for (const RegistroTag& t : ctl.tags) {
      if (t[4] == r[6] && t[5] == r[7]) return t.data();
    }
    return nullptr;
  }
  return nullptr;
}

std::string_view ListaTag(const char* tag, int lista, int* bytes_anunciados) {
  if (bytes_anunciados != nullptr) *bytes_anunciados = 0;
  if (tag == nullptr || lista < 0 || lista >= static_cast<int>(NUM_LISTAS_TAG)) return {};
  const char* base = tag + TAM_CAB_TAG + static_cast<std::size_t>(lista) * (3 + TAM_LISTA_TAG);
  if (bytes_anunciados != nullptr) *bytes_anunciados = Le3(base) < 0 ? 0 : Le3(base);
  return std::string_view(base + 3, strnlen(base + 3, TAM_LISTA_TAG));
}

void ExpandeTag(const char* texto, std::size_t len, RegistroTag& out) {
  out.fill(0);
  if (texto == nullptr) return;
  std::memcpy(out.data(), texto, len < TAM_CAB_TAG ? len : TAM_CAB_TAG);
  std::size_t pos = TAM_CAB_TAG;
  for (std::size_t l = 0; l < NUM_LISTAS_TAG && pos + 3 <= len; ++l) {
    const int bytes = Le3(texto + pos);
    if (bytes < 0) break;
    char* destino = out.data() + TAM_CAB_TAG + l * (3 + TAM_LISTA_TAG);
    std::memcpy(destino, texto + pos, 3);
    pos += 3;
    // The list runs on for its full 2N digits in the text; only the first 256 are kept.
    const std::size_t digitos = 2 * static_cast<std::size_t>(bytes);
    std::size_t guardar = digitos < TAM_LISTA_TAG ? digitos : TAM_LISTA_TAG;
    if (guardar > len - pos) guardar = len - pos;
    std::memcpy(destino + 3, texto + pos, guardar);
    pos += digitos;
  }
}
