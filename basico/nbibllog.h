// The transaction log: one fixed-length record per transaction in the day's file pair (LOG and EXT),
// the record's slot derived from its six-digit NSU, shared with the other processes of the middleware.
//
// A process defines its log once (KR_LogDefine), then inserts records (KR_LogInsereCacheV, which allocates
// the NSU and fills the caller's output items), reads them back by company, NSU and date (KR_LogLeCache)
// and rewrites them in place (KR_LogGravaCache). Where an operation takes a definition, null means the
// process's own definition made by KR_LogDefine (initialised once per process on first use).
//
// Concurrency: processes share a day's files through an exclusive lock on byte 0 of each file, held for the
// whole of one operation, so "file size -> next slot -> write" is atomic across processes. Within a process
// any thread may call any operation; the definition's tables have their own mutexes, taken inside the
// module lock.
//
// Durability: an insert or rewrite returns success only after its record reached the disk (fdatasync of
// the files it wrote), because the NSU it hands out goes to the host and the point of sale at once: a
// transaction that the host approved must never be missing from the log after a power cut.
//
// Messages are written through the trace with the context "NBIBLLOG" (the source `nbibllog` and its line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kr_status.h"

struct LogDefinition;

struct LogDefinitionDeleter {
  void operator()(LogDefinition* def) const noexcept;
};
using LogDefinitionPtr = std::unique_ptr<LogDefinition, LogDefinitionDeleter>;

// Tells whether a main record has an extension record (the log's extension predicate).
using LogPredicadoExtensao = bool (*)(const void* principal);

// ---- Definition -----------------------------------------------------------------------------------------

// Allocates an empty definition with its file-definition cache and warning limiter.
[[nodiscard]] int KR_LogInicializa(LogDefinitionPtr& out);

// Frees the definition (out is emptied); the first failure of releasing its tables is returned.
[[nodiscard]] int KR_LogFinaliza(LogDefinitionPtr& def);

// Defines the process's log, reading "/zentu/./config/conflog.ini":
//   extensao          the log's file extension, 3 characters ("dat")
//   tam_principal     main record length (> 0)
//   marcador_ext      null: no extension file; else any 3-character text (EXT files are always named with
//                     the network number "%03d")
//   tam_extensao      extension record length (>= 1 with an extension file)
//   offset_ponteiro   where the main record holds the u32 LE slot of its extension record (0..main - 4)
//   predicado         required with an extension file
//   rede              network number 0..999
//   prot_*            protected (scrambled) regions of the main and of the extension record; offsets of
//                     the extension region count from the start of the main record; length <= 0: none.
// KR_EINVAL for the argument rules above. The file-definition cache and the establishment table are
// emptied. The module: KR_LogDefine("dat", 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0).
[[nodiscard]] int KR_LogDefine(const char* extensao, int tam_principal, const char* marcador_ext,
                               int tam_extensao, int offset_ponteiro, LogPredicadoExtensao predicado,
                               int rede, int prot_offset, int prot_tam, int prot_ext_offset,
                               int prot_ext_tam);

// The same for a definition of the caller's own (def non-null), for processes that keep several logs.
[[nodiscard]] int KR_LogDefineEm(LogDefinition* def, const char* extensao, int tam_principal,
                                 const char* marcador_ext, int tam_extensao, int offset_ponteiro,
                                 LogPredicadoExtensao predicado, int rede, int prot_offset, int prot_tam,
                                 int prot_ext_offset, int prot_ext_tam);

// The optional field descriptors of a definition (offset from the start of the main record; offsets at or
// past the main length address the extension record). A negative offset or a length <= 0 clears it.
enum class LogCampoId : int {
  kEmpresa = 0,             // company code, 8..9 bytes: a read checks it against the key's company
  kRede = 1,                // network number, 1 byte or u16 LE: a read checks it
  kEstabelecimento = 2,     // establishment, 8..9 bytes
  kExportacao1 = 3,         // carried for the export record, 6..33 bytes
  kExportacao2 = 4,         // 1 byte
  kExportacao3 = 5,         // 8..65 bytes
  kByte1 = 6,               // 1 byte
  kByte2 = 7,               // 1 byte
  kContadorRegravacao = 8,  // 1 byte: the record's rewrite counter (1 on insert, + 1 per rewrite)
  kExportacao4 = 9,         // 2..4 bytes
};
[[nodiscard]] int KR_LogDefineCampo(LogDefinition* def, LogCampoId campo, int offset, int tamanho);

// Export ranges of the extension record for the mirror record: `quantidade` (0..50) pairs of int (offset,
// length) follow. KR_EINVAL beyond 50 or for a negative value. Defining the log resets them (to the whole
// extension record when there is one).
[[nodiscard]] int KR_LogDefineExportacaoV(LogDefinition* def, int quantidade, ...);

