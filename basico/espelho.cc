/*
 * Builds one binary mirror record from the log layer's data, stamped with the local time, and
 * appends it to a daily export file. InsereLogTransferencia first checks the switch, which is read
 * once and cached in an atomic. It then encodes the record and derives the file name, and only
 * then touches the file. Opening, locking byte 0 and writing at the end are each retried with a
 * shared pause that a test can change. Unlocking and closing are attempted after a failed write,
 * and the first failure is returned.
 */
#include "espelho.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kr_file.h"
#include "kr_filecache.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_trace.h"

namespace {

constexpr char kTag[] = "ESPELHO";
constexpr char kArquivoIni[] = "/zentu/./config/zentu.ini";
constexpr char kDiretorio[] = "/zentu/./espelho.log";

constexpr char kMsgAbertura[] = "Erro %s na abertura de log exportacao";
constexpr char kMsgLock[] = "Erro %s lock log exportacao";
constexpr char kMsgSeek[] = "Erro %s seek log exportacao";
constexpr char kMsgWrite[] = "Erro %s write log exportacao";
constexpr char kMsgUnlock[] = "Erro %s unlock log exportacao";

// Maximum attempts for opening, locking and writing. Each attempt after the first is preceded by a
// Pausa.
constexpr int kTentativasAbertura = 10;
constexpr int kTentativasLock = 300;
constexpr int kTentativasEscrita = 100;
constexpr unsigned kManterAbertoMs = 30000;

// -1: not read yet in this process.
std::atomic<int> g_gera_espelho{-1};
// The pause between attempts in milliseconds, read at every sleep, so EspelhoDefinePausa affects
// retries already under way.
std::atomic<unsigned> g_pausa_ms{50};

void Pausa() {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_pausa_ms.load()));
}

bool EspelhoLigado() {
  int v = g_gera_espelho.load();
  if (v < 0) {
    // Two threads arriving together may both read the ini. Each stores the same normalised 0 or 1
    // when the file is unchanged.
    v = KR_InifileGetInt("EspelhoLog", "GeraEspelhoLog", 0, kArquivoIni) != 0 ? 1 : 0;
    g_gera_espelho.store(v);
  }
  return v != 0;
}

// Low byte first: 4096 is written as 0x00 0x10.
void PutU16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// `text` cut to `width`, right-aligned in the field, `fill` on the left.
void PutDireita(uint8_t* campo, std::size_t width, const char* text, char fill) {
  // strnlen stops at `width`, so longer text keeps only its first characters. For example, "123"
  // in a width-6 field with fill '0' becomes "000123". A null text fills the whole field, and no
  // terminator is written.
  const std::size_t len = text != nullptr ? strnlen(text, width) : 0;
  std::memset(campo, fill, width - len);
  if (len > 0) std::memcpy(campo + width - len, text, len);
}

// Appends up to `len` bytes of `src` at out[*pos], never past `fim`.
void Acrescenta(uint8_t* out, std::size_t* pos, std::size_t fim, const void* src, std::size_t len) {
  // The caller keeps *pos <= fim. Data past `fim` is cut off silently, and *pos advances only by
  // what was copied.
  const std::size_t n = std::min(len, fim - *pos);
  if (n > 0) std::memcpy(out + *pos, src, n);
  *pos += n;
}

int AbreArquivo(KR_FilePtr& f, const char* nome) {
  const KR_FileOptions opcoes{KR_FILE_SHARE_DENY_NONE, KR_FILE_HINT_SEQUENTIAL, false};
  bool criou_diretorio = false;
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < kTentativasAbertura; ++tentativa) {
    if (tentativa > 0) Pausa();
    rc = KR_FileCacheOpen(f, nome, KR_FILE_WRITE | KR_FILE_OPEN_ALWAYS, &opcoes, kManterAbertoMs);
    // The directory is created at most once per call. After creating it, the open is retried
    // immediately within the same attempt instead of waiting a pause.
    if (rc == KR_ENOENT && !criou_diretorio) {
      // The export folder is ours to keep: an operator who switches the mirror on expects files, not
      // a message per transaction.
      criou_diretorio = true;
      if (KR_PathCreateDirectory(kDiretorio) == KR_SUCCESS) {
        rc = KR_FileCacheOpen(f, nome, KR_FILE_WRITE | KR_FILE_OPEN_ALWAYS, &opcoes, kManterAbertoMs);
      }
    }
    if (rc == KR_SUCCESS) return rc;
  }
  return rc;
}

