// Inside the transaction log: the definition, the key of one operation, the day's file pair (where the
// files lie, their 120-byte headers, the numbering of their slots) and the record I/O on an open pair.
//
// For the layers built on the log (scans, the establishment table, tools); the module itself uses
// nbibllog.h only.
//
// Crash safety of an insert: the extension record is written and synced before the main record that points
// at it, and the main record is synced before the insert returns. A writer that dies between the two
// leaves an extension record that nothing points at; the LOG file did not grow, so the next insert takes
// the same slot and NSU and a later extension slot, and every record reads back whole. A failed insert cuts
// both files back to their sizes before it (a half-written record never stays for readers and scans).
//
// Group layouts ("grupos/<group>/") need a company's group code, which the middleware's shared company
// configuration would supply; that configuration is not part of this system, so no company has one and
// the group layouts are skipped wherever they appear.
//
// Lock order: the module lock, then at most one of the definition's mutexes (file-definition cache, warning
// limiter, dump of indexes), never two at once; the ini cache's lock inside them. Byte-0 locks of the day
// files are taken with none of the definition's mutexes held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "kr_file.h"
#include "kr_process.h"
#include "nbibllog.h"

inline constexpr char kLogTag[] = "NBIBLLOG";
inline constexpr char kLogArquivoConfig[] = "/zentu/./config/conflog.ini";
inline constexpr char kLogArquivoIndices[] = "/zentu/./log/indexes.log";
inline constexpr char kLogDiretorioPadrao[] = "/zentu/./log";

// Path buffers of the file pair: 259 characters and the NUL, as the files' peers size them. A name that
// does not fit is KR_ENAMETOOLONG, never a cut name that would open another file.
inline constexpr std::size_t kLogCaminhoMax = 261;
inline constexpr std::size_t kLogDiretorioMax = 260;
inline constexpr std::size_t kLogMensagemMax = 384;
inline constexpr int kLogFaixasMax = 50;

// ---- Layout flags ---------------------------------------------------------------------------------------
inline constexpr uint32_t kLogFlagEmpresa = 0x001;          // "empresas/<company>/"
inline constexpr uint32_t kLogFlagRede = 0x002;             // extension "%03d" of the network
inline constexpr uint32_t kLogFlagEstab = 0x004;            // "empresas/<company>/<establishment>/"
inline constexpr uint32_t kLogFlag500K = 0x010;             // 500K numbering
inline constexpr uint32_t kLogFlag1M = 0x020;               // 1M numbering
inline constexpr uint32_t kLogFlagGrupo = 0x100;            // "grupos/<group>/"
inline constexpr uint32_t kLogFlagSkipCronico = 0x200;      // chronological skip (with 0x010)
inline constexpr uint32_t kLogFlagMetadesTrocadas = 0x400;  // 500K halves swapped

// ---- Field descriptors ----------------------------------------------------------------------------------

// Bytes [offset, offset + tamanho) of the main record (principal) or of the extension record.
struct LogCampo {
  int offset = 0;
  int tamanho = 0;
  bool principal = true;
  bool vazio() const noexcept { return tamanho <= 0; }
};

// Builds a descriptor from a requested (offset, length), a (minimum, maximum) length and the record
// lengths: negative offset or length <= 0 gives an empty one; the length is min(max, max(len, min)) and
// cut to end within the record it addresses.
LogCampo LogMontaCampo(int offset, int tamanho, int minimo, int maximo, int tam_principal,
                       int tam_extensao) noexcept;

// ---- Key of an operation --------------------------------------------------------------------------------

struct LogKey {
  char empresa[9] = {};
  char estab[9] = {};
  char nsu[7] = {};
  int64_t tempo = 0;  // seconds since the epoch
  int64_t agora = 0;  // the clock when the key was built (seconds); 0: not taken
  struct tm local = {};
  char data[9] = {};  // "YYYYMMDD" of `tempo`
  bool leitura = false;
  bool compartilhado = false;
  bool varredura = false;  // scans: the company check of a read is skipped
  uint32_t slot = 0;
  int64_t tam_log = 0, tam_ext = 0;
  bool regravacao = false;
};