// Shared read-only mode: files are opened read-only and without locks; inserts and rewrites are refused
// with KR_EACCES. For processes that only read another's log (def null: the process's definition).
[[nodiscard]] int KR_LogDefineCompartilhado(LogDefinition* def, bool compartilhado);

// The definition an operation works on: `def` itself, or the process's definition for null (initialised
// once). For the scans and the other layers built on this library.
[[nodiscard]] int KR_LogObtemDefinicao(LogDefinition* def, LogDefinition** out);

// ---- Operations -----------------------------------------------------------------------------------------

// Output items of an insert: a code and a caller buffer of the size the code names.
inline constexpr int KR_LOG_SAIDA_NSU = 1;              // 6 chars
inline constexpr int KR_LOG_SAIDA_NSU_Z = 2;            // 6 chars + NUL
inline constexpr int KR_LOG_SAIDA_MMDD = 3;             // 4 chars
inline constexpr int KR_LOG_SAIDA_MMDD_Z = 4;           // 4 chars + NUL
inline constexpr int KR_LOG_SAIDA_YYMMDD = 5;           // 6 chars
inline constexpr int KR_LOG_SAIDA_YYMMDD_Z = 6;         // 6 chars + NUL
inline constexpr int KR_LOG_SAIDA_YYYYMMDD = 7;         // 8 chars
inline constexpr int KR_LOG_SAIDA_YYYYMMDD_Z = 8;       // 8 chars + NUL
inline constexpr int KR_LOG_SAIDA_HHMMSS = 9;           // 6 chars, local time
inline constexpr int KR_LOG_SAIDA_HHMMSS_Z = 10;        // 6 chars + NUL
inline constexpr int KR_LOG_SAIDA_MMDDHHMMSS = 11;      // 10 chars
inline constexpr int KR_LOG_SAIDA_YYYY = 12;            // 4 chars
inline constexpr int KR_LOG_SAIDA_UTC_HHMMSS = 13;      // 6 chars, UTC now
inline constexpr int KR_LOG_SAIDA_UTC_HHMMSS_Z = 14;    // 6 chars + NUL
inline constexpr int KR_LOG_SAIDA_UTC_MMDDHHMMSS = 15;  // 10 chars
inline constexpr int KR_LOG_SAIDA_BCD_NSU = 16;         // 3 bytes packed BCD
inline constexpr int KR_LOG_SAIDA_BCD_MMDD = 17;        // 2 bytes
inline constexpr int KR_LOG_SAIDA_BCD_HHMMSS = 18;      // 3 bytes
inline constexpr int KR_LOG_SAIDA_BCD_MMDDHHMMSS = 19;  // 5 bytes
inline constexpr int KR_LOG_SAIDA_NSU_B36 = 20;         // 4 chars, base 36, '0'-padded
inline constexpr int KR_LOG_SAIDA_NSU_B36_Z = 21;       // 4 chars + NUL

struct LogItemSaida {
  int codigo;
  void* destino;
};

// Bit 0 of `flags` of insert and rewrite: the rewrite flag handed to the export record.
inline constexpr int KR_LOG_FLAG_REGRAVACAO = 0x1;

// Inserts a record: allocates the NSU, writes the extension record (when the log has one and `extensao` is
// given) and the main record, then fills the output items: pairs (int code, void* destination) ended by a
// code 0. Unknown codes are skipped. `principal` is changed: the rewrite counter (when defined) becomes 1
// and the extension pointer receives the extension slot. `mmdd` null: today.
[[nodiscard]] int KR_LogInsereCacheV(LogDefinition* def, const char* empresa, const char* estab,
                                     void* principal, void* extensao, const char* mmdd, int flags, ...);
// The same with an array of output items.
[[nodiscard]] int KR_LogInsereCache(LogDefinition* def, const char* empresa, const char* estab,
                                    void* principal, void* extensao, const char* mmdd, int flags,
                                    const LogItemSaida* itens, std::size_t n_itens);

// Reads the record of `nsu` on day `mmdd` (null: today) into the caller's buffers (the definition's
// lengths); on failure both are zeroed. `extensao` may be null.
[[nodiscard]] int KR_LogLeCache(LogDefinition* def, const char* empresa, const char* estab, void* principal,
                                void* extensao, const char* nsu, const char* mmdd);

// Rewrites the record of `nsu` in place. The rewrite counter in `principal` (when defined and non-zero) is
// incremented first.
[[nodiscard]] int KR_LogGravaCache(LogDefinition* def, const char* empresa, const char* estab,
                                   void* principal, const void* extensao, const char* nsu, const char* mmdd,
                                   int flags);

// Reads as KR_LogLeCache for the company that the establishment table gives for `estab`; KR_ENOENT when
// the establishment is unknown.
[[nodiscard]] int KR_LogLeCacheViaEstab(LogDefinition* def, const char* estab, void* principal,
                                        void* extensao, const char* nsu, const char* mmdd);