// Only contention is worth waiting for; any other failure would fail the same way 300 times.
bool LockEmUso(int rc) {
  return rc == KR_EAGAIN || rc == KR_EACCES || rc == KR_EINTR;
}

int Trava(KR_FILE* f) {
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < kTentativasLock; ++tentativa) {
    if (tentativa > 0) Pausa();
    rc = KR_FileLock(f, 0, 1, false);
    // Any status other than success or contention is returned at once, without waiting.
    if (rc == KR_SUCCESS || !LockEmUso(rc)) return rc;
  }
  return rc;
}

// Writes the record at the end of the file; `*falhou_seek` tells which step failed last.
int EscreveNoFim(KR_FILE* f, const uint8_t* reg, std::size_t total, bool* falhou_seek) {
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < kTentativasEscrita; ++tentativa) {
    if (tentativa > 0) Pausa();
    int64_t fim = 0;
    // Origin 2 seeks to the end. The resulting offset is where this attempt writes, and where the
    // file is cut back to if the write falls short.
    rc = KR_FileSeek(f, 0, 2, &fim);
    *falhou_seek = rc != KR_SUCCESS;
    if (rc != KR_SUCCESS) continue;
    std::size_t movidos = 0;
    rc = KR_FileWrite(f, fim, reg, total, &movidos);
    if (rc == KR_SUCCESS && movidos == total) return KR_SUCCESS;
    if (movidos > 0 || rc == KR_SUCCESS) {
      // Half a record would end the transfer process's reading there: take it back before retrying.
      (void)KR_FileSetSize(f, fim);
      // A short write that reported success is turned into a failure, so the loop retries and, if
      // this was the last attempt, a failure is returned.
      rc = KR_EBADF;
    }
  }
  return rc;
}

}  // namespace

std::size_t EspelhoCodificaRegistro(const EspelhoDados& d, const KR_TimeParts& agora, bool estendido,
                                    uint8_t* out) noexcept {
  // The counter prefix needs both the request and a counter, so a record with contador -1 stays in
  // format 4096 even when `estendido` is set.
  const bool com_contador = estendido && d.contador >= 0;
  PutU16LE(out + kEspOffFormato, com_contador ? kEspFormatoEstendido : kEspFormatoPrincipal);
  PutU16LE(out + kEspOffOperacao, static_cast<uint16_t>(d.operacao));
  PutU16LE(out + kEspOffZero, 0);
  PutU16LE(out + kEspOffRede, static_cast<uint16_t>(d.rede));
  // The month is stored 0-based and the year counted from 1900, matching the layout in the header.
  const int campos[kEspCamposHora] = {agora.second,  agora.minute,    agora.hour,
                                      agora.day,     agora.month - 1, agora.year - 1900,
                                      agora.weekday, agora.yearday,   agora.isdst};
  for (std::size_t i = 0; i < kEspCamposHora; ++i) {
    PutU32LE(out + kEspOffHora + 4 * i, static_cast<uint32_t>(campos[i]));
  }
  PutDireita(out + kEspOffData, kEspTamData, d.data, '0');
  PutDireita(out + kEspOffEmpresa, kEspTamEmpresa, d.empresa, '*');
  PutDireita(out + kEspOffNsu, kEspTamNsu, d.nsu, '0');

  std::size_t pos = kEspOffDados;
  const std::size_t fim = kEspRegistroMax;
  if (com_contador) {
    uint8_t prefixo[kEspPrefixoEstendido];
    PutU16LE(prefixo, 1);
    // Only the low byte of the counter is stored. The header limits it to 0..255.
    prefixo[2] = static_cast<uint8_t>(d.contador);
    Acrescenta(out, &pos, fim, prefixo, sizeof prefixo);
  }
  if (d.principal != nullptr) Acrescenta(out, &pos, fim, d.principal, d.tam_principal);
  if (d.extensao_reg != nullptr && d.faixas != nullptr) {
    const auto* ext = static_cast<const uint8_t*>(d.extensao_reg);
    for (std::size_t i = 0; i < d.n_faixas; ++i) {
      const EspelhoFaixa& r = d.faixas[i];
      // Ranges that start beyond the extension record are skipped, and a range running past its
      // end is shortened to what the record holds.
      if (r.offset >= d.tam_extensao) continue;
      Acrescenta(out, &pos, fim, ext + r.offset, std::min<std::size_t>(r.length, d.tam_extensao - r.offset));
    }
  }
  // The stored length excludes the field itself. A record with no data is 68 bytes long and stores
  // 66, and the largest, 4164, stores 4162.
  PutU16LE(out + kEspOffTamanho, static_cast<uint16_t>(pos - 2));
  return pos;
}

