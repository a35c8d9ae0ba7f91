// The transaction log's public operations: the definition, insert, read and rewrite.
#include "nbibllog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "nbibllog_arquivo.h"
#include "sonda.h"

namespace {

// Source name given to every trace routine in this file.
constexpr char kFonte[] = "nbibllog";
// Example: a 500K file at slot 450000 prints "Restam 50000/500000 (10.0%)".
constexpr char kMsgEsgotamento[] = "ALERTA: Restam %zu/%zu (%.1f%%) NSUs no arquivo '%s'";
// 900000 ms (15 minutes): the interval given to LogAvisoPermitido for the exhaustion warning,
// keyed per log file path.
constexpr int64_t kAvisoEsgotamentoMs = 900000;
// 28800 s (8 hours): the age given to LogPurgaCache on the periodic purge.
constexpr int64_t kIdadePurgaS = 28800;
// The purge runs on every 1000th insert of a definition.
constexpr uint64_t kPurgaACada = 1000;

// The process's own definition, made by KR_LogDefine and used wherever a caller passes null.
KR_Once g_once;
// Built once by InicializaProcesso through g_once; KR_LogObtemDefinicao hands it out whenever the
// caller passes null.
LogDefinitionPtr g_def;
// The status of that single initialisation, kept so that every later caller gets the same failure.
int g_init_rc = KR_SUCCESS;

void InicializaProcesso(void*) {
  g_init_rc = KR_LogInicializa(g_def);
}

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Output items ---------------------------------------------------------------------------------------

uint8_t Bcd(const char* dois) {
  // Packs two decimal characters into one byte, so "42" becomes 0x42.
  return static_cast<uint8_t>(((dois[0] - '0') << 4) | (dois[1] - '0'));
}

// Reads 2 × n_bytes characters; "123456" with 3 bytes gives 12 34 56.
void BcdDe(const char* texto, std::size_t n_bytes, void* destino) {
  auto* d = static_cast<uint8_t*>(destino);
  for (std::size_t i = 0; i < n_bytes; ++i)
    d[i] = Bcd(texto + 2 * i);
}

// Always exactly four digits, zero-padded, most significant first. For example, 100 = 2 × 36 + 28
// gives "002S". Digits above the fourth are not written.
void Base36(uint32_t v, char (&out)[5]) {
  static constexpr char kDigitos[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::memset(out, '0', 4);
  out[4] = '\0';
  for (int i = 3; i >= 0 && v > 0; --i) {
    out[i] = kDigitos[v % 36];
    v /= 36;
  }
}

// `n` decimal digits of v, zero-padded (v < 10^n).
void Digitos(char* out, unsigned v, int n) {
  // Fills from the right and keeps the low n digits: v = 7, n = 2 gives "07".
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Two digits of a broken-down time field, as "%02d" writes the values a struct tm or KR_TimeParts holds.
void DoisDigitos(char* out, int v) {
  // Negative values give "00" and 123 gives "23", so exactly two characters are always written.
  Digitos(out, static_cast<unsigned>(v < 0 ? 0 : v % 100), 2);
}

// Fills each caller destination from the key's date (YYYYMMDD), the key's local time, the NSU and,
// for UTC items, the clock at this moment. Items with a null destination or an unknown code are
// skipped. The "_Z" variants add a NUL, so their destination needs one more byte.
void PreencheSaidas(const LogKey& k, const char* nsu, const LogItemSaida* itens, std::size_t n) {
  // Every insert fills its items; most ask for the NSU alone, so each text is built only when an item
  // needs it (the UTC ones read the clock).
  bool quer_hora = false, quer_utc = false;
  // First pass: decides whether local and UTC times are needed, so the clock is read only when an
  // item asks for it.
  for (std::size_t i = 0; i < n; ++i) {
    switch (itens[i].codigo) {
      case KR_LOG_SAIDA_HHMMSS:
      case KR_LOG_SAIDA_HHMMSS_Z:
      case KR_LOG_SAIDA_MMDDHHMMSS:
      case KR_LOG_SAIDA_BCD_HHMMSS:
      case KR_LOG_SAIDA_BCD_MMDDHHMMSS:
        quer_hora = true;
        break;
      case KR_LOG_SAIDA_UTC_HHMMSS:
      case KR_LOG_SAIDA_UTC_HHMMSS_Z:
      case KR_LOG_SAIDA_UTC_MMDDHHMMSS:
        quer_utc = true;
        break;
      default:
        break;
    }
  }
  char data[9];
  std::memcpy(data, k.data, 8);
  data[8] = '\0';
  // Left all NUL when not needed; hora is copied into mmddhhmmss regardless, but that is only
  // handed out for codes that set quer_hora.
  char hora[7] = {}, utc_hora[7] = {}, utc_mmdd[5] = {};
  if (quer_hora) {
    DoisDigitos(hora, k.local.tm_hour);
    DoisDigitos(hora + 2, k.local.tm_min);
    DoisDigitos(hora + 4, k.local.tm_sec);
  }
  if (quer_utc) {
    KR_TimeParts u{};
    // If reading the UTC clock fails, the UTC items read as zeros instead of failing the insert.
    if (KR_TimeUtc(&u) != KR_SUCCESS) u = KR_TimeParts{};
    DoisDigitos(utc_hora, u.hour);
    DoisDigitos(utc_hora + 2, u.minute);
    DoisDigitos(utc_hora + 4, u.second);
    DoisDigitos(utc_mmdd, u.month);
    DoisDigitos(utc_mmdd + 2, u.day);
  }
  // Month and day are characters 4–7 of YYYYMMDD.
  const char* mmdd = data + 4;
  char mmddhhmmss[11];
  std::memcpy(mmddhhmmss, mmdd, 4);
  std::memcpy(mmddhhmmss + 4, hora, 6);
  mmddhhmmss[10] = '\0';
  uint32_t valor_nsu = 0;
  // The NSU's leading decimal digits as a number for the base-36 form; for example, "000100" gives
  // 100 and then "002S".
  for (const char* c = nsu; *c >= '0' && *c <= '9'; ++c)
    valor_nsu = valor_nsu * 10 + static_cast<uint32_t>(*c - '0');
  char b36[5];
  Base36(valor_nsu, b36);

  // Second pass: each destination gets its item in the order given.
  for (std::size_t i = 0; i < n; ++i) {
    void* d = itens[i].destino;
    if (d == nullptr) continue;
    // Copies len bytes and, when nul is set, terminates at d[len].
    auto copia = [d](const char* s, std::size_t len, bool nul) {
      std::memcpy(d, s, len);
      if (nul) static_cast<char*>(d)[len] = '\0';
    };
    switch (itens[i].codigo) {
      case KR_LOG_SAIDA_NSU:
        copia(nsu, 6, false);
        break;
      case KR_LOG_SAIDA_NSU_Z:
        copia(nsu, 6, true);
        break;
      case KR_LOG_SAIDA_MMDD:
        copia(mmdd, 4, false);
        break;
      case KR_LOG_SAIDA_MMDD_Z:
        copia(mmdd, 4, true);
        break;
      case KR_LOG_SAIDA_YYMMDD:
        copia(data + 2, 6, false);
        break;
      case KR_LOG_SAIDA_YYMMDD_Z:
        copia(data + 2, 6, true);
        break;
      case KR_LOG_SAIDA_YYYYMMDD:
        copia(data, 8, false);
        break;
      case KR_LOG_SAIDA_YYYYMMDD_Z:
        copia(data, 8, true);
        break;
      case KR_LOG_SAIDA_HHMMSS:
        copia(hora, 6, false);
        break;
      case KR_LOG_SAIDA_HHMMSS_Z:
        copia(hora, 6, true);
        break;
      case KR_LOG_SAIDA_MMDDHHMMSS:
        // Month and day from the key's date, then the local time of the key.
        copia(mmddhhmmss, 10, false);
        break;
      case KR_LOG_SAIDA_YYYY:
        copia(data, 4, false);
        break;
      case KR_LOG_SAIDA_UTC_HHMMSS:
        copia(utc_hora, 6, false);
        break;
      case KR_LOG_SAIDA_UTC_HHMMSS_Z:
        copia(utc_hora, 6, true);
        break;
      // Unlike the local form, both month/day and time come from the UTC clock.
      case KR_LOG_SAIDA_UTC_MMDDHHMMSS: {
        char t[10];
        std::memcpy(t, utc_mmdd, 4);
        std::memcpy(t + 4, utc_hora, 6);
        copia(t, 10, false);
        break;
      }
      // Packed BCD: 6 NSU digits into 3 bytes, 4 MMDD digits into 2 bytes, 6 time digits into 3
      // bytes, 10 digits into 5 bytes.
      case KR_LOG_SAIDA_BCD_NSU:
        BcdDe(nsu, 3, d);
        break;
      case KR_LOG_SAIDA_BCD_MMDD:
        BcdDe(mmdd, 2, d);
        break;
      case KR_LOG_SAIDA_BCD_HHMMSS:
        BcdDe(hora, 3, d);
        break;
      case KR_LOG_SAIDA_BCD_MMDDHHMMSS:
        BcdDe(mmddhhmmss, 5, d);
        break;
      case KR_LOG_SAIDA_NSU_B36:
        copia(b36, 4, false);
        break;
      case KR_LOG_SAIDA_NSU_B36_Z:
        copia(b36, 4, true);
        break;
      default:
        break;  // unknown codes are skipped
    }
  }
}

// ---- Insert helpers -------------------------------------------------------------------------------------

// Records in "/zentu/./log/indexes.log" how far the day's numbering has gone, every 50 slots, so that an
// operator can set the offsets of a replacement installation past every NSU already handed out.
void DumpIndicesUsados(LogDefinition* def, const LogOperacao& op, uint32_t k) {
  // Only when the configuration's "HabilitaDumpIndicesUsados" is above 0.
  if (!def->dump_indices) return;
  // The 500K numbering is recorded under its own key.
  const char* nome = (op.arq.flags & kLogFlag500K) ? "OffsetNsu500K" : "OffsetNsu";
  char secao[32];
  // One section per network, such as "LogFlex_007" for network 7.
  std::snprintf(secao, sizeof secao, "LogFlex_%03d", def->rede);
  // dump_data and dump_indice are shared by every inserting thread of the definition.
  KR_MutexLockGuard g(def->mutex_dump);
  // A new day (the key's date differs) starts the count again from 0.
  if (std::strncmp(def->dump_data, op.chave.data, 8) != 0) {
    std::snprintf(def->dump_data, sizeof def->dump_data, "%.8s", op.chave.data);
    def->dump_indice = 0;
  }
  const uint32_t ultimo = def->dump_indice;
  // Example: last written 0 means nothing is written up to slot 50, slot 51 is written, and the
  // next write comes after slot 101. From 999999 on the limit stays at 1000049.
  const uint32_t limite = ultimo < 999999 ? ultimo + 50 : 1000049;
  // Most inserts stop here, so the file is written about once every 50 slots.
  if (k <= limite) return;
  char valor[16];
  std::snprintf(valor, sizeof valor, "%u", k);
  if (!KR_InifileWriteString(secao, nome, valor, kLogArquivoIndices)) {
    LogMensagem("KR_LogInsereCacheV", __LINE__, "Erro ao gravar '%s' em '%s'", nome, kLogArquivoIndices);
  }
  // The first write of a day also records the day itself, as the date from which the offsets
  // apply.
  if (ultimo == 0 &&
      !KR_InifileWriteString(secao, "DataVigenciaOffsetNsu", def->dump_data, kLogArquivoIndices)) {
    LogMensagem("KR_LogInsereCacheV", __LINE__, "Erro ao gravar '%s' em '%s'", "DataVigenciaOffsetNsu",
                kLogArquivoIndices);
  }
  // Set even if the file write failed, so a failing file is tried again only 50 slots later, not
  // on every insert.
  def->dump_indice = k;
}

// Warns once a file's numbering passes its threshold: 800000 of 1000000, 400000 of 500000, or
// 30000 of 90000 for the others.
void MensagemEsgotamento(LogDefinition* def, const LogOperacao& op, uint32_t k) {
  std::size_t aviso, total;
  if (op.arq.flags & kLogFlag1M) {
    aviso = 800000;
    total = 1000000;
  } else if (op.arq.flags & kLogFlag500K) {
    aviso = 400000;
    total = 500000;
  } else {
    aviso = 30000;
    total = 90000;
  }
  // Below the threshold nothing is printed and the rate limiter is not consulted.
  if (k < aviso) return;
  if (!LogAvisoPermitido(def, std::string("MensagemEsgotamento:") + op.arq.caminho_log, kAvisoEsgotamentoMs))
    return;
  // At or past the total, "remaining" reads 0 instead of wrapping around.
  const std::size_t restam = k < total ? total - k : 0;
  LogMensagem("MensagemEsgotamento", __LINE__, kMsgEsgotamento, restam, total,
              static_cast<double>(restam) * 100.0 / static_cast<double>(total), op.arq.caminho_log);
}

// Takes back what a failed insert added, so that the slot is free again for the next insert and no half
// record is left for readers and scans. Best effort: the failure being reported is the insert's own.
void DesfazInsercao(LogOperacao& op, int64_t tam_log, int64_t tam_ext, bool ext_gravado) {
  (void)KR_FileSetSize(op.log.get(), tam_log);
  if (ext_gravado && op.ext) (void)KR_FileSetSize(op.ext.get(), tam_ext);
}

// Both public insert forms end here once their output items are collected. Order: open the
// operation, take the next slot, derive the NSU, fill outputs, write the extension then the main
// record, sync, mirror, close. Each failure before the mirror closes the operation and returns the
// failure.
int InsereInterno(LogDefinition* def_arg, const char* empresa, const char* estab, void* principal,
                  void* extensao, const char* mmdd, int flags, const LogItemSaida* itens,
                  std::size_t n_itens) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogInsereCacheV", kFonte, __LINE__);
  if (empresa == nullptr || principal == nullptr) return KR_EINVAL;
  LogDefinition* def = nullptr;
  int rc = KR_LogObtemDefinicao(def_arg, &def);
  if (rc != KR_SUCCESS) return rc;
  if (!def->definida) return KR_EINVAL;
  if (def->compartilhado) return KR_EACCES;

  // fetch_add returns the previous count, so the purge runs when it ends in 999, that is, on the
  // 1000th, 2000th, ... insert.
  if (def->contador_insercoes.fetch_add(1) % kPurgaACada == kPurgaACada - 1) LogPurgaCache(def, kIdadePurgaS);

  LogOperacao op;
  LogAberturaOpcoes opcoes;
  rc = LogAbreOperacao(def, empresa, estab, mmdd, nullptr, opcoes, &op);
  if (rc != KR_SUCCESS) return rc;
  op.chave.regravacao = (flags & KR_LOG_FLAG_REGRAVACAO) != 0;
  const LogFileDefinition& a = op.arq;

  // The next free slot comes from the main file's size taken when the operation opened.
  uint32_t k = LogProximoSlot(op.chave.tam_log, a);
  DumpIndicesUsados(def, op, k);
  MensagemEsgotamento(def, op, k);
  char nsu[7];
  // May move k (it takes a pointer), so the slot stored below is the one the NSU names.
  rc = LogSlotParaNsu(a, op.chave, &k, nsu);
  if (rc != KR_SUCCESS) {
    (void)LogFechaOperacao(&op);
    return rc;
  }
  std::memcpy(op.chave.nsu, nsu, sizeof nsu);
  op.chave.slot = k;
  // Outputs are filled before any write, from the NSU and date of this slot.
  PreencheSaidas(op.chave, nsu, itens, n_itens);

  auto* cp = static_cast<uint8_t*>(principal);
  auto* ce = static_cast<uint8_t*>(extensao);
  // If the rewrite counter field is defined, it is set to 1 in whichever caller buffer holds it; a
  // fresh record starts its count at 1.
  const LogCampo& cc = def->campos[static_cast<int>(LogCampoId::kContadorRegravacao)];
  if (!cc.vazio()) {
    if (cc.principal) {
      cp[cc.offset] = 1;
    } else if (ce != nullptr) {
      ce[cc.offset] = 1;
    }
  }

  const std::size_t tp = static_cast<std::size_t>(a.tam_principal);
  const std::size_t te_arq = static_cast<std::size_t>(std::max(a.tam_extensao, 0));
  // An extension record is written only when both the definition and this file have a positive
  // extension size and the extension file is open.
  const bool tem_ext = std::min(def->tam_extensao, a.tam_extensao) > 0 && op.ext;
  LogBufferRegistro p, e;
  // Both buffers are allocated before any byte is written, so running out of memory leaves the
  // files untouched.
  if (!p.Aloca(tp) || !e.Aloca(tem_ext ? te_arq : 0)) {
    (void)LogFechaOperacao(&op);
    return KR_ENOMEM;
  }
  // Sizes before this insert: DesfazInsercao cuts the files back to them if a write fails.
  const int64_t tam_log = op.chave.tam_log;
  const int64_t tam_ext = op.chave.tam_ext;
  bool ext_gravado = false;
  if (tem_ext) {
    // The pointer names the extension record; without one it is 0, "none", so a stale value in the
    // caller's buffer never points a reader at another transaction's extension.
    const uint32_t j = ce != nullptr ? LogContaSlots(tam_ext, a.tam_extensao) : 0;
    // Written into the caller's buffer at the offset KR_LogDefineEm allowed, which leaves room for
    // all 4 bytes.
    PutU32(cp + def->offset_ponteiro, j);
    // Copies at most the defined size; when the file's record is longer, the rest of the buffer is
    // what Aloca left.
    std::memcpy(p.data(), cp, std::min(tp, static_cast<std::size_t>(def->tam_principal)));
    if (ce != nullptr) {
      std::memcpy(e.data(), ce, std::min(te_arq, static_cast<std::size_t>(def->tam_extensao)));
      LogEmbaralhaRegistros(def, p.data(), tp, e.data(), te_arq);
      // The extension record goes at position j × extension record size.
      rc = LogGravaBytes(op.ext.get(), static_cast<int64_t>(j) * static_cast<int64_t>(te_arq), e.data(),
                         te_arq);
      ext_gravado = true;
      // The extension reaches the disk before the main record that points at it: after a crash a main
      // record never names an extension record that was lost.
      if (rc == KR_SUCCESS) rc = LogSincroniza(op.ext.get());
    } else {
      LogEmbaralhaRegistros(def, p.data(), tp, nullptr, 0);
    }
  } else {
    std::memcpy(p.data(), cp, std::min(tp, static_cast<std::size_t>(def->tam_principal)));
    LogEmbaralhaRegistros(def, p.data(), tp, nullptr, 0);
  }
  // Main record at k × main record size; it is skipped if the extension step already failed.
  if (rc == KR_SUCCESS)
    rc = LogGravaBytes(op.log.get(), static_cast<int64_t>(k) * static_cast<int64_t>(tp), p.data(), tp);
  // The NSU goes to the host and the point of sale as soon as this returns: the record must be on disk.
  if (rc == KR_SUCCESS) rc = LogSincroniza(op.log.get());
  if (rc != KR_SUCCESS) {
    DesfazInsercao(op, tam_log, tam_ext, ext_gravado);
    (void)LogFechaOperacao(&op);
    return rc;
  }
  // Only after both records are synced; the mirror receives the extension only if one was written.
  LogEscreveEspelho(op, p.data(), tp, ext_gravado ? e.data() : nullptr, ext_gravado ? te_arq : 0, flags);
  // The record is on disk and its NSU taken: a failure to unlock or give the handle back (reported by the
  // runtime) must not make the caller believe the transaction was not recorded.
  (void)LogFechaOperacao(&op);
  return KR_SUCCESS;
}

// The common read: checks arguments, opens for reading, maps the NSU to its slot and reads the
// record. On any failure the caller's buffers are zeroed up to the defined sizes.
int LeInterno(LogDefinition* def_arg, const char* empresa, const char* estab, void* principal, void* extensao,
              const char* nsu, const char* mmdd) {
  LogDefinition* def = nullptr;
  int rc = KR_LogObtemDefinicao(def_arg, &def);
  if (rc != KR_SUCCESS) return rc;
  // Zeroing uses the definition's sizes, so each buffer must hold at least that many bytes.
  auto zera = [&]() {
    if (principal != nullptr && def->tam_principal > 0)
      std::memset(principal, 0, static_cast<std::size_t>(def->tam_principal));
    if (extensao != nullptr && def->tam_extensao > 0)
      std::memset(extensao, 0, static_cast<std::size_t>(def->tam_extensao));
  };
  if (!def->definida || empresa == nullptr || principal == nullptr || nsu == nullptr) {
    zera();
    return KR_EINVAL;
  }
  LogOperacao op;
  LogAberturaOpcoes opcoes;
  opcoes.leitura = true;
  rc = LogAbreOperacao(def, empresa, estab, mmdd, nsu, opcoes, &op);
  if (rc == KR_SUCCESS) {
    uint32_t slot = 0;
    rc = LogNsuParaSlot(op.arq, op.chave, nsu, op.chave.tam_log, &slot);
    if (rc == KR_SUCCESS) {
      op.chave.slot = slot;
      rc = LogLeRegistro(&op, slot, principal, extensao);
    }
    // The close status is reported only when the read itself succeeded, so an earlier error is
    // never hidden.
    const int rc_fecha = LogFechaOperacao(&op);
    if (rc == KR_SUCCESS) rc = rc_fecha;
  }
  // Also covers a failed close, so the caller never keeps a record from a read reported as failed.
  if (rc != KR_SUCCESS) zera();
  return rc;
}

}  // namespace

// ---- Definition -----------------------------------------------------------------------------------------

LogDefinition::LogDefinition() = default;
LogDefinition::~LogDefinition() = default;

// Drops the definition's establishment table before freeing the definition itself.
void LogDefinitionDeleter::operator()(LogDefinition* def) const noexcept {
  if (def == nullptr) return;
  KR_SondaDescarta(def);
  std::default_delete<LogDefinition>()(def);
}

// Builds a new definition with its three mutexes. out is emptied first, so on any failure the
// caller holds no definition.
int KR_LogInicializa(LogDefinitionPtr& out) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogInicializa", kFonte, __LINE__);
  out.reset();
  LogDefinitionPtr def;
  try {
    // Released into LogDefinitionPtr so that LogDefinitionDeleter, not the plain default, owns it
    // from here on.
    def.reset(std::make_unique<LogDefinition>().release());
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  // Each mutex is created only if the previous one succeeded; the first failure is returned.
  int rc = KR_MutexCreate(&def->mutex_cache, KR_MutexKind::kErrorCheck);
  if (rc == KR_SUCCESS) rc = KR_MutexCreate(&def->mutex_avisos, KR_MutexKind::kErrorCheck);
  if (rc == KR_SUCCESS) rc = KR_MutexCreate(&def->mutex_dump, KR_MutexKind::kErrorCheck);
  if (rc != KR_SUCCESS) return rc;
  out = std::move(def);
  return KR_SUCCESS;
}

int KR_LogFinaliza(LogDefinitionPtr& def) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogFinaliza", kFonte, __LINE__);
  if (!def) return KR_SUCCESS;
  int rc = KR_SUCCESS;
  {
    // The cache is emptied under its own lock before that lock is destroyed below.
    KR_MutexLockGuard g(def->mutex_cache);
    def->cache.clear();
  }
  // Only live mutexes are destroyed; all are tried, and the first error is kept.
  for (KR_Mutex* m : {&def->mutex_cache, &def->mutex_avisos, &def->mutex_dump}) {
    if (!m->live) continue;
    const int r = KR_MutexDestroy(m);
    if (rc == KR_SUCCESS) rc = r;
  }
  def.reset();
  return rc;
}

