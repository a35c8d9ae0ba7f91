// Scans of the transaction log: every record of one day's log files, for one company or for every company
// configured in the middleware, forwards or backwards, with the record last read rewritable on the way.
//
//   LogBuscaPtr busca;
//   int st = KR_LogIniciaBusca(nullptr, busca, nullptr, nullptr, "0306", nullptr, KR_LOG_BUSCA_TRAS, false);
//   while (st == KR_SUCCESS && (st = KR_LogLeBusca(nullptr, busca.get(), reg, nullptr)) == KR_SUCCESS) {
//     ...  // optionally KR_LogGravaBusca(nullptr, busca.get(), reg, nullptr, flags)
//   }
//   // st is KR_FINISHED after the last record
//   (void)KR_LogFinalizaBusca(nullptr, busca);
//
// The companies of a scan without a company are the names of the files "????????.cnf" in
// "/zentu/./config". A day file shared by several companies is scanned once; the company check of a read is
// skipped then, so every record of every company in it is returned. Records of another network are skipped
// when the definition has a network field; the module's own definition has none (it defines only the
// protected region), and its visitors test byte 140 themselves.
//
// Scans take no locks: they open the files read-only, so records written by other processes while a scan
// runs may or may not be seen. A rewrite (KR_LogGravaBusca) goes through the log's ordinary rewrite, which
// locks the file for the write.
//
// A scan belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "kr_process.h"
#include "kr_status.h"
#include "nbibllog.h"

struct LogBusca;

struct LogBuscaDeleter {
  void operator()(LogBusca* busca) const noexcept;
};
// Letting a scan go closes its files and frees it, as KR_LogFinalizaBusca does.
using LogBuscaPtr = std::unique_ptr<LogBusca, LogBuscaDeleter>;

inline constexpr int KR_LOG_BUSCA_FRENTE = 0;  // increasing slots: oldest record first
inline constexpr int KR_LOG_BUSCA_TRAS = 1;    // decreasing slots: newest record first

// Starts a scan of the day `mmdd` (null: today; the date is fixed when the scan starts, so a scan running
// over midnight stays on its day) and positions it before its first record.
//   empresa   the company to scan, or null / "" for every company with a ".cnf" file;
//   estab     the establishment (layouts with an establishment directory), may be null;
//   nsu       null: from the end of the file in the direction given (first slot for forwards, last for
//             backwards); else the scan starts at that NSU's record, or just past it with `apos`, in the
//             direction given (the first company's file only);
//   direcao   KR_LOG_BUSCA_FRENTE or KR_LOG_BUSCA_TRAS.
// Returns KR_SUCCESS with `out` holding the scan; otherwise `out` is empty and the status says why:
//   KR_FINISHED  no company, or no day file for any of them;
//   KR_ENODATA   the day files found hold no record;
//   KR_EINVAL    a bad argument (direction, date, NSU text);
//   KR_ENOMEM    no memory for the scan;
//   otherwise    the errors of opening the first file, or of the NSU's slot (KR_EACCES: not of this file).
// Day files that exist but hold no record are passed over for the next company's.
[[nodiscard]] int KR_LogIniciaBusca(LogDefinition* def, LogBuscaPtr& out, const char* empresa,
                                    const char* estab, const char* mmdd, const char* nsu, int direcao,
                                    bool apos);

// Reads the next record in the scan's direction into `principal` (the definition's main length) and, when
// not null, `extensao`. KR_FINISHED after the last record of the last file; any other failure is the
// read's, and the scan may be read again past it.
[[nodiscard]] int KR_LogLeBusca(LogDefinition* def, LogBusca* busca, void* principal, void* extensao);

// Rewrites the record last read (the log's rewrite, in write mode with the file's lock, under the NSU of
// the scan's current slot). KR_EINVAL when no record has been read yet or the scan has ended.
[[nodiscard]] int KR_LogGravaBusca(LogDefinition* def, LogBusca* busca, void* principal, const void* extensao,
                                   int flags);

// Closes the scan's files and frees it; `busca` is emptied. An empty scan is success.
[[nodiscard]] int KR_LogFinalizaBusca(LogDefinition* def, LogBuscaPtr& busca);

// The NSU (6 digits) and day ("MMDD") of the record last read, for callers that report what they visit.
// KR_EINVAL when no record has been read yet.
[[nodiscard]] int KR_LogBuscaPosicao(const LogBusca* busca, char nsu[7], char mmdd[5]);

// ---- Scan of recent days --------------------------------------------------------------------------------

// First form: called with the day "MMDD" of the record. A negative result rewrites the record from the
// (changed) buffers before the scan goes on; a result with bit 0 set ends that day's scan (-1 does both).
using LogVisitanteDia = short (*)(void* principal, void* extensao, const char* mmdd);
// Second form: `buffer` is the scan's own scratch area of the size given (+ 1 byte, zeroed at the start
// and kept across records and days). A non-zero result ends that day's scan.
using LogVisitanteBuffer = int (*)(void* principal, void* extensao, void* buffer);

// Visits every record of today's log and of the `dias_anteriores` days before it, newest day first, every
// company of each day, each file backwards (newest record first), with one of the two visitors (the first
// form when both are given).
//
// `em_thread` false: runs here and returns 0 when the days have been walked (a day whose scan cannot
// start is passed over), KR_EINVAL without a visitor or with dias_anteriores < 0, KR_ENOMEM.
// `em_thread` true: returns once the scan runs in a thread of its own (or the status of starting it). With
// `thread` non-null the thread is handed over there and its result is the scan's status; the caller joins
// it. Otherwise the library keeps it: KR_LogAguardaVarreduras joins such threads, and the process joins
// the last of them at exit so that no rewrite is cut short.
[[nodiscard]] int KR_LogVarreTudo(LogDefinition* def, int dias_anteriores, LogVisitanteDia visitante_dia,
                                  LogVisitanteBuffer visitante_buffer, bool em_thread, std::size_t tam_buffer,
                                  KR_Thread* thread = nullptr);

// Waits for every scan thread started by KR_LogVarreTudo without a thread handle, and returns the first
// failure among their results.
[[nodiscard]] int KR_LogAguardaVarreduras();