// ---- The day's file pair: what a key resolves to -----------------------------------------------------

struct LogFileDefinition {
  uint32_t flags = 0;
  uint32_t base_nsu = 0;
  uint32_t primeiro_slot = 0;
  char caminho_log[kLogCaminhoMax] = {};
  char caminho_ext[kLogCaminhoMax] = {};
  int tam_principal = 0;
  int tam_extensao = 0;
  uint64_t id_log_dev = 0, id_log_ino = 0;
  uint64_t id_ext_dev = 0, id_ext_ino = 0;
  bool tem_id_log = false, tem_id_ext = false;
  const LogDefinition* dono = nullptr;
  // The values above were computed for a LOG that did not exist yet: the first opening adopts the header
  // that another process may have written meanwhile, or writes these.
  bool cabecalho_pendente = false;
};

struct LogEntradaCache {
  LogFileDefinition arq;
  int64_t ultimo_uso = 0;  // seconds of the wall clock
};

// ---- Definition -----------------------------------------------------------------------------------------

struct LogDefinition {
  LogDefinition();
  ~LogDefinition();
  LogDefinition(const LogDefinition&) = delete;
  LogDefinition& operator=(const LogDefinition&) = delete;

  // Fixed by KR_LogDefine; read without a lock afterwards (define before the threads start).
  bool definida = false;
  int rede = 0;
  char diretorio[kLogDiretorioMax] = {};
  uint32_t flags_layout = 0;
  bool dump_indices = false;
  bool offset_vigente = false;
  int offset_nsu = 0;
  int offset_nsu_500k = 0;
  char data_offset[9] = {};  // "YYYYMMDD" or empty
  LogCampo protegido_principal, protegido_extensao;
  LogCampo campos[10];  // by LogCampoId
  bool padrao_500k = false;
  bool padrao_500k_fixado = false;
  char extensao[4] = {};
  char extensao_ext[4] = {};  // "%03d" of the network
  int tam_principal = 0;
  int tam_extensao = 0;
  int offset_ponteiro = 0;
  bool compartilhado = false;  // shared read-only: files opened read-only, no locks, writes refused
  LogPredicadoExtensao predicado = nullptr;
  int n_faixas = 0;
  struct {
    uint16_t offset, tamanho;
  } faixas[kLogFaixasMax] = {};

  std::atomic<uint64_t> contador_insercoes{0};

  // Hold mutex_cache to touch `cache`.
  KR_Mutex mutex_cache;
  std::map<std::string, LogEntradaCache, std::less<>> cache;
  // Hold mutex_avisos to touch `avisos` (message key -> monotonic ms until which it is suppressed).
  KR_Mutex mutex_avisos;
  std::map<std::string, int64_t> avisos;
  // Hold mutex_dump to touch these two.
  KR_Mutex mutex_dump;
  char dump_data[9] = {};
  uint32_t dump_indice = 0;
};

// Record-length overrides: the lengths of other networks' records, used when a file's header does not
// give them. 0 when the network has none (the definition's length applies).
int LogTamanhoPrincipalRede(int rede) noexcept;
// -1 when the network has none; 0 is a real override (network 306 has no extension records).
int LogTamanhoExtensaoRede(int rede) noexcept;

// Builds a key: company and establishment cut to 8, `mmdd` null for today, else the year rules (a month
// later than the current one is last year's; January asked in December is next year's). KR_EINVAL for a
// null company when `empresa_obrigatoria`, or a bad month (1..12) or day (1..31). `nsu` may be null.
[[nodiscard]] int LogMontaChave(const LogDefinition* def, LogKey* chave, const char* empresa,
                                const char* estab, const char* mmdd, const char* nsu, bool leitura);

// The key for the same company and establishment `dias` days before (or after, negative) the given key's
// date, at the same time of day.
[[nodiscard]] int LogChaveDiaAnterior(const LogKey& base, int dias, LogKey* out);