// Resolves null to the process's own definition, built once on first use; a non-null definition is
// returned as given.
int KR_LogObtemDefinicao(LogDefinition* def, LogDefinition** out) {
  if (out == nullptr) return KR_EINVAL;
  *out = def;
  if (def != nullptr) return KR_SUCCESS;
  // KR_FINISHED is accepted along with success, so callers after the first get the already built
  // definition.
  const int rc = KR_OnceInit(&g_once, &InicializaProcesso, nullptr);
  if (rc != KR_SUCCESS && rc != KR_FINISHED) return rc;
  // A failed initialisation is reported to every later caller; a null definition with a success
  // status reads as KR_ENOMEM.
  if (g_init_rc != KR_SUCCESS || !g_def) return g_init_rc != KR_SUCCESS ? g_init_rc : KR_ENOMEM;
  *out = g_def.get();
  return KR_SUCCESS;
}

// Defines the process's own log: resolves null to it and applies KR_LogDefineEm with the same
// arguments.
int KR_LogDefine(const char* extensao, int tam_principal, const char* marcador_ext, int tam_extensao,
                 int offset_ponteiro, LogPredicadoExtensao predicado, int rede, int prot_offset, int prot_tam,
                 int prot_ext_offset, int prot_ext_tam) {
  LogDefinition* def = nullptr;
  int rc = KR_LogObtemDefinicao(nullptr, &def);
  if (rc != KR_SUCCESS) return rc;
  rc = KR_LogDefineEm(def, extensao, tam_principal, marcador_ext, tam_extensao, offset_ponteiro, predicado,
                      rede, prot_offset, prot_tam, prot_ext_offset, prot_ext_tam);
  // Callers name the process's log by null; its establishment table is kept under that name.
  if (rc == KR_SUCCESS) KR_SondaLimpa(nullptr);
  return rc;
}