int EspelhoNomeArquivo(const EspelhoDados& d, const KR_TimeParts& agora, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return KR_EINVAL;
  char dia[16];
  int rc = KR_DateFormatParts(KR_DATEFMT_YYYYMMDD, &agora, dia, sizeof dia);
  if (rc != KR_SUCCESS) return rc;
  char ext[16];
  if (d.extensao != nullptr && d.extensao[0] != '\0') {
    // The `ext` buffer cuts an operation-supplied extension to 15 characters.
    std::snprintf(ext, sizeof ext, "%s", d.extensao);
  } else if (d.rede == 112 || d.rede == 125 || d.rede == 901) {
    std::snprintf(ext, sizeof ext, "%03d", d.rede);
  } else {
    std::snprintf(ext, sizeof ext, "log");
  }
  const int len = std::snprintf(out, size, "%s/%s.%s", kDiretorio, dia, ext);
  if (len < 0 || static_cast<std::size_t>(len) >= size) {
    // On truncation the caller gets an empty string, never a partial path.
    out[0] = '\0';
    return KR_ENAMETOOLONG;
  }
  return KR_SUCCESS;
}

int InsereLogTransferencia(const EspelhoDados& d) {
  KR_TRACE_ROUTINE(kTag);
  if (!EspelhoLigado()) return KR_SUCCESS;
  // A null main record is allowed only with size 0, since the encoder would skip it but the size
  // would suggest data.
  if (d.principal == nullptr && d.tam_principal > 0) return KR_EINVAL;
  KR_TimeParts agora{};
  int rc = KR_TimeLocal(&agora);
  if (rc != KR_SUCCESS) return rc;
  uint8_t reg[kEspRegistroMax];
  // The extended format's switch is not settled; the plain format carries everything the transfer needs.
  const std::size_t total = EspelhoCodificaRegistro(d, agora, false, reg);
  char nome[KR_PATH_MAX];
  rc = EspelhoNomeArquivo(d, agora, nome, sizeof nome);
  if (rc != KR_SUCCESS) return rc;

  KR_FilePtr f;
  rc = AbreArquivo(f, nome);
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgAbertura, KR_StatusName(rc));
    return rc;
  }
  rc = Trava(f.get());
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgLock, KR_StatusName(rc));
    (void)KR_FileClose(f);
    return rc;
  }
  bool falhou_seek = false;
  rc = EscreveNoFim(f.get(), reg, total, &falhou_seek);
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, falhou_seek ? kMsgSeek : kMsgWrite, KR_StatusName(rc));
  }
  // Unlock runs even after a failed write. A write failure's status still takes precedence over an
  // unlock failure.
  const int rc_unlock = KR_FileUnlock(f.get(), 0, 1);
  if (rc_unlock != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgUnlock, KR_StatusName(rc_unlock));
    if (rc == KR_SUCCESS) rc = rc_unlock;
  }
  const int rc_close = KR_FileClose(f);
  // The close status is returned only when every earlier step succeeded.
  return rc != KR_SUCCESS ? rc : rc_close;
}

void EspelhoReiniciaConfiguracao() {
  // Storing -1 makes the next EspelhoLigado call read the ini again.
  g_gera_espelho.store(-1);
}

unsigned EspelhoDefinePausa(unsigned ms) {
  // exchange returns the previous pause, so a test can restore it afterwards.
  return g_pausa_ms.exchange(ms);
}