// ---- The day's file pair --------------------------------------------------------------------------------

// Resolves the file pair of a key (cache first, then the search for existing files or the creation rules,
// then the header procedure). KR_ENOENT when a read finds no file or a layout lacks its company or
// establishment. `arq` receives a copy of the cached entry.
[[nodiscard]] int LogResolveArquivos(LogDefinition* def, LogKey* chave, LogFileDefinition* arq);

// Drops the cache entries unused for `idade_s` seconds (0: all).
void LogPurgaCache(LogDefinition* def, int64_t idade_s);

// Stores a file definition back in the cache (after a file identity changed).
void LogAtualizaCache(LogDefinition* def, const LogKey& chave, const LogFileDefinition& arq);

// ---- File header ----------------------------------------------------------------------------------------
//
// FORMAT of slot 0 of each LOG and EXT file (only min(120, record length) bytes are written; integers
// little-endian)
//
//   offset  size  content
//   0       9     date "DD/MM/YY" and a NUL (the key's date)
//   9       4     format "0200" (readers also accept the older "0100")
//   13      1     NUL
//   14      3     "###" in 500K/1M files, else 0
//   17      7     NSU base "%06u" and a NUL in 500K/1M files, else 0
//   24      3     "###" in 500K/1M files, else 0
//   27      4     u32 1: numeric part present (0 in the older format)
//   31      4     u32 flags of the file definition
//   35      4     u32 first slot
//   39      4     u32 record length of this file
//   43      57    zero
//   100     20    the first 20 bytes of the SHA-512 digest of bytes 0..99
inline constexpr std::size_t kCabTamanho = 120;
inline constexpr std::size_t kCabOffData = 0;
inline constexpr std::size_t kCabOffFormato = 9;
inline constexpr std::size_t kCabOffMarca1 = 14;
inline constexpr std::size_t kCabOffBase = 17;
inline constexpr std::size_t kCabOffMarca2 = 24;
inline constexpr std::size_t kCabOffNumerico = 27;
inline constexpr std::size_t kCabOffFlags = 31;
inline constexpr std::size_t kCabOffPrimeiroSlot = 35;
inline constexpr std::size_t kCabOffTamRegistro = 39;
inline constexpr std::size_t kCabOffZeros = 43;
inline constexpr std::size_t kCabOffDigest = 100;
inline constexpr std::size_t kCabTamDigest = 20;
static_assert(kCabOffFormato + 5 == kCabOffMarca1);
static_assert(kCabOffMarca1 + 3 == kCabOffBase && kCabOffBase + 7 == kCabOffMarca2);
static_assert(kCabOffMarca2 + 3 == kCabOffNumerico && kCabOffNumerico + 4 == kCabOffFlags);
static_assert(kCabOffFlags + 4 == kCabOffPrimeiroSlot && kCabOffPrimeiroSlot + 4 == kCabOffTamRegistro);
static_assert(kCabOffTamRegistro + 4 == kCabOffZeros && kCabOffZeros + 57 == kCabOffDigest);
static_assert(kCabOffDigest + kCabTamDigest == kCabTamanho);

inline constexpr char kCabFormatoAtual[] = "0200";
inline constexpr char kCabFormatoAntigo[] = "0100";

// Builds a header in the current format for a file of `tam_registro` bytes per record.
[[nodiscard]] int LogMontaCabecalho(uint8_t out[kCabTamanho], const LogKey& chave,
                                    const LogFileDefinition& arq, uint32_t tam_registro);
// Valid: bytes 0..7 parse as "%d/%m/%y". Intact: valid and the digest matches.
bool LogCabecalhoValido(const uint8_t cab[kCabTamanho]) noexcept;
bool LogCabecalhoIntegro(const uint8_t cab[kCabTamanho]) noexcept;
// The format at offset 9 is "0100" or "0200".
bool LogCabecalhoFormatoConhecido(const uint8_t cab[kCabTamanho]) noexcept;