namespace {

// Extension predicate used when the log has no extension file.
bool NaoTemNenhuma(const void*) {
  return false;
}

// Reads an offset from the configuration file and clamps it to -1..1000000: 2000000 reads as
// 1000000 and -5 as -1, and -1 means "not set here".
int OffsetIni(const char* secao, const char* chave, int64_t def) {
  const int64_t v = KR_InifileGetInt(secao, chave, def, kLogArquivoConfig);
  // No numbering runs past 1000000 slots: a larger offset exhausts the day either way.
  return static_cast<int>(std::clamp<int64_t>(v, -1, 1000000));
}

// Layout flags: "TipoLog" in the network's "LogRede_%03d" section, else in "Log" with default 1.
// Types 2 to 5 map to a flag value; any other type gives 0.
uint32_t IdentificaLogPreferida(int rede) {
  char secao[32];
  std::snprintf(secao, sizeof secao, "LogRede_%03d", rede);
  int64_t tipo = KR_InifileGetInt(secao, "TipoLog", -1, kLogArquivoConfig);
  if (tipo < 0) tipo = KR_InifileGetInt("Log", "TipoLog", 1, kLogArquivoConfig);
  switch (tipo) {
    case 2:
      return 0x002;
    case 3:
      return 0x001;
    case 4:
      return 0x003;
    case 5:
      return 0x005;
    default:
      return 0;
  }
}

}  // namespace

