// The day's file pair of the transaction log: keys, paths, headers, numbering, opening and record I/O.
#include "nbibllog_arquivo.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "espelho.h"
#include "kr_crypto.h"
#include "kr_filecache.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_time.h"
#include "kr_trace.h"

namespace {

constexpr char kFonte[] = "nbibllog";

constexpr char kMsgSobrescrito[] = "ALERTA: Arquivo '%s' foi sobrescrito por um processo externo ao Zentu";
constexpr char kMsgCorrompido[] = "Arquivo '%s' com cabecalho corrompido";
constexpr char kMsgErroCabecalho[] = "Erro ao manipular o cabecalho do arquivo '%s'";

constexpr int kTentativasTrava = 300;
constexpr int kTentativasIo = 5;
constexpr unsigned kManterAbertoCabecalhoMs = 30000;
constexpr unsigned kManterAbertoAntigoMs = 30000;
constexpr unsigned kManterAbertoHojeMs = 3600000;
constexpr int64_t kAvisoSobrescritoMs = 60000;

// Record lengths that a header may carry. A zero length would divide by zero when slots are counted; a
// huge one is a header damaged in a way its digest could not catch (written so by a faulty peer).
constexpr uint32_t kTamRegistroMax = 1u << 20;

std::atomic<unsigned> g_pausa_trava_ms{50};
std::atomic<unsigned> g_pausa_io_ms{100};
std::atomic<bool> g_sincroniza{true};

void Pausa(unsigned ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Zero-filled buffer of n bytes; false when there is no memory for it.
bool Aloca(std::vector<uint8_t>& v, std::size_t n) {
  try {
    v.assign(n, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool Digito(uint8_t c) {
  return c >= '0' && c <= '9';
}

// `n` decimal digits of v, zero-padded ("%0nu" for v < 10^n), without a formatting call.
void Digitos(char* out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Decimal digits of a fixed field, up to the first non-digit (the NUL of "%06u").
uint32_t DecimalFixo(const uint8_t* p, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n && Digito(p[i]); ++i)
    v = v * 10 + (p[i] - '0');
  return v;
}

bool ContencaoTrava(int rc) {
  return rc == KR_EAGAIN || rc == KR_EACCES || rc == KR_EINTR;
}

// A company or establishment code becomes a folder name in some layouts: one that could climb out of
// the log folder is refused rather than opened.
bool CodigoSeguroParaCaminho(const char* codigo) {
  if (std::strchr(codigo, '/') != nullptr || std::strchr(codigo, '\\') != nullptr) return false;
  return std::strcmp(codigo, ".") != 0 && std::strcmp(codigo, "..") != 0;
}

// The group code of a company for a network (6 characters). The shared company configuration that would
// supply it is not part of this system, so no company has one and the group layouts are always skipped.
bool CodigoGrupo(const char* /*empresa*/, int /*rede*/, char (&grupo)[7]) {
  grupo[0] = '\0';
  return false;
}

int Formata(char* out, std::size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int Formata(char* out, std::size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return KR_ENAMETOOLONG;
  }
  return KR_SUCCESS;
}

// The cache key "%.8s%.8s%.8s%04d" (company, establishment, date, network), built without allocating or
// formatting: every operation looks its file pair up.
struct ChaveCache {
  char texto[40];
  std::size_t n = 0;
  ChaveCache(const LogDefinition* def, const LogKey& k) {
    for (const char* campo : {k.empresa, k.estab, k.data}) {
      const std::size_t len = strnlen(campo, 8);
      std::memcpy(texto + n, campo, len);
      n += len;
    }
    // The network is 0..999 once defined; anything else is formatted as before.
    const int rede = def->rede % 10000;
    if (rede >= 0) {
      for (int d = 1000; d > 0; d /= 10)
        texto[n++] = static_cast<char>('0' + rede / d % 10);
      texto[n] = '\0';
    } else {
      const int m = std::snprintf(texto + n, sizeof texto - n, "%04d", rede);
      n += m > 0 ? static_cast<std::size_t>(m) : 0;
    }
  }
  std::string_view vista() const { return std::string_view(texto, n); }
};

bool ExtensaoDat(const LogDefinition* def) {
  return strcasecmp(def->extensao, "dat") == 0;
}

// ---- Paths ----------------------------------------------------------------------------------------------

// Builds both paths of layout `flags`. The LOG file carries the log's extension, or the network's with
// 0x002; EXT files always carry the network's. The company + establishment layout keeps the log's own.
int MontaCaminhos(const LogDefinition* def, const LogKey& k, uint32_t flags, const char* grupo,
                  LogFileDefinition* arq) {
  const char* d = def->diretorio;
  const char* mmdd = k.data + 4;
  const char* nnn = def->extensao_ext;
  const char* e = (flags & kLogFlagRede) ? nnn : def->extensao;
  int rc;
  if (flags & kLogFlagEstab) {
    if (!CodigoSeguroParaCaminho(k.empresa) || !CodigoSeguroParaCaminho(k.estab)) return KR_EINVAL;
    rc = Formata(arq->caminho_log, kLogCaminhoMax, "%s/empresas/%.8s/%.8s/LOG_%.4s.%s", d, k.empresa, k.estab,
                 mmdd, def->extensao);
    if (rc == KR_SUCCESS)
      rc = Formata(arq->caminho_ext, kLogCaminhoMax, "%s/empresas/%.8s/%.8s/EXT_%.4s.%s", d, k.empresa,
                   k.estab, mmdd, nnn);
  } else if (flags & kLogFlagGrupo) {
    if (!CodigoSeguroParaCaminho(grupo)) return KR_EINVAL;
    rc = Formata(arq->caminho_log, kLogCaminhoMax, "%s/grupos/%.6s/LOG_%.4s.%s", d, grupo, mmdd, e);
    if (rc == KR_SUCCESS)
      rc = Formata(arq->caminho_ext, kLogCaminhoMax, "%s/grupos/%.6s/EXT_%.4s.%s", d, grupo, mmdd, nnn);
  } else if (flags & kLogFlagEmpresa) {
    if (!CodigoSeguroParaCaminho(k.empresa)) return KR_EINVAL;
    rc = Formata(arq->caminho_log, kLogCaminhoMax, "%s/empresas/%.8s/LOG_%.4s.%s", d, k.empresa, mmdd, e);
    if (rc == KR_SUCCESS)
      rc = Formata(arq->caminho_ext, kLogCaminhoMax, "%s/empresas/%.8s/EXT_%.4s.%s", d, k.empresa, mmdd, nnn);
  } else {
    rc = Formata(arq->caminho_log, kLogCaminhoMax, "%s/LOG_%.4s.%s", d, mmdd, e);
    if (rc == KR_SUCCESS) rc = Formata(arq->caminho_ext, kLogCaminhoMax, "%s/EXT_%.4s.%s", d, mmdd, nnn);
  }
  if (rc != KR_SUCCESS) {
    arq->caminho_log[0] = arq->caminho_ext[0] = '\0';
    LogMensagem("DefineCorrente", __LINE__, "Nome de arquivo de log longo demais em '%s'", d);
  }
  return rc;
}

bool Existe(const char* caminho) {
  return KR_PathExists(caminho) == KR_SUCCESS;
}

// Reads the whole file as 214-byte records from slot 1 and tells whether one of them is of the network
// (byte 140, or the u16 at 210 when byte 140 is 0) and/or of the company (bytes 185..192).
constexpr std::size_t kRegDat = 214;
constexpr std::size_t kDatOffRede = 140;
constexpr std::size_t kDatOffRedeAlt = 210;
constexpr std::size_t kDatOffEmpresa = 185;

bool TemRegistroDe(const char* caminho, int rede, const char* empresa, bool checa_rede, bool checa_empresa) {
  KR_FilePtr f;
  if (KR_FileOpen(f, caminho, KR_FILE_READ | KR_FILE_OPEN_EXISTING, nullptr) != KR_SUCCESS) return false;
  char emp8[8] = {};
  std::memcpy(emp8, empresa, strnlen(empresa, 8));
  constexpr std::size_t kLote = kRegDat * 256;
  std::vector<uint8_t> buf;
  if (!Aloca(buf, kLote)) return false;
  int64_t pos = static_cast<int64_t>(kRegDat);
  for (;;) {
    std::size_t lidos = 0;
    if (KR_FileRead(f.get(), pos, buf.data(), kLote, &lidos) != KR_SUCCESS) return false;
    for (std::size_t off = 0; off + kRegDat <= lidos; off += kRegDat) {
      const uint8_t* r = buf.data() + off;
      const bool rede_ok = !checa_rede || (r[kDatOffRede] != 0 ? r[kDatOffRede] == (rede & 0xFF)
                                                               : GetU16(r + kDatOffRedeAlt) == rede);
      const bool emp_ok = !checa_empresa || std::memcmp(r + kDatOffEmpresa, emp8, 8) == 0;
      if (rede_ok && emp_ok) return true;
    }
    if (lidos < kLote) return false;
    pos += static_cast<int64_t>(lidos);
  }
}

// The mode options of section "LogFlex", read for every new file pair.
uint32_t OpcoesModo(const LogDefinition* def) {
  uint32_t f = 0;
  const int64_t m500 =
      KR_InifileGetInt("LogFlex", "HabilitaModo500K", def->padrao_500k ? 1 : 0, kLogArquivoConfig);
  if (m500 == 1) f |= kLogFlag500K;
  if (m500 == 2) f |= kLogFlag500K | kLogFlagMetadesTrocadas;
  if (KR_InifileGetInt("LogFlex", "HabilitaModoTronco", 1, kLogArquivoConfig) == 1) f |= kLogFlagGrupo;
  if (KR_InifileGetInt("LogFlex", "HabilitaModo1M", 0, kLogArquivoConfig) == 1) f |= kLogFlag1M;
  if (KR_InifileGetInt("LogFlex", "HabilitaSkipCronico", 0, kLogArquivoConfig) == 1) f |= kLogFlagSkipCronico;
  return f;
}

// Finds existing files (search order of the log) or picks the layout to create. *flags gets the stored
// flags; KR_ENOENT when a read finds nothing.
int EscolheLayout(const LogDefinition* def, const LogKey& k, uint32_t f, LogFileDefinition* arq,
                  uint32_t* flags) {
  char grupo[7];
  const bool tem_grupo = CodigoGrupo(k.empresa, def->rede, grupo);
  const bool tem_empresa = k.empresa[0] != '\0';
  auto tenta = [&](uint32_t fl) -> int {
    *flags = fl;
    return MontaCaminhos(def, k, fl, grupo, arq);
  };

  if (f & kLogFlagEstab) {
    if (!tem_empresa || k.estab[0] == '\0') return KR_ENOENT;
    return tenta(0x007);
  }

  int rc;
  if (ExtensaoDat(def)) {
    if ((rc = tenta(0)) != KR_SUCCESS) return rc;
    if (Existe(arq->caminho_log) && TemRegistroDe(arq->caminho_log, def->rede, k.empresa, true, true))
      return KR_SUCCESS;
    if ((rc = tenta(0x002)) != KR_SUCCESS) return rc;
    if (Existe(arq->caminho_log) && TemRegistroDe(arq->caminho_log, def->rede, k.empresa, false, true))
      return KR_SUCCESS;
    if (tem_empresa && CodigoSeguroParaCaminho(k.empresa)) {
      if ((rc = tenta(0x001)) != KR_SUCCESS) return rc;
      if (Existe(arq->caminho_log) && TemRegistroDe(arq->caminho_log, def->rede, k.empresa, true, false))
        return KR_SUCCESS;
      if ((rc = tenta(0x003)) != KR_SUCCESS) return rc;
      if (Existe(arq->caminho_log)) return KR_SUCCESS;
    }
    if (tem_grupo) {
      if ((rc = tenta(0x103)) != KR_SUCCESS) return rc;
      if (Existe(arq->caminho_log)) return KR_SUCCESS;
    }
  } else {
    if ((rc = tenta(0)) != KR_SUCCESS) return rc;
    if (Existe(arq->caminho_log)) return KR_SUCCESS;
    if (tem_empresa && CodigoSeguroParaCaminho(k.empresa)) {
      if ((rc = tenta(0x001)) != KR_SUCCESS) return rc;
      if (Existe(arq->caminho_log)) return KR_SUCCESS;
    }
    if (tem_grupo) {
      if ((rc = tenta(0x101)) != KR_SUCCESS) return rc;
      if (Existe(arq->caminho_log)) return KR_SUCCESS;
    }
  }
  if (k.leitura) return KR_ENOENT;

  // Creation: the first step whose bits are set and whose company or group code is at hand.
  const bool dat = ExtensaoDat(def);
  struct Passo {
    uint32_t bits;
    uint32_t dat, outro;  // stored flags; 0xFFFFFFFF: the step does not apply
    bool grupo, empresa;
  };
  constexpr uint32_t kNa = 0xFFFFFFFFu;
  static constexpr Passo kPassos[] = {
      {0x110, 0x113, kNa, true, false},   {0x100, 0x103, 0x101, true, false},
      {0x020, 0x023, 0x021, false, true}, {0x400, 0x413, 0x411, false, true},
      {0x200, 0x213, 0x211, false, true}, {0x010, 0x013, 0x011, false, true},
      {0x003, 0x003, kNa, false, true},   {0x001, 0x001, 0x001, false, true},
      {0x002, 0x002, kNa, false, false},
  };
  for (const Passo& p : kPassos) {
    if ((f & p.bits) != p.bits) continue;
    const uint32_t alvo = dat ? p.dat : p.outro;
    if (alvo == kNa) continue;
    if (p.grupo && !tem_grupo) continue;
    if (p.empresa && !tem_empresa) continue;
    return tenta(alvo);
  }
  return tenta(0);
}

// ---- Header procedure -----------------------------------------------------------------------------------

struct ArquivoCabecalho {
  KR_FilePtr f;
  bool travado = false;
  bool tem_cabecalho = false;
  uint8_t cab[kCabTamanho] = {};
  ~ArquivoCabecalho() {
    if (travado) (void)LogDestravaByte0(f.get());
  }
};

// Opens an existing file for the header procedure, locks it (unless shared) and reads its header. A missing
// file is KR_ENOENT without a trace event: it is the normal state of a new day.
int AbreParaCabecalho(const char* caminho, bool compartilhado, ArquivoCabecalho* a) {
  const KR_FileOptions op{KR_FILE_SHARE_DENY_NONE, KR_FILE_HINT_RANDOM, false};
  const int acesso = compartilhado ? KR_FILE_READ : KR_FILE_RDWR;
  int rc = KR_FileCacheOpen(a->f, caminho, acesso | KR_FILE_OPEN_EXISTING | KR_FILE_QUIET_MISSING, &op,
                            kManterAbertoCabecalhoMs);
  if (rc != KR_SUCCESS) return rc;
  if (!compartilhado) {
    rc = LogTravaByte0(a->f.get());
    if (rc != KR_SUCCESS) {
      (void)KR_FileClose(a->f);
      return rc;
    }
    a->travado = true;
  }
  std::size_t lidos = 0;
  rc = KR_FileRead(a->f.get(), 0, a->cab, kCabTamanho, &lidos);
  if (rc != KR_SUCCESS) return rc;
  a->tem_cabecalho = lidos == kCabTamanho && LogCabecalhoFormatoConhecido(a->cab);
  return KR_SUCCESS;
}

int GravaCabecalho(KR_FILE* f, const LogKey& k, const LogFileDefinition& arq, uint32_t tam_registro) {
  uint8_t cab[kCabTamanho];
  int rc = LogMontaCabecalho(cab, k, arq, tam_registro);
  if (rc != KR_SUCCESS) return rc;
  rc = LogGravaBytes(f, 0, cab, std::min<std::size_t>(kCabTamanho, tam_registro));
  // The header fixes the numbering of every record in the file: it must not be lost in a crash that
  // keeps the records written after it.
  if (rc == KR_SUCCESS) rc = KR_FileFlush(f);
  return rc;
}

int IntervaloSkipHoras() {
  const int64_t v = KR_InifileGetInt("LogFlex", "IntervaloHorasSkipCronico", 1, kLogArquivoConfig);
  if (v < 2) return 1;
  if (v > 11) return 12;
  return static_cast<int>(v);
}

// The chronological skip of a 500K file: after a pause longer than the interval, the first slot moves so
// that the next NSU follows the time of day again. It only ever moves forwards.
void AplicaSkipCronico(const LogKey& k, LogFileDefinition* arq, LogDecisaoCabecalho* decisao) {
  if ((arq->flags & (kLogFlagSkipCronico | kLogFlag500K)) != (kLogFlagSkipCronico | kLogFlag500K)) return;
  KR_PathAttributes at{};
  if (KR_PathGetAttributes(arq->caminho_log, &at) != KR_SUCCESS) return;
  if (k.tempo <= static_cast<int64_t>(at.mtime.tv_sec) + int64_t{IntervaloSkipHoras()} * 3600) return;
  const uint32_t a = arq->base_nsu < 500000 ? arq->base_nsu : arq->base_nsu - 500000;
  const uint32_t c = LogCronologico(k.local);
  if (c <= a || c - a <= arq->primeiro_slot) return;
  arq->primeiro_slot = c - a;
  decisao->grava_log = decisao->grava_ext = true;
}

// `DefineCorrente` after the layout is known: the header procedure.
int ProcedimentoCabecalho(LogDefinition* def, const LogKey& k, uint32_t flags_novos, LogFileDefinition* arq) {
  KR_TraceRoutine rotina(kLogTag, "DefineCorrente", kFonte, __LINE__);
  const bool compartilhado = k.compartilhado || def->compartilhado;
  ArquivoCabecalho log, ext;
  int rc = AbreParaCabecalho(arq->caminho_log, compartilhado, &log);
  if (rc == KR_ENOENT) {
    // No LOG yet: fresh values, written as its header when the operation creates it.
    LogDecisaoCabecalho d;
    rc = LogDecideCabecalhos(def, k, nullptr, nullptr, flags_novos, arq, &d);
    arq->cabecalho_pendente = true;
    return rc;
  }
  if (rc == KR_SUCCESS && def->tam_extensao > 0) {
    if (AbreParaCabecalho(arq->caminho_ext, compartilhado, &ext) != KR_SUCCESS) {
      ext.tem_cabecalho = false;
      if (ext.travado) (void)LogDestravaByte0(ext.f.get());
      ext.travado = false;
      (void)KR_FileClose(ext.f);
    }
  }
  LogDecisaoCabecalho d;
  if (rc == KR_SUCCESS) {
    rc = LogDecideCabecalhos(def, k, log.tem_cabecalho ? log.cab : nullptr,
                             ext.tem_cabecalho ? ext.cab : nullptr, flags_novos, arq, &d);
  }
  if (rc == KR_SUCCESS) AplicaSkipCronico(k, arq, &d);
  if (rc == KR_SUCCESS && !compartilhado) {
    if (d.grava_log) rc = GravaCabecalho(log.f.get(), k, *arq, static_cast<uint32_t>(arq->tam_principal));
    if (rc == KR_SUCCESS && d.grava_ext && ext.f && arq->tam_extensao > 0)
      rc = GravaCabecalho(ext.f.get(), k, *arq, static_cast<uint32_t>(arq->tam_extensao));
  }
  if (rc != KR_SUCCESS) LogMensagem("DefineCorrente", __LINE__, kMsgErroCabecalho, arq->caminho_log);
  return rc;
}

// Identity check of one file of an open pair (`DetectaMudancasFileIndex`); true when the stored identity
// changed.
bool DetectaMudancasFileIndex(LogDefinition* def, KR_FILE* f, const char* caminho, uint64_t* dev,
                              uint64_t* ino, bool* tem) {
  uint64_t d = 0, i = 0;
  if (KR_FileIdentity(f, &d, &i) != KR_SUCCESS) return false;
  if (!*tem) {
    *tem = true;
    *dev = d;
    *ino = i;
    return true;
  }
  if (d == *dev && i == *ino) return false;
  if (LogAvisoPermitido(def, std::string("DetectaMudancasFileIndex:") + caminho, kAvisoSobrescritoMs)) {
    LogMensagem("DetectaMudancasFileIndex", __LINE__, kMsgSobrescrito, caminho);
  }
  *dev = d;
  *ino = i;
  return true;
}

// The clock reading the key was built with, else the clock now.
int64_t Agora(const LogKey& k) {
  return k.agora != 0 ? k.agora : KR_TimeNowSeconds();
}

int Tamanho(KR_FILE* f, int64_t* tam) {
  return KR_FileSeek(f, 0, 2, tam);
}

void DiretorioDe(const char* caminho, char (&dir)[kLogCaminhoMax]) {
  std::snprintf(dir, sizeof dir, "%s", caminho);
  char* barra = std::strrchr(dir, '/');
  if (barra != nullptr && barra != dir) *barra = '\0';
}

// Creates the folder of a path's file.
int CriaDiretorioDe(const char* caminho) {
  char dir[kLogCaminhoMax];
  DiretorioDe(caminho, dir);
  return std::strcmp(dir, caminho) == 0 ? KR_SUCCESS : KR_PathCreateDirectory(dir);
}

// The size of a file after GravaCabecalho wrote a header for records of `tam_registro` bytes into a file of
// `tam` bytes, under the lock still held: no need to ask the file again.
int64_t TamanhoComCabecalho(int64_t tam, int tam_registro) {
  return std::max<int64_t>(tam, static_cast<int64_t>(std::min<std::size_t>(kCabTamanho, tam_registro)));
}

// Opens and locks one file of the pair and notes its identity and size. The size is asked under the lock,
// once: another process may have appended since this one last looked.
int AbreUm(LogOperacao* op, const char* caminho, bool compartilhado, unsigned manter_ms, KR_FilePtr* f,
           bool* travado, int64_t* tam, uint64_t* dev, uint64_t* ino, bool* tem_id, bool* mudou) {
  const KR_FileOptions opcoes{KR_FILE_SHARE_DENY_NONE, KR_FILE_HINT_RANDOM, false};
  int flags;
  if (compartilhado) {
    flags = KR_FILE_READ | KR_FILE_OPEN_EXISTING;
  } else if (op->chave.leitura || op->somente_existentes) {
    flags = KR_FILE_RDWR | KR_FILE_OPEN_EXISTING;
  } else {
    flags = KR_FILE_RDWR | KR_FILE_OPEN_ALWAYS;
  }
  const bool cria = (flags & KR_FILE_CREATION_MASK) == KR_FILE_OPEN_ALWAYS;
  // The folder is made before a file pair's first write, and again only when it went missing: looking
  // for it on every operation would cost more than the rest of a read. A missing folder on the way to
  // creating a day file is an expected answer, not a failure for the trace.
  if (cria && op->arq.cabecalho_pendente) (void)CriaDiretorioDe(caminho);
  // The cache hands back its handle without asking the path; whether the path still names the file behind
  // it is asked here, under the lock, with the size in the same question. A file replaced meanwhile is
  // opened again, once.
  flags |= KR_FILE_CALLER_CHECKS_PATH;
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    rc = KR_FileCacheOpen(*f, caminho, flags | (cria ? KR_FILE_QUIET_MISSING : 0), &opcoes, manter_ms);
    if (rc == KR_ENOENT && cria && CriaDiretorioDe(caminho) == KR_SUCCESS) {
      rc = KR_FileCacheOpen(*f, caminho, flags, &opcoes, manter_ms);
    }
    if (rc != KR_SUCCESS) return rc;
    if (!compartilhado) {
      rc = LogTravaByte0(f->get());
      if (rc != KR_SUCCESS) {
        (void)KR_FileClose(*f);
        return rc;
      }
      *travado = true;
    }
    rc = KR_FileCacheCheckPath(f->get(), tam);
    if (rc != KR_ESTALE) break;
    if (*travado) (void)LogDestravaByte0(f->get());
    *travado = false;
    (void)KR_FileClose(*f);
  }
  if (rc != KR_SUCCESS) return rc;
  if (DetectaMudancasFileIndex(op->def, f->get(), caminho, dev, ino, tem_id)) *mudou = true;
  return KR_SUCCESS;
}

// A file pair resolved before its LOG existed carries values computed here, not read from a header. Another
// process may have created the file since, with values of its own (a 500K base taken from its clock): its
// header, once there, is the one that counts.
int AdotaCabecalhoDoDisco(LogOperacao* op, bool* mudou) {
  uint8_t cab[kCabTamanho];
  std::size_t lidos = 0;
  int rc = KR_FileRead(op->log.get(), 0, cab, kCabTamanho, &lidos);
  if (rc != KR_SUCCESS) return rc;
  if (lidos == kCabTamanho && LogCabecalhoFormatoConhecido(cab) && LogCabecalhoIntegro(cab) &&
      GetU32(cab + kCabOffNumerico) != 0) {
    const uint32_t tam = GetU32(cab + kCabOffTamRegistro);
    LogFileDefinition& a = op->arq;
    a.flags = GetU32(cab + kCabOffFlags);
    a.primeiro_slot = GetU32(cab + kCabOffPrimeiroSlot);
    a.base_nsu = DecimalFixo(cab + kCabOffBase, 6);
    if (tam > 0 && tam <= kTamRegistroMax) a.tam_principal = static_cast<int>(tam);
    *mudou = true;
  }
  op->arq.cabecalho_pendente = false;
  return KR_SUCCESS;
}

}  // namespace

// ---- Record buffers -------------------------------------------------------------------------------------

bool LogBufferRegistro::Aloca(std::size_t n) {
  if (n <= sizeof pilha_) {
    std::memset(pilha_, 0, n);
    dados_ = pilha_;
    return true;
  }
  if (!::Aloca(heap_, n)) return false;
  dados_ = heap_.data();
  return true;
}

// ---- Messages and warnings ------------------------------------------------------------------------------

void LogMensagem(const char* rotina, int linha, const char* fmt, ...) noexcept {
  char buf[kLogMensagemMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  KR_TraceRoutine frame(kLogTag, rotina, kFonte, linha);
  KR_TraceMessage(kLogTag, KR_TRACE_LEVEL_MODULE, kFonte, linha, "%s", buf);
}

bool LogAvisoPermitido(LogDefinition* def, const std::string& chave, int64_t intervalo_ms) {
  KR_MutexLockGuard g(def->mutex_avisos);
  const int64_t agora = KR_MonotonicMs();
  try {
    auto [it, novo] = def->avisos.try_emplace(chave, agora + intervalo_ms);
    if (novo) return true;
    if (agora < it->second) return false;
    it->second = agora + intervalo_ms;
    return true;
  } catch (const std::bad_alloc&) {
    // Without room to remember it the warning is written every time rather than never.
    return true;
  }
}

// ---- Field descriptors ----------------------------------------------------------------------------------

LogCampo LogMontaCampo(int offset, int tamanho, int minimo, int maximo, int tam_principal,
                       int tam_extensao) noexcept {
  LogCampo c;
  if (offset < 0 || tamanho <= 0) return c;
  int len = std::min(maximo, std::max(tamanho, minimo));
  if (offset < tam_principal) {
    c.principal = true;
    c.offset = offset;
    len = std::min(len, tam_principal - offset);
  } else {
    const int off = offset - tam_principal;
    if (off >= tam_extensao) return c;
    c.principal = false;
    c.offset = off;
    len = std::min(len, tam_extensao - off);
  }
  c.tamanho = std::max(len, 0);
  return c;
}

int LogTamanhoPrincipalRede(int rede) noexcept {
  switch (rede) {
    case 4:
    case 5:
    case 21:
    case 54:
    case 146:
    case 171:
    case 181:
    case 206:
    case 207:
    case 229:
    case 271:
    case 279:
    case 296:
    case 297:
    case 302:
    case 303:
    case 306:
    case 308:
    case 309:
    case 310:
      return 214;
    case 194:
      return 335;
    case 265:
      return 565;
    case 307:
      return 282;
    default:
      return 0;
  }
}

int LogTamanhoExtensaoRede(int rede) noexcept {
  switch (rede) {
    case 4:
      return 2314;
    case 5:
      return 324;
    case 21:
      return 535;
    case 54:
      return 39;
    case 146:
      return 120;
    case 171:
      return 2250;
    case 181:
    case 207:
      return 336;
    case 194:
      return 111;
    case 206:
      return 141;
    case 265:
      return 41;
    case 271:
      return 203;
    case 279:
      return 160;
    case 296:
      return 135;
    case 297:
    case 302:
      return 214;
    case 229:
    case 303:
      return 485;
    case 306:
      return 0;
    case 307:
    case 308:
    case 309:
    case 310:
      return 150;
    default:
      return -1;
  }
}

// ---- Keys -----------------------------------------------------------------------------------------------

namespace {

// The local time of the last second converted on this thread. localtime_r costs more than the rest of
// building a key, and an operation's second is mostly the one of the operation before it. The zone state
// that glibc publishes with every conversion (tzname, timezone, daylight) is part of the key, so a zone
// changed by tzset() is never answered from here: its names or offset differ.
struct Zona {
  const char* nomes[2] = {};
  long deslocamento = 0;
  int verao = 0;
};

Zona EstadoZona() {
  Zona z;
  z.nomes[0] = tzname[0];
  z.nomes[1] = tzname[1];
  z.deslocamento = timezone;
  z.verao = daylight;
  return z;
}

bool MesmaZona(const Zona& z) {
  return z.nomes[0] == tzname[0] && z.nomes[1] == tzname[1] && z.deslocamento == timezone &&
         z.verao == daylight;
}

struct UltimoTempo {
  int64_t tempo = INT64_MIN;
  Zona zona;
  struct tm local = {};
};
thread_local UltimoTempo t_ultimo_tempo;

// The second a date "MMDD" stood for, seen at `agora`, on this thread (the year rules and mktime).
struct UltimaData {
  int64_t agora = INT64_MIN;
  char mmdd[4] = {};
  Zona zona;
  int64_t tempo = 0;
};
thread_local UltimaData t_ultima_data;

int LocalTime(int64_t tempo, struct tm* out) {
  UltimoTempo& u = t_ultimo_tempo;
  if (u.tempo == tempo && MesmaZona(u.zona)) {
    *out = u.local;
    return KR_SUCCESS;
  }
  const time_t t = static_cast<time_t>(tempo);
  if (localtime_r(&t, out) == nullptr) return KR_EOVERFLOW;
  u.tempo = tempo;
  u.local = *out;
  u.zona = EstadoZona();
  return KR_SUCCESS;
}

int PreencheTempo(LogKey* k, int64_t tempo) {
  const int rc = LocalTime(tempo, &k->local);
  if (rc != KR_SUCCESS) return rc;
  k->tempo = tempo;
  // "%Y%m%d" by hand (every operation builds a key); years that do not take four digits are left to
  // strftime, which refuses them as before.
  const int ano = k->local.tm_year + 1900;
  if (ano < 1000 || ano > 9999) {
    if (std::strftime(k->data, sizeof k->data, "%Y%m%d", &k->local) != 8) return KR_ERANGE;
    return KR_SUCCESS;
  }
  Digitos(k->data, static_cast<uint32_t>(ano), 4);
  Digitos(k->data + 4, static_cast<uint32_t>(k->local.tm_mon + 1), 2);
  Digitos(k->data + 6, static_cast<uint32_t>(k->local.tm_mday), 2);
  k->data[8] = '\0';
  return KR_SUCCESS;
}

}  // namespace

int LogMontaChave(const LogDefinition* def, LogKey* k, const char* empresa, const char* estab,
                  const char* mmdd, const char* nsu, bool leitura) {
  if (def == nullptr || k == nullptr) return KR_EINVAL;
  *k = LogKey{};
  if (empresa != nullptr) std::memcpy(k->empresa, empresa, strnlen(empresa, 8));
  if (estab != nullptr) std::memcpy(k->estab, estab, strnlen(estab, 8));
  if (nsu != nullptr) std::memcpy(k->nsu, nsu, strnlen(nsu, 6));
  k->leitura = leitura;
  k->compartilhado = def->compartilhado;

  const int64_t agora = KR_TimeNowSeconds();
  k->agora = agora;
  if (mmdd == nullptr) return PreencheTempo(k, agora);

  for (int i = 0; i < 4; ++i)
    if (!Digito(static_cast<uint8_t>(mmdd[i]))) return KR_EINVAL;
  const int mes = (mmdd[0] - '0') * 10 + (mmdd[1] - '0');
  const int dia = (mmdd[2] - '0') * 10 + (mmdd[3] - '0');
  if (mes < 1 || mes > 12 || dia < 1 || dia > 31) return KR_EINVAL;
  // The module reads and rewrites with a date: mktime for each would cost more than the rest of the key.
  UltimaData& u = t_ultima_data;
  if (u.agora == agora && std::memcmp(u.mmdd, mmdd, 4) == 0 && MesmaZona(u.zona))
    return PreencheTempo(k, u.tempo);
  struct tm hoje {};
  const int rc = LocalTime(agora, &hoje);
  if (rc != KR_SUCCESS) return rc;
  int ano = hoje.tm_year;
  if (mes > hoje.tm_mon + 1) {
    --ano;
  } else if (hoje.tm_mon == 11 && mes == 1) {
    ++ano;
  }
  struct tm alvo = hoje;
  alvo.tm_year = ano;
  alvo.tm_mon = mes - 1;
  alvo.tm_mday = dia;
  alvo.tm_isdst = -1;
  const time_t r = mktime(&alvo);
  if (r == static_cast<time_t>(-1)) return KR_EOVERFLOW;
  const int rc_tempo = PreencheTempo(k, static_cast<int64_t>(r));
  if (rc_tempo == KR_SUCCESS) {
    u.agora = agora;
    std::memcpy(u.mmdd, mmdd, 4);
    u.tempo = static_cast<int64_t>(r);
    u.zona = EstadoZona();
  }
  return rc_tempo;
}

int LogChaveDiaAnterior(const LogKey& base, int dias, LogKey* out) {
  *out = base;
  struct tm t = base.local;
  t.tm_mday -= dias;
  t.tm_isdst = -1;
  const time_t r = mktime(&t);
  if (r == static_cast<time_t>(-1)) return KR_EOVERFLOW;
  out->nsu[0] = '\0';
  out->slot = 0;
  out->tam_log = out->tam_ext = 0;
  return PreencheTempo(out, static_cast<int64_t>(r));
}

// ---- Headers --------------------------------------------------------------------------------------------

int LogMontaCabecalho(uint8_t out[kCabTamanho], const LogKey& k, const LogFileDefinition& arq,
                      uint32_t tam_registro) {
  std::memset(out, 0, kCabTamanho);
  char data[16];
  if (std::strftime(data, sizeof data, "%d/%m/%y", &k.local) != 8) return KR_ERANGE;
  std::memcpy(out + kCabOffData, data, 8);
  std::memcpy(out + kCabOffFormato, kCabFormatoAtual, 4);
  if (arq.flags & (kLogFlag500K | kLogFlag1M)) {
    std::memcpy(out + kCabOffMarca1, "###", 3);
    char base[16];
    std::snprintf(base, sizeof base, "%06u", arq.base_nsu % 1000000u);
    std::memcpy(out + kCabOffBase, base, 6);
    std::memcpy(out + kCabOffMarca2, "###", 3);
  }
  PutU32(out + kCabOffNumerico, 1);
  PutU32(out + kCabOffFlags, arq.flags);
  PutU32(out + kCabOffPrimeiroSlot, arq.primeiro_slot);
  PutU32(out + kCabOffTamRegistro, tam_registro);
  uint8_t digest[KR_SHA512_SIZE];
  const int rc = KR_Sha512(out, kCabOffDigest, digest);
  if (rc != KR_SUCCESS) return rc;
  std::memcpy(out + kCabOffDigest, digest, kCabTamDigest);
  return KR_SUCCESS;
}

bool LogCabecalhoValido(const uint8_t cab[kCabTamanho]) noexcept {
  char data[9];
  std::memcpy(data, cab + kCabOffData, 8);
  data[8] = '\0';
  struct tm t {};
  return strptime(data, "%d/%m/%y", &t) != nullptr;
}

bool LogCabecalhoIntegro(const uint8_t cab[kCabTamanho]) noexcept {
  if (!LogCabecalhoValido(cab)) return false;
  uint8_t digest[KR_SHA512_SIZE];
  if (KR_Sha512(cab, kCabOffDigest, digest) != KR_SUCCESS) return false;
  return std::memcmp(digest, cab + kCabOffDigest, kCabTamDigest) == 0;
}

bool LogCabecalhoFormatoConhecido(const uint8_t cab[kCabTamanho]) noexcept {
  return std::memcmp(cab + kCabOffFormato, kCabFormatoAtual, 4) == 0 ||
         std::memcmp(cab + kCabOffFormato, kCabFormatoAntigo, 4) == 0;
}

namespace {

int TamPrincipalPadrao(const LogDefinition* def) {
  const int o = LogTamanhoPrincipalRede(def->rede);
  return o > 0 ? o : def->tam_principal;
}
int TamExtensaoPadrao(const LogDefinition* def) {
  const int o = LogTamanhoExtensaoRede(def->rede);
  return o >= 0 ? o : def->tam_extensao;
}

int ValoresNovos(LogDefinition* def, const LogKey& k, uint32_t flags, LogFileDefinition* arq) {
  arq->flags = flags;
  arq->primeiro_slot = LogPrimeiroSlot(def, k, flags);
  return LogBaseNsu(def, k, flags, &arq->base_nsu);
}

}  // namespace

int LogDecideCabecalhos(LogDefinition* def, const LogKey& k, const uint8_t* cab_log, const uint8_t* cab_ext,
                        uint32_t flags_novos, LogFileDefinition* arq, LogDecisaoCabecalho* d) {
  KR_TraceRoutine rotina(kLogTag, "CallbackDefinicaoLog", kFonte, __LINE__);
  *d = LogDecisaoCabecalho{};
  arq->dono = def;
  arq->cabecalho_pendente = false;
  arq->tam_extensao = def->tam_extensao;

  if (cab_log == nullptr || !LogCabecalhoValido(cab_log)) {
    arq->tam_principal = def->tam_principal;
    d->grava_log = d->grava_ext = true;
    return ValoresNovos(def, k, flags_novos, arq);
  }

  if (GetU32(cab_log + kCabOffNumerico) == 0) {
    // The older format: the numbering survives only as the "###" markers around a base of 0 or 500000.
    uint32_t flags = flags_novos;
    arq->base_nsu = 0;
    if (std::memcmp(cab_log + kCabOffMarca1, "###", 3) == 0 &&
        std::memcmp(cab_log + kCabOffMarca2, "###", 3) == 0) {
      const uint32_t b = DecimalFixo(cab_log + kCabOffBase, 6);
      if (b == 0 || b == 500000) {
        arq->base_nsu = b;
        flags |= kLogFlag500K;
      }
    }
    arq->flags = flags;
    arq->primeiro_slot = LogPrimeiroSlot(def, k, flags);
    arq->tam_principal = TamPrincipalPadrao(def);
    arq->tam_extensao = TamExtensaoPadrao(def);
    d->grava_log = d->grava_ext = true;
    return KR_SUCCESS;
  }

  if (LogCabecalhoIntegro(cab_log)) {
    arq->flags = GetU32(cab_log + kCabOffFlags);
    arq->primeiro_slot = GetU32(cab_log + kCabOffPrimeiroSlot);
    arq->base_nsu = DecimalFixo(cab_log + kCabOffBase, 6);
    const uint32_t tam = GetU32(cab_log + kCabOffTamRegistro);
    arq->tam_principal =
        (tam > 0 && tam <= kTamRegistroMax) ? static_cast<int>(tam) : TamPrincipalPadrao(def);
  } else {
    LogMensagem("CallbackDefinicaoLog", __LINE__, kMsgCorrompido, arq->caminho_log);
    arq->tam_principal = TamPrincipalPadrao(def);
    d->grava_log = d->grava_ext = true;
    const int rc = ValoresNovos(def, k, flags_novos, arq);
    if (rc != KR_SUCCESS) return rc;
  }

  if (cab_ext != nullptr && LogCabecalhoValido(cab_ext)) {
    const uint32_t tam = GetU32(cab_ext + kCabOffTamRegistro);
    if (LogCabecalhoIntegro(cab_ext) && tam <= kTamRegistroMax) {
      arq->tam_extensao = static_cast<int>(tam);
    } else {
      arq->tam_extensao = TamExtensaoPadrao(def);
      d->grava_ext = true;
    }
  } else {
    arq->tam_extensao = def->tam_extensao;
  }
  return KR_SUCCESS;
}

// ---- Numbering ------------------------------------------------------------------------------------------

uint32_t LogCronologico(const struct tm& t) noexcept {
  const double s = t.tm_hour * 3600.0 + t.tm_min * 60.0 + t.tm_sec;
  return static_cast<uint32_t>(s * 5.787037037037037);
}

uint32_t LogPrimeiroSlot(const LogDefinition* def, const LogKey& k, uint32_t flags) noexcept {
  if ((flags & (kLogFlagSkipCronico | kLogFlag500K)) == (kLogFlagSkipCronico | kLogFlag500K)) return 0;
  if (!def->offset_vigente) return 0;
  if (def->data_offset[0] != '\0' && std::strncmp(def->data_offset, k.data, 8) != 0) return 0;
  if ((flags & (kLogFlag500K | kLogFlag1M)) && def->offset_nsu_500k != 0)
    return static_cast<uint32_t>(def->offset_nsu_500k);
  return static_cast<uint32_t>(def->offset_nsu);
}

uint32_t LogContaSlots(int64_t tamanho, int tam_registro) noexcept {
  if (tamanho <= 0 || tam_registro <= 0) return 1;
  return static_cast<uint32_t>((tamanho - 1) / tam_registro + 1);
}

uint32_t LogProximoSlot(int64_t tamanho, const LogFileDefinition& arq) noexcept {
  const uint64_t k =
      std::max<uint64_t>(LogContaSlots(tamanho, arq.tam_principal), uint64_t{arq.primeiro_slot} + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(k, UINT32_MAX));
}

namespace {

// The NSU that the previous day's file would give to its next record; 0 when there is none. `profundidade`
// stops a chain of 1M files without headers from walking back day after day.
thread_local int t_profundidade_1m = 0;

uint32_t ProximoNsuDiaAnterior(LogDefinition* def, const LogKey& k) {
  if (t_profundidade_1m > 0) return 0;
  LogKey ant;
  if (LogChaveDiaAnterior(k, 1, &ant) != KR_SUCCESS) return 0;
  ant.leitura = true;
  ++t_profundidade_1m;
  LogFileDefinition arq;
  const int rc = LogResolveArquivos(def, &ant, &arq);
  --t_profundidade_1m;
  if (rc != KR_SUCCESS) return 0;
  KR_FilePtr f;
  if (KR_FileOpen(f, arq.caminho_log, KR_FILE_READ | KR_FILE_OPEN_EXISTING, nullptr) != KR_SUCCESS) return 0;
  int64_t tam = 0;
  if (Tamanho(f.get(), &tam) != KR_SUCCESS) return 0;
  uint32_t slot = LogProximoSlot(tam, arq);
  char nsu[7];
  if (LogSlotParaNsu(arq, ant, &slot, nsu) != KR_SUCCESS) return 0;
  return static_cast<uint32_t>(std::strtoul(nsu, nullptr, 10));
}

}  // namespace

int LogBaseNsu(LogDefinition* def, const LogKey& k, uint32_t flags, uint32_t* base) {
  *base = 0;
  if (flags & kLogFlag1M) {
    *base = ProximoNsuDiaAnterior(def, k);
    return KR_SUCCESS;
  }
  if (flags & kLogFlag500K) {
    const uint32_t a = (flags & kLogFlagSkipCronico) ? LogCronologico(k.local) : 0;
    struct tm meio = k.local;
    meio.tm_hour = 12;
    meio.tm_min = 0;
    meio.tm_sec = 0;
    meio.tm_isdst = -1;
    const time_t t = mktime(&meio);
    if (t == static_cast<time_t>(-1)) return KR_EOVERFLOW;
    // floor, also for times before the epoch.
    int64_t dia = static_cast<int64_t>(t) / 86400;
    if (static_cast<int64_t>(t) % 86400 < 0) --dia;
    const bool impar = (dia % 2) != 0;
    const bool trocadas = (flags & kLogFlagMetadesTrocadas) != 0;
    *base = (impar != trocadas) ? a + 500000 : a;
  }
  return KR_SUCCESS;
}

int LogSlotParaNsu(const LogFileDefinition& arq, const LogKey& k, uint32_t* slot, char nsu[7]) {
  nsu[0] = '\0';
  uint32_t s = *slot;
  if (arq.flags & (kLogFlag1M | kLogFlag500K)) {
    const uint32_t limite = (arq.flags & kLogFlag1M) ? 1000000u : 500000u;
    // A sum past 999999 (500K with the chronological skip) wraps below the base: still six digits, and
    // unique, since a 500K file spans fewer than 500000 slots. "000000" is never handed out.
    for (;;) {
      if (s >= limite) return KR_ENOBUFS;
      const uint32_t v = static_cast<uint32_t>((uint64_t{s} + arq.base_nsu) % 1000000u);
      if (v != 0) {
        Digitos(nsu, v, 6);
        nsu[6] = '\0';
        break;
      }
      ++s;
    }
  } else {
    const uint32_t bloco = s / 10000;
    const uint32_t prefixo = bloco <= 2 ? bloco * 31 + static_cast<uint32_t>(k.local.tm_mday) : bloco + 91;
    if (prefixo >= 100) return KR_ENOBUFS;
    Digitos(nsu, prefixo, 2);
    Digitos(nsu + 2, s % 10000, 4);
    nsu[6] = '\0';
  }
  *slot = s;
  return KR_SUCCESS;
}

int LogNsuParaSlot(const LogFileDefinition& arq, const LogKey& k, const char* nsu, int64_t tam_log,
                   uint32_t* slot) {
  *slot = 0;
  if (nsu == nullptr) return KR_EINVAL;
  for (int i = 0; i < 6; ++i)
    if (!Digito(static_cast<uint8_t>(nsu[i]))) return KR_EINVAL;
  uint32_t v = 0;
  for (int i = 0; i < 6; ++i)
    v = v * 10 + static_cast<uint32_t>(nsu[i] - '0');
  uint64_t s;
  if (arq.flags & kLogFlag1M) {
    s = v >= arq.base_nsu ? v - arq.base_nsu : uint64_t{v} + 1000000u - arq.base_nsu;
  } else if (arq.flags & kLogFlag500K) {
    if (v > arq.base_nsu) {
      s = v - arq.base_nsu;
    } else if (arq.base_nsu >= 500000 && v < arq.base_nsu - 500000) {
      s = uint64_t{v} + 1000000u - arq.base_nsu;  // the wrapped values of LogSlotParaNsu
    } else {
      return KR_EACCES;
    }
  } else {
    const uint32_t p = v / 10000;
    const uint32_t l = v % 10000;
    const uint32_t dia = static_cast<uint32_t>(k.local.tm_mday);
    if (p >= 94) {
      s = (p - 91) * 10000 + l;
    } else if (p >= 63) {
      if (p != dia + 62) return KR_EACCES;
      s = 20000 + l;
    } else if (p >= 32) {
      if (p != dia + 31) return KR_EACCES;
      s = 10000 + l;
    } else {
      if (p != dia) return KR_EACCES;
      s = l;
    }
  }
  if (s <= arq.primeiro_slot || s >= LogContaSlots(tam_log, arq.tam_principal)) return KR_EACCES;
  *slot = static_cast<uint32_t>(s);
  return KR_SUCCESS;
}

// ---- Resolution and cache -------------------------------------------------------------------------------

int LogResolveArquivos(LogDefinition* def, LogKey* k, LogFileDefinition* arq) {
  KR_TraceRoutine rotina(kLogTag, "DefineCorrente", kFonte, __LINE__);
  const ChaveCache chave(def, *k);
  {
    KR_MutexLockGuard g(def->mutex_cache);
    auto it = def->cache.find(chave.vista());
    if (it != def->cache.end() && it->second.arq.caminho_log[0] != '\0') {
      it->second.ultimo_uso = Agora(*k);
      *arq = it->second.arq;
      return KR_SUCCESS;
    }
  }
  LogFileDefinition novo;
  uint32_t flags = 0;
  int rc = EscolheLayout(def, *k, def->flags_layout | OpcoesModo(def), &novo, &flags);
  if (rc != KR_SUCCESS) return rc;
  rc = ProcedimentoCabecalho(def, *k, flags, &novo);
  if (rc != KR_SUCCESS) return rc;
  // A read that found nothing is not remembered: the file may be created by another process any moment.
  try {
    KR_MutexLockGuard g(def->mutex_cache);
    LogEntradaCache& e = def->cache[std::string(chave.vista())];
    if (e.arq.caminho_log[0] == '\0') {
      e.arq = novo;
    }
    e.ultimo_uso = Agora(*k);
    *arq = e.arq;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  return KR_SUCCESS;
}

void LogPurgaCache(LogDefinition* def, int64_t idade_s) {
  KR_MutexLockGuard g(def->mutex_cache);
  if (idade_s <= 0) {
    def->cache.clear();
    return;
  }
  const int64_t limite = KR_TimeNowSeconds() - idade_s;
  for (auto it = def->cache.begin(); it != def->cache.end();) {
    if (it->second.ultimo_uso < limite) {
      it = def->cache.erase(it);
    } else {
      ++it;
    }
  }
}

void LogAtualizaCache(LogDefinition* def, const LogKey& k, const LogFileDefinition& arq) {
  KR_MutexLockGuard g(def->mutex_cache);
  auto it = def->cache.find(ChaveCache(def, k).vista());
  if (it == def->cache.end()) return;
  it->second.arq = arq;
}

// ---- Locks and record I/O -------------------------------------------------------------------------------

unsigned LogDefinePausas(unsigned trava_ms, unsigned io_ms) {
  g_pausa_io_ms.store(io_ms);
  return g_pausa_trava_ms.exchange(trava_ms);
}

int LogTravaByte0(KR_FILE* f) {
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < kTentativasTrava; ++tentativa) {
    if (tentativa > 0) Pausa(g_pausa_trava_ms.load());
    rc = KR_FileLock(f, 0, 1, false);
    if (rc == KR_SUCCESS || !ContencaoTrava(rc)) return rc;
  }
  return rc;
}

int LogDestravaByte0(KR_FILE* f) {
  return KR_FileUnlock(f, 0, 1);
}

bool LogDefineSincronia(bool sincroniza) {
  return g_sincroniza.exchange(sincroniza);
}

int LogSincroniza(KR_FILE* f) {
  return g_sincroniza.load() ? KR_FileFlush(f) : KR_SUCCESS;
}

int LogLeBytes(KR_FILE* f, int64_t pos, void* buf, std::size_t len) {
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < kTentativasIo; ++tentativa) {
    if (tentativa > 0) Pausa(g_pausa_io_ms.load());
    std::size_t movidos = 0;
    rc = KR_FileRead(f, pos, buf, len, &movidos);
    if (rc == KR_SUCCESS && movidos == len) return KR_SUCCESS;
    if (rc == KR_SUCCESS) rc = KR_EILSEQ;
  }
  return rc;
}

int LogGravaBytes(KR_FILE* f, int64_t pos, const void* buf, std::size_t len) {
  int rc = KR_SUCCESS;
  for (int tentativa = 0; tentativa < kTentativasIo; ++tentativa) {
    if (tentativa > 0) Pausa(g_pausa_io_ms.load());
    std::size_t movidos = 0;
    rc = KR_FileWrite(f, pos, buf, len, &movidos);
    if (rc == KR_SUCCESS && movidos == len) return KR_SUCCESS;
    if (rc == KR_SUCCESS) rc = KR_EILSEQ;
  }
  return rc;
}

// ---- Scrambling -----------------------------------------------------------------------------------------

namespace {

void Troca(uint8_t* c, std::size_t n) {
  const std::size_t m = n / 2;
  const std::size_t passo = c[m] % 3 + 1;
  std::size_t i = 1;
  std::size_t j = n;
  while (i < m) {
    if (j != m) std::swap(c[i], c[j]);
    i += passo;
    j -= passo;
  }
}

}  // namespace

void LogEmbaralha(uint8_t* c, std::size_t tamanho) noexcept {
  if (c == nullptr || tamanho < 1 || !Digito(c[0])) return;
  const std::size_t n = tamanho - 1;
  Troca(c, n);
  const uint8_t d = static_cast<uint8_t>(c[0] - '0');
  c[0] = static_cast<uint8_t>('a' + d);
  uint8_t prev = d;
  for (std::size_t i = 1; i <= n; ++i) {
    c[i] = static_cast<uint8_t>((((d ^ prev) + c[i] + 1) ^ 0x13) + 104);
    prev = c[i];
  }
}

void LogDesembaralha(uint8_t* c, std::size_t tamanho) noexcept {
  if (c == nullptr || tamanho < 1 || c[0] < 'a' || c[0] > 'j') return;
  const std::size_t n = tamanho - 1;
  const uint8_t d = static_cast<uint8_t>(c[0] - 'a');
  c[0] = static_cast<uint8_t>('0' + d);
  uint8_t prev = d;
  for (std::size_t i = 1; i <= n; ++i) {
    const uint8_t s = c[i];
    c[i] = static_cast<uint8_t>((((s - 104) ^ 0x13) - (d ^ prev)) - 1);
    prev = s;
  }
  Troca(c, n);
}

// ---- Opening --------------------------------------------------------------------------------------------

LogOperacao::~LogOperacao() {
  if (ext_travado) (void)LogDestravaByte0(ext.get());
  ext_travado = false;
  ext.reset();
  if (log_travado) (void)LogDestravaByte0(log.get());
  log_travado = false;
  log.reset();
}

int LogAbreArquivos(LogOperacao* op) {
  KR_TraceRoutine rotina(kLogTag, "AbreArquivos", kFonte, __LINE__);
  const bool compartilhado = op->chave.compartilhado || op->def->compartilhado;
  const bool escrita = !op->chave.leitura;
  if (compartilhado && escrita) return KR_EACCES;
  LogFileDefinition& a = op->arq;

  const int64_t idade = Agora(op->chave) - op->chave.tempo;
  const unsigned manter = idade >= 86400 ? kManterAbertoAntigoMs : kManterAbertoHojeMs;

  bool mudou = false;
  int rc = AbreUm(op, a.caminho_log, compartilhado, manter, &op->log, &op->log_travado, &op->chave.tam_log,
                  &a.id_log_dev, &a.id_log_ino, &a.tem_id_log, &mudou);
  if (rc != KR_SUCCESS) {
    if (op->log_travado) (void)LogDestravaByte0(op->log.get());
    op->log_travado = false;
    op->log.reset();
    return rc;
  }
  const bool log_novo = op->chave.tam_log == 0;
  if (a.cabecalho_pendente && op->chave.tam_log > 0 && !compartilhado) {
    rc = AdotaCabecalhoDoDisco(op, &mudou);
  }
  if (rc == KR_SUCCESS && op->chave.tam_log < a.tam_principal && !compartilhado) {
    rc = GravaCabecalho(op->log.get(), op->chave, a, static_cast<uint32_t>(a.tam_principal));
    if (rc == KR_SUCCESS) op->chave.tam_log = TamanhoComCabecalho(op->chave.tam_log, a.tam_principal);
    if (a.cabecalho_pendente) {
      a.cabecalho_pendente = false;
      mudou = true;
    }
  }
  bool ext_novo = false;
  if (rc == KR_SUCCESS && a.tam_extensao > 0) {
    rc = AbreUm(op, a.caminho_ext, compartilhado, manter, &op->ext, &op->ext_travado, &op->chave.tam_ext,
                &a.id_ext_dev, &a.id_ext_ino, &a.tem_id_ext, &mudou);
    if (rc == KR_SUCCESS) {
      ext_novo = op->chave.tam_ext == 0;
      if (op->chave.tam_ext < a.tam_extensao && !compartilhado) {
        rc = GravaCabecalho(op->ext.get(), op->chave, a, static_cast<uint32_t>(a.tam_extensao));
        if (rc == KR_SUCCESS) op->chave.tam_ext = TamanhoComCabecalho(op->chave.tam_ext, a.tam_extensao);
      }
    }
  }
  if (rc == KR_SUCCESS && (log_novo || ext_novo) && escrita) {
    // A file created now exists after a power cut only once its folder entry is on disk.
    char dir[kLogCaminhoMax];
    DiretorioDe(a.caminho_log, dir);
    rc = KR_PathSyncDirectory(dir);
  }
  if (rc != KR_SUCCESS) {
    (void)LogFechaOperacao(op);
    return rc;
  }
  if (mudou) LogAtualizaCache(op->def, op->chave, a);
  return KR_SUCCESS;
}

int LogAbreOperacao(LogDefinition* def, const char* empresa, const char* estab, const char* mmdd,
                    const char* nsu, const LogAberturaOpcoes& opcoes, LogOperacao* op) {
  if (def == nullptr || op == nullptr) return KR_EINVAL;
  op->def = def;
  op->somente_existentes = opcoes.somente_existentes;
  int rc = LogMontaChave(def, &op->chave, empresa, estab, mmdd, nsu, opcoes.leitura);
  if (rc != KR_SUCCESS) return rc;
  op->chave.compartilhado = op->chave.compartilhado || opcoes.compartilhado;
  op->chave.varredura = opcoes.varredura;
  if (op->chave.compartilhado && !opcoes.leitura) return KR_EACCES;
  // Rewrites resolve like reads: a record can only be rewritten in a file that exists.
  LogKey resolucao = op->chave;
  if (opcoes.somente_existentes) resolucao.leitura = true;
  rc = LogResolveArquivos(def, &resolucao, &op->arq);
  if (rc != KR_SUCCESS) return rc;
  return LogAbreArquivos(op);
}

int LogFechaOperacao(LogOperacao* op) {
  int rc = KR_SUCCESS;
  if (op->ext) {
    if (op->ext_travado) {
      const int r = LogDestravaByte0(op->ext.get());
      if (rc == KR_SUCCESS) rc = r;
      op->ext_travado = false;
    }
    const int r = KR_FileClose(op->ext);
    if (rc == KR_SUCCESS) rc = r;
  }
  if (op->log) {
    if (op->log_travado) {
      const int r = LogDestravaByte0(op->log.get());
      if (rc == KR_SUCCESS) rc = r;
      op->log_travado = false;
    }
    const int r = KR_FileClose(op->log);
    if (rc == KR_SUCCESS) rc = r;
  }
  return rc;
}

// ---- Records --------------------------------------------------------------------------------------------

namespace {

// A descriptor applied to the buffer of the record it addresses, when it lies within `tam` bytes.
uint8_t* CampoEm(const LogCampo& c, uint8_t* principal, std::size_t tam_p, uint8_t* extensao,
                 std::size_t tam_e) {
  if (c.vazio()) return nullptr;
  uint8_t* base = c.principal ? principal : extensao;
  const std::size_t tam = c.principal ? tam_p : tam_e;
  if (base == nullptr || static_cast<std::size_t>(c.offset) + static_cast<std::size_t>(c.tamanho) > tam)
    return nullptr;
  return base + c.offset;
}

void Desembaralha(const LogDefinition* def, uint8_t* p, std::size_t tp, uint8_t* e, std::size_t te) {
  for (const LogCampo* c : {&def->protegido_principal, &def->protegido_extensao}) {
    if (uint8_t* campo = CampoEm(*c, p, tp, e, te))
      LogDesembaralha(campo, static_cast<std::size_t>(c->tamanho));
  }
}

}  // namespace

void LogEmbaralhaRegistros(const LogDefinition* def, uint8_t* p, std::size_t tp, uint8_t* e, std::size_t te) {
  for (const LogCampo* c : {&def->protegido_principal, &def->protegido_extensao}) {
    if (uint8_t* campo = CampoEm(*c, p, tp, e, te)) LogEmbaralha(campo, static_cast<std::size_t>(c->tamanho));
  }
}

int LogLeRegistro(LogOperacao* op, uint32_t slot, void* principal, void* extensao) {
  const LogDefinition* def = op->def;
  const LogFileDefinition& a = op->arq;
  const std::size_t tp = static_cast<std::size_t>(a.tam_principal);
  const std::size_t te = static_cast<std::size_t>(std::max(a.tam_extensao, 0));
  auto zera = [&]() {
    if (principal != nullptr) std::memset(principal, 0, static_cast<std::size_t>(def->tam_principal));
    if (extensao != nullptr && def->tam_extensao > 0)
      std::memset(extensao, 0, static_cast<std::size_t>(def->tam_extensao));
  };
  if (principal == nullptr || !op->log || tp == 0) {
    zera();
    return KR_EINVAL;
  }
  LogBufferRegistro p, e;
  if (!p.Aloca(tp) || !e.Aloca(te)) {
    zera();
    return KR_ENOMEM;
  }
  int rc = LogLeBytes(op->log.get(), static_cast<int64_t>(slot) * static_cast<int64_t>(tp), p.data(), tp);
  if (rc != KR_SUCCESS) {
    zera();
    return rc;
  }
  const LogCampo& cr = def->campos[static_cast<int>(LogCampoId::kRede)];
  if (const uint8_t* r = CampoEm(cr, p.data(), tp, nullptr, 0)) {
    const bool ok = cr.tamanho == 1 ? r[0] == (def->rede & 0xFF) : GetU16(r) == def->rede;
    if (!ok) rc = KR_ENOENT;
  }
  const LogCampo& ce = def->campos[static_cast<int>(LogCampoId::kEmpresa)];
  if (rc == KR_SUCCESS && !op->chave.varredura) {
    if (const uint8_t* r = CampoEm(ce, p.data(), tp, nullptr, 0)) {
      char emp8[8] = {};
      std::memcpy(emp8, op->chave.empresa, strnlen(op->chave.empresa, 8));
      if (std::memcmp(r, emp8, std::min<std::size_t>(8, static_cast<std::size_t>(ce.tamanho))) != 0)
        rc = KR_ENOENT;
    }
  }
  bool leu_ext = false;
  if (rc == KR_SUCCESS && extensao != nullptr && te > 0 && op->ext && def->predicado != nullptr &&
      def->predicado(p.data()) && static_cast<std::size_t>(def->offset_ponteiro) + 4 <= tp) {
    const uint32_t j = GetU32(p.data() + def->offset_ponteiro);
    if (j != 0) {
      rc = LogLeBytes(op->ext.get(), static_cast<int64_t>(j) * static_cast<int64_t>(te), e.data(), te);
      leu_ext = rc == KR_SUCCESS;
    }
  }
  if (rc != KR_SUCCESS) {
    zera();
    return rc;
  }
  Desembaralha(def, p.data(), tp, leu_ext ? e.data() : nullptr, leu_ext ? te : 0);
  zera();
  std::memcpy(principal, p.data(), std::min(tp, static_cast<std::size_t>(def->tam_principal)));
  if (leu_ext) std::memcpy(extensao, e.data(), std::min(te, static_cast<std::size_t>(def->tam_extensao)));
  return KR_SUCCESS;
}

void LogEscreveEspelho(const LogOperacao& op, const uint8_t* principal, std::size_t tp,
                       const uint8_t* extensao, std::size_t te, int flags) {
  const LogDefinition* def = op.def;
  EspelhoFaixa faixas[kLogFaixasMax];
  for (int i = 0; i < def->n_faixas; ++i)
    faixas[i] = {def->faixas[i].offset, def->faixas[i].tamanho};
  int contador = -1;
  const LogCampo& cc = def->campos[static_cast<int>(LogCampoId::kContadorRegravacao)];
  const uint8_t* base = cc.principal ? principal : extensao;
  const std::size_t tam = cc.principal ? tp : te;
  if (!cc.vazio() && base != nullptr && static_cast<std::size_t>(cc.offset) < tam) contador = base[cc.offset];
  char nsu[7];
  const std::size_t n_nsu = strnlen(op.chave.nsu, 6);
  std::memcpy(nsu, op.chave.nsu, n_nsu);
  nsu[n_nsu] = '\0';
  const EspelhoDados d{(flags & KR_LOG_FLAG_REGRAVACAO) ? kEspOperacaoRegrava : kEspOperacaoInsere,
                       def->rede,
                       nullptr,
                       op.chave.data,
                       op.chave.empresa,
                       nsu,
                       principal,
                       tp,
                       extensao,
                       extensao != nullptr ? te : 0,
                       faixas,
                       static_cast<std::size_t>(def->n_faixas),
                       contador};
  // The export copy is best effort: its own failures are reported by the mirror writer, and a
  // transaction is never failed because of it.
  (void)InsereLogTransferencia(d);
}

int LogRegravaRegistro(LogOperacao* op, uint32_t slot, void* principal, const void* extensao, int flags) {
  KR_TraceRoutine rotina(kLogTag, "KR_LogGravaCache", kFonte, __LINE__);
  LogDefinition* def = op->def;
  if (principal == nullptr || !op->log) return KR_EINVAL;
  if (op->chave.compartilhado || def->compartilhado) return KR_EACCES;
  const LogFileDefinition& a = op->arq;
  const std::size_t tp = static_cast<std::size_t>(a.tam_principal);
  const std::size_t te = static_cast<std::size_t>(std::max(a.tam_extensao, 0));
  auto* cp = static_cast<uint8_t*>(principal);
  const auto* ce = static_cast<const uint8_t*>(extensao);

  // The counter lives in the caller's record: a record that has never been counted (0) stays uncounted.
  const LogCampo& cc = def->campos[static_cast<int>(LogCampoId::kContadorRegravacao)];
  if (!cc.vazio() && cc.principal && cp[cc.offset] != 0)
    cp[cc.offset] = static_cast<uint8_t>(cp[cc.offset] + 1);

  LogBufferRegistro p, e;
  if (!p.Aloca(tp) || !e.Aloca(te)) return KR_ENOMEM;
  std::memcpy(p.data(), cp, std::min(tp, static_cast<std::size_t>(def->tam_principal)));
  const bool com_ext =
      te > 0 && def->tam_extensao > 0 && ce != nullptr && op->ext &&
      static_cast<std::size_t>(def->offset_ponteiro) + 4 <= static_cast<std::size_t>(def->tam_principal);
  uint32_t j = 0;
  if (com_ext) {
    std::memcpy(e.data(), ce, std::min(te, static_cast<std::size_t>(def->tam_extensao)));
    if (!cc.vazio() && !cc.principal && e[cc.offset] != 0)
      e[cc.offset] = static_cast<uint8_t>(e[cc.offset] + 1);
    j = GetU32(cp + def->offset_ponteiro);
  }
  LogEmbaralhaRegistros(def, p.data(), tp, com_ext ? e.data() : nullptr, com_ext ? te : 0);

  int rc = KR_SUCCESS;
  if (com_ext && j != 0) {
    rc = LogGravaBytes(op->ext.get(), static_cast<int64_t>(j) * static_cast<int64_t>(te), e.data(), te);
    if (rc == KR_SUCCESS) rc = LogSincroniza(op->ext.get());
  }
  if (rc == KR_SUCCESS)
    rc = LogGravaBytes(op->log.get(), static_cast<int64_t>(slot) * static_cast<int64_t>(tp), p.data(), tp);
  if (rc == KR_SUCCESS) rc = LogSincroniza(op->log.get());
  if (rc != KR_SUCCESS) return rc;
  if (op->chave.nsu[0] == '\0') {
    uint32_t s = slot;
    (void)LogSlotParaNsu(a, op->chave, &s, op->chave.nsu);
  }
  LogEscreveEspelho(*op, p.data(), tp, com_ext ? e.data() : nullptr, com_ext ? te : 0, flags);
  return KR_SUCCESS;
}