// What the header procedure decides for a file pair (`CallbackDefinicaoLog`). cab_log / cab_ext are null
// when the file has no header (missing, short, unknown format). Fills the numbering, flags and lengths of
// `arq` and says which headers must be written.
struct LogDecisaoCabecalho {
  bool grava_log = false;
  bool grava_ext = false;
};
[[nodiscard]] int LogDecideCabecalhos(LogDefinition* def, const LogKey& chave, const uint8_t* cab_log,
                                      const uint8_t* cab_ext, uint32_t flags_novos, LogFileDefinition* arq,
                                      LogDecisaoCabecalho* decisao);

// ---- Numbering ------------------------------------------------------------------------------------------

// chrono(t) of a local time: seconds of the day x 500000 / 86400, truncated.
uint32_t LogCronologico(const struct tm& local) noexcept;

// Fresh first slot and NSU base of a new file pair with layout flags `flags` (the 1M base reads the
// previous day's file).
uint32_t LogPrimeiroSlot(const LogDefinition* def, const LogKey& chave, uint32_t flags) noexcept;
[[nodiscard]] int LogBaseNsu(LogDefinition* def, const LogKey& chave, uint32_t flags, uint32_t* base);

// Slots of a file: (size - 1) / record length + 1, 1 for an empty file.
uint32_t LogContaSlots(int64_t tamanho, int tam_registro) noexcept;

// The slot of the next record of a LOG file of `tamanho` bytes: past the slots the file holds and past the
// first slot. A first slot at the top of its range (a header a peer wrote) gives UINT32_MAX, which every
// numbering reports as exhausted, and never wraps round to a low slot that a reader would refuse.
uint32_t LogProximoSlot(int64_t tamanho, const LogFileDefinition& arq) noexcept;

// Slot -> NSU (6 digits and a NUL). In 1M files a slot whose NSU would be "000000" is skipped: *slot moves
// on. KR_ENOBUFS when the file's numbering is exhausted.
[[nodiscard]] int LogSlotParaNsu(const LogFileDefinition& arq, const LogKey& chave, uint32_t* slot,
                                 char nsu[7]);
// NSU -> slot, checked against the day, the base, the first slot and the slot count of a LOG file of
// `tam_log` bytes: KR_EACCES on a mismatch, KR_EINVAL for an NSU that is not 6 digits.
[[nodiscard]] int LogNsuParaSlot(const LogFileDefinition& arq, const LogKey& chave, const char* nsu,
                                 int64_t tam_log, uint32_t* slot);

// ---- Opening a file pair for an operation ---------------------------------------------------------------

// The open files of one operation. The destructor unlocks and closes EXT, then LOG (use LogFechaOperacao
// for the status).
struct LogOperacao {
  LogOperacao() = default;
  ~LogOperacao();
  LogOperacao(const LogOperacao&) = delete;
  LogOperacao& operator=(const LogOperacao&) = delete;

  LogDefinition* def = nullptr;
  LogKey chave;
  LogFileDefinition arq;
  KR_FilePtr log, ext;
  bool log_travado = false, ext_travado = false;
  bool somente_existentes = false;  // a write that must not create the files (rewrites)
};

// Builds the key, resolves the file pair and opens it: `leitura` opens only existing files, a write creates
// them; `compartilhado` opens read-only without locks (the definition's setting is used as well);
// `varredura` skips the company check of reads. `nsu` may be null.
struct LogAberturaOpcoes {
  bool leitura = false;
  bool compartilhado = false;
  bool varredura = false;
  bool somente_existentes = false;  // writes: resolve and open existing files only (rewrites)
};
[[nodiscard]] int LogAbreOperacao(LogDefinition* def, const char* empresa, const char* estab,
                                  const char* mmdd, const char* nsu, const LogAberturaOpcoes& opcoes,
                                  LogOperacao* op);
// Opens the pair of a key already built and resolved (op->def, op->chave and op->arq set).
[[nodiscard]] int LogAbreArquivos(LogOperacao* op);
// Unlocks and closes EXT and LOG (the handles go back to the file-handle cache); the first failure is
// returned. Records are synced by the operations that write them, before this.
[[nodiscard]] int LogFechaOperacao(LogOperacao* op);