// Sets up a definition from its arguments and the configuration file: directory, NSU offsets, 500K
// default, layout, record sizes, extension, export ranges and protected ranges. Named fields are
// reset, so KR_LogDefineCampo and KR_LogDefineExportacaoV must come after this call. The cache and
// establishment table are cleared.
int KR_LogDefineEm(LogDefinition* def, const char* extensao, int tam_principal, const char* marcador_ext,
                   int tam_extensao, int offset_ponteiro, LogPredicadoExtensao predicado, int rede,
                   int prot_offset, int prot_tam, int prot_ext_offset, int prot_ext_tam) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogDefine", kFonte, __LINE__);
  if (def == nullptr) return KR_EINVAL;
  // The file extension must be exactly 3 characters and the network 0–999, because both go into
  // 3-character names.
  if (extensao == nullptr || std::strlen(extensao) != 3 || tam_principal < 1 || rede < 0 || rede > 999)
    return KR_EINVAL;
  // A length without a marker, or a marker without a length, is a half-made extension file: refused
  // rather than silently dropped.
  const bool com_ext = marcador_ext != nullptr || tam_extensao != 0;
  // The 4-byte pointer must fit inside the main record: with tam_principal 100, offset_ponteiro
  // may be at most 96.
  if (com_ext && (marcador_ext == nullptr || std::strlen(marcador_ext) != 3 || tam_extensao < 1 ||
                  offset_ponteiro < 0 || offset_ponteiro > tam_principal - 4 || predicado == nullptr))
    return KR_EINVAL;

  // Turns on the recording done by DumpIndicesUsados.
  def->dump_indices = KR_InifileGetInt("LogFlex", "HabilitaDumpIndicesUsados", 0, kLogArquivoConfig) > 0;
  char dir[kLogDiretorioMax];
  KR_InifileGetString("Log", "PathLogsZentu", kLogDiretorioPadrao, dir, sizeof dir, kLogArquivoConfig);
  // An empty configured path falls back to the default directory.
  std::snprintf(def->diretorio, sizeof def->diretorio, "%s", dir[0] != '\0' ? dir : kLogDiretorioPadrao);

  def->offset_nsu = def->offset_nsu_500k = 0;
  def->offset_vigente = false;
  def->data_offset[0] = '\0';
  // Offsets stay 0 and inactive unless "HabilitaOffsetNsu" is non-zero.
  if (KR_InifileGetInt("Log", "HabilitaOffsetNsu", 0, kLogArquivoConfig) != 0) {
    char s[32];
    std::snprintf(s, sizeof s, "LogFlex_%03d", rede);
    char data[16];
    // The network's own section comes first, then "Log"; only the first 8 characters (a date) are
    // kept.
    KR_InifileGetString(s, "DataVigenciaOffsetNsu", "", data, sizeof data, kLogArquivoConfig);
    if (data[0] == '\0')
      KR_InifileGetString("Log", "DataVigenciaOffsetNsu", "", data, sizeof data, kLogArquivoConfig);
    std::snprintf(def->data_offset, sizeof def->data_offset, "%.8s", data);
    // The network's value, else the "Log" value with defaults 15000 and 0. Below 1 means no
    // offset.
    int o = OffsetIni(s, "OffsetNsu", -1);
    if (o < 0) o = OffsetIni("Log", "OffsetNsu", 15000);
    int o5 = OffsetIni(s, "OffsetNsu500K", -1);
    if (o5 < 0) o5 = OffsetIni("Log", "OffsetNsu500K", 0);
    def->offset_nsu = o < 1 ? 0 : o;
    def->offset_nsu_500k = o5 < 1 ? 0 : o5;
    // Active when either offset is non-zero.
    def->offset_vigente = def->offset_nsu != 0 || def->offset_nsu_500k != 0;
  }
  // Fixed on the first definition only: networks above 314 default to 500K, and later
  // redefinitions keep that choice.
  if (!def->padrao_500k_fixado) {
    def->padrao_500k = rede > 314;
    def->padrao_500k_fixado = true;
  }
  // Re-read on every definition, unlike the 500K default.
  def->flags_layout = IdentificaLogPreferida(rede);

  def->rede = rede;
  std::snprintf(def->extensao, sizeof def->extensao, "%s", extensao);
  // The extension file's suffix is the network number in three digits, so network 7 gives "007".
  std::snprintf(def->extensao_ext, sizeof def->extensao_ext, "%03d", rede);
  def->tam_principal = tam_principal;
  def->n_faixas = 0;
  // With an extension, export starts as a single range covering the whole extension record, capped
  // at 0xFFFF bytes.
  if (com_ext) {
    def->tam_extensao = tam_extensao;
    def->offset_ponteiro = offset_ponteiro;
    def->predicado = predicado;
    def->n_faixas = 1;
    def->faixas[0] = {0, static_cast<uint16_t>(std::min(tam_extensao, 0xFFFF))};
  } else {
    def->tam_extensao = 0;
    def->offset_ponteiro = 0;
    def->predicado = &NaoTemNenhuma;
  }
  for (LogCampo& c : def->campos)
    c = LogCampo{};
  // Protected ranges may be 1 to 20 bytes and are checked against both record sizes.
  def->protegido_principal = LogMontaCampo(prot_offset, prot_tam, 1, 20, tam_principal, def->tam_extensao);
  def->protegido_extensao =
      LogMontaCampo(prot_ext_offset, prot_ext_tam, 1, 20, tam_principal, def->tam_extensao);
  // Set only after every field is in place; the insert, read and rewrite calls refuse a definition
  // without it.
  def->definida = true;

  // Age 0 purges every cached file, so nothing opened under the old definition is reused.
  LogPurgaCache(def, 0);
  KR_SondaLimpa(def);
  return KR_SUCCESS;
}

int KR_LogDefineCampo(LogDefinition* def, LogCampoId campo, int offset, int tamanho) {
  // Allowed size range for each field, indexed by LogCampoId; a field id outside the table is
  // refused.
  static constexpr struct {
    int minimo, maximo;
  } kLimites[] = {{8, 9}, {1, 2}, {8, 9}, {6, 33}, {1, 1}, {8, 65}, {1, 1}, {1, 1}, {1, 1}, {2, 4}};
  // Needs a completed definition, because the field is checked against its record sizes.
  const int i = static_cast<int>(campo);
  if (def == nullptr || i < 0 || i >= static_cast<int>(std::size(kLimites)) || !def->definida)
    return KR_EINVAL;
  def->campos[i] = LogMontaCampo(offset, tamanho, kLimites[i].minimo, kLimites[i].maximo, def->tam_principal,
                                 def->tam_extensao);
  return KR_SUCCESS;
}

// Reads `quantidade` (offset, length) int pairs. A negative value or one above 0xFFFF refuses the
// whole call and leaves the definition's ranges as they were; 0 pairs clears them.
int KR_LogDefineExportacaoV(LogDefinition* def, int quantidade, ...) {
  if (def == nullptr || quantidade < 0 || quantidade > kLogFaixasMax) return KR_EINVAL;
  // Built in a local copy so that a refused call changes nothing.
  decltype(def->faixas) faixas{};
  va_list ap;
  va_start(ap, quantidade);
  bool ok = true;
  for (int i = 0; i < quantidade; ++i) {
    const int off = va_arg(ap, int);
    const int len = va_arg(ap, int);
    // Once a pair is bad, ok stays false and the rest are stored as 0, but the copy is discarded
    // anyway.
    if (off < 0 || len < 0 || off > 0xFFFF || len > 0xFFFF) ok = false;
    faixas[i] = {static_cast<uint16_t>(ok ? off : 0), static_cast<uint16_t>(ok ? len : 0)};
  }
  va_end(ap);
  if (!ok) return KR_EINVAL;
  std::memcpy(def->faixas, faixas, sizeof faixas);
  def->n_faixas = quantidade;
  return KR_SUCCESS;
}