// Byte-0 lock: up to 300 attempts without waiting, the injectable pause between them.
[[nodiscard]] int LogTravaByte0(KR_FILE* f);
[[nodiscard]] int LogDestravaByte0(KR_FILE* f);

// Pauses between lock attempts (50 ms) and between record I/O attempts (100 ms), for tests; returns the
// previous lock pause.
unsigned LogDefinePausas(unsigned trava_ms, unsigned io_ms);

// Durability of records: an insert or rewrite syncs the files it wrote (fsync) before it returns, so a
// transaction whose NSU went out is on disk. Turning it off is for measuring its cost (benchmarks) and
// never for a running system. Returns the previous setting.
bool LogDefineSincronia(bool sincroniza);
// Syncs a file written by a record operation, when syncing is on.
[[nodiscard]] int LogSincroniza(KR_FILE* f);

// ---- Records --------------------------------------------------------------------------------------------

// Reads the main record of `slot` (and the extension record when `extensao` is given and the predicate
// says there is one), checks the network and company fields, unscrambles and copies out cut to the
// definition's lengths. On failure both buffers are zeroed. KR_ENOENT for a network or company mismatch.
[[nodiscard]] int LogLeRegistro(LogOperacao* op, uint32_t slot, void* principal, void* extensao);

// Rewrites the record at `slot` (a rewrite once its slot is known): the rewrite counter, the
// extension record at the slot its pointer names, the main record, the export record.
[[nodiscard]] int LogRegravaRegistro(LogOperacao* op, uint32_t slot, void* principal, const void* extensao,
                                     int flags);

// Scrambles the protected regions of a main record and its extension record (e may be null) in place.
void LogEmbaralhaRegistros(const LogDefinition* def, uint8_t* p, std::size_t tp, uint8_t* e, std::size_t te);

// Hands the record as stored (protected regions scrambled) to the mirror writer; its failures never fail
// the log operation.
void LogEscreveEspelho(const LogOperacao& op, const uint8_t* principal, std::size_t tp,
                       const uint8_t* extensao, std::size_t te, int flags);

// A record buffer: on the stack for the usual lengths (no allocation per operation), on the heap beyond
// them. Aloca gives n zero bytes, false when there is no memory for them.
class LogBufferRegistro {
 public:
  LogBufferRegistro() = default;
  LogBufferRegistro(const LogBufferRegistro&) = delete;
  LogBufferRegistro& operator=(const LogBufferRegistro&) = delete;
  [[nodiscard]] bool Aloca(std::size_t n);
  uint8_t* data() { return dados_; }
  uint8_t& operator[](std::size_t i) { return dados_[i]; }

 private:
  uint8_t pilha_[2048];
  std::vector<uint8_t> heap_;
  uint8_t* dados_ = pilha_;
};

// Positional record I/O with the retries of the log (5 attempts, a short transfer counts as KR_EILSEQ).
[[nodiscard]] int LogLeBytes(KR_FILE* f, int64_t pos, void* buf, std::size_t len);
[[nodiscard]] int LogGravaBytes(KR_FILE* f, int64_t pos, const void* buf, std::size_t len);

// Scrambling of a protected region (`tamanho` = n + 1 bytes). Only a field starting with '0'..'9' is
// scrambled and only one starting with 'a'..'j' unscrambled; anything else is left as it is.
void LogEmbaralha(uint8_t* campo, std::size_t tamanho) noexcept;
void LogDesembaralha(uint8_t* campo, std::size_t tamanho) noexcept;

// ---- Messages -------------------------------------------------------------------------------------------

// A message of the log (context "NBIBLLOG", routine `rotina`, source "nbibllog", `linha`), built in a
// 384-byte buffer.
void LogMensagem(const char* rotina, int linha, const char* fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// True when the warning of `chave` may be written now (and suppresses it for `intervalo_ms`).
bool LogAvisoPermitido(LogDefinition* def, const std::string& chave, int64_t intervalo_ms);