// Null selects the process's definition, as for inserts.
int KR_LogDefineCompartilhado(LogDefinition* def, bool compartilhado) {
  LogDefinition* d = nullptr;
  const int rc = KR_LogObtemDefinicao(def, &d);
  if (rc != KR_SUCCESS) return rc;
  // A shared definition refuses inserts and rewrites with KR_EACCES; reads still go through.
  d->compartilhado = compartilhado;
  // Purges every cached file so that the new mode applies from the next operation.
  LogPurgaCache(d, 0);
  return KR_SUCCESS;
}

// ---- Operations -----------------------------------------------------------------------------------------

int KR_LogInsereCache(LogDefinition* def, const char* empresa, const char* estab, void* principal,
                      void* extensao, const char* mmdd, int flags, const LogItemSaida* itens,
                      std::size_t n_itens) {
  // A null list is allowed only with no items.
  if (itens == nullptr && n_itens > 0) return KR_EINVAL;
  return InsereInterno(def, empresa, estab, principal, extensao, mmdd, flags, itens, n_itens);
}

// The variadic tail is (int code, void* destination) pairs ended by a code of 0.
int KR_LogInsereCacheV(LogDefinition* def, const char* empresa, const char* estab, void* principal,
                       void* extensao, const char* mmdd, int flags, ...) {
  // Longest list the module or any peer passes is a handful; 64 leaves room and bounds the walk of a list
  // whose terminating 0 was forgotten.
  constexpr std::size_t kItensMax = 64;
  LogItemSaida itens[kItensMax];
  std::size_t n = 0;
  va_list ap;
  va_start(ap, flags);
  // The destination is read only after a non-zero code, so the terminating 0 needs no pointer
  // after it.
  for (;;) {
    const int codigo = va_arg(ap, int);
    if (codigo == 0) break;
    void* destino = va_arg(ap, void*);
    // A 65th pair refuses the whole call before anything is opened or written.
    if (n == kItensMax) {
      va_end(ap);
      return KR_EINVAL;
    }
    itens[n++] = {codigo, destino};
  }
  va_end(ap);
  // The collected items go to the same path as KR_LogInsereCache.
  return InsereInterno(def, empresa, estab, principal, extensao, mmdd, flags, itens, n);
}

// Reads one record by NSU into the caller's buffers; on failure they are zeroed.
int KR_LogLeCache(LogDefinition* def, const char* empresa, const char* estab, void* principal, void* extensao,
                  const char* nsu, const char* mmdd) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogLeCache", kFonte, __LINE__);
  return LeInterno(def, empresa, estab, principal, extensao, nsu, mmdd);
}

// Rewrites an existing record found by its NSU. somente_existentes keeps the open from creating
// anything, and the close status is ignored once the rewrite has been attempted.
int KR_LogGravaCache(LogDefinition* def_arg, const char* empresa, const char* estab, void* principal,
                     const void* extensao, const char* nsu, const char* mmdd, int flags) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogGravaCache", kFonte, __LINE__);
  if (empresa == nullptr || principal == nullptr || nsu == nullptr) return KR_EINVAL;
  LogDefinition* def = nullptr;
  int rc = KR_LogObtemDefinicao(def_arg, &def);
  if (rc != KR_SUCCESS) return rc;
  if (!def->definida) return KR_EINVAL;
  if (def->compartilhado) return KR_EACCES;
  LogOperacao op;
  LogAberturaOpcoes opcoes;
  // The rewrite must find files that already exist for that company and date.
  opcoes.somente_existentes = true;
  rc = LogAbreOperacao(def, empresa, estab, mmdd, nsu, opcoes, &op);
  if (rc != KR_SUCCESS) return rc;
  op.chave.regravacao = (flags & KR_LOG_FLAG_REGRAVACAO) != 0;
  uint32_t slot = 0;
  // The slot is derived from the NSU and the file size as in a read, so an NSU past the file's end
  // cannot be rewritten.
  rc = LogNsuParaSlot(op.arq, op.chave, nsu, op.chave.tam_log, &slot);
  if (rc == KR_SUCCESS) {
    op.chave.slot = slot;
    rc = LogRegravaRegistro(&op, slot, principal, extensao, flags);
  }
  // As with an insert: once the record is on disk a failing unlock (reported by the runtime) does not undo
  // it.
  (void)LogFechaOperacao(&op);
  return rc;
}

// Reads a record when only the establishment is known: the company is looked up from the
// establishment table first, then the read proceeds with an empty establishment.
int KR_LogLeCacheViaEstab(LogDefinition* def_arg, const char* estab, void* principal, void* extensao,
                          const char* nsu, const char* mmdd) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogLeCacheViaEstab", kFonte, __LINE__);
  LogDefinition* def = nullptr;
  int rc = KR_LogObtemDefinicao(def_arg, &def);
  if (rc != KR_SUCCESS) return rc;
  char empresa[kSondaTamEmpresa + 1];
  // The table is kept under the name the caller uses for the log (null for the process's own).
  rc = KR_SondaObtemEmpresaViaEstab(def_arg, empresa, sizeof empresa, estab);
  // Failed lookup: when the definition is complete, the buffers are zeroed as a failed read would
  // zero them.
  if (rc != KR_SUCCESS) {
    if (def->definida) {
      if (principal != nullptr) std::memset(principal, 0, static_cast<std::size_t>(def->tam_principal));
      if (extensao != nullptr && def->tam_extensao > 0)
        std::memset(extensao, 0, static_cast<std::size_t>(def->tam_extensao));
    }
    // Any lookup failure other than a bad argument reads as "not found".
    return rc == KR_EINVAL ? KR_EINVAL : KR_ENOENT;
  }
  // Passes the caller's def_arg rather than the resolved pointer, so LeInterno resolves null to
  // the same process definition.
  return LeInterno(def_arg, empresa, "", principal, extensao, nsu, mmdd);
}
