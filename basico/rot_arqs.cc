#include "rot_arqs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kr_file.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_process.h"
#include "kr_time.h"

namespace {

constexpr char kTag[] = "AUDIT";

constexpr char kArquivoIni[] = "/zentu/./config/audit.ini";
constexpr char kDiretorioPadrao[] = "/zentu/./audit";
constexpr std::size_t kDiretorioMax = 260;  // DiretorioAudit: up to 259 characters

constexpr char kMsgSemMemoria[] = "Sem memoria.";
constexpr char kMsgCriaArquivo[] = "Nao conseguiu criar arquivo de audit.";
constexpr char kMsgReposiciona[] = "Nao conseguiu reposicionar arquivo de audit.";
constexpr char kMsgSemaforo[] = "Nao conseguiu criar semaforo de audit.";

constexpr int64_t kUsPorSegundo = 1000000;
constexpr int64_t kEsperaReaberturaUs = 300 * kUsPorSegundo;
constexpr int64_t kIntervaloFlushUs = 10 * kUsPorSegundo;
constexpr unsigned kRegistrosEntreVerificacoes = 1000;

// ---- Encoding helpers -----------------------------------------------------------------------------------

void PutU16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool Digito(uint8_t c) {
  return c >= '0' && c <= '9';
}
bool DigitoOuMascara(uint8_t c) {
  return Digito(c) || c == '*';
}

// Length of the source chain part (blank included), 0 when the record carries none.
std::size_t TamanhoCadeia(const AuditRegistro& reg) {
  if ((reg.tipo != '0' && reg.tipo != '\0') || reg.cadeia == nullptr) return 0;
  const std::size_t c = strnlen(reg.cadeia, kAuditCadeiaMax);
  return c == 0 ? 0 : 1 + c;
}

// Types whose data are host messages: '3' sent, '4' received (the host may echo card data back).
bool TipoComTrilhas(char tipo) {
  return tipo == '3' || tipo == '4';
}

// Keeps the first 6 and last 4 characters of [ini, fim) and turns the digits in between into '*'.
void MascaraNumero(uint8_t* d, std::size_t ini, std::size_t fim) {
  for (std::size_t i = ini + 6; i + 4 < fim; ++i) {
    if (Digito(d[i])) d[i] = '*';
  }
}

// Turns the digits from i on into 'n', up to the first other character; returns where it stopped.
std::size_t MascaraDadosTrilha(uint8_t* d, std::size_t n, std::size_t i) {
  while (i < n && Digito(d[i]))
    d[i++] = 'n';
  return i;
}

// Rules 1 and 2: the separators of track 2 ('=', 'D', and 'd' of lower-case hexadecimal chip data) and of
// track 1 ('^').
void MascaraSeparadores(uint8_t* d, std::size_t n) {
  constexpr std::size_t kNumeroMin = 12;
  constexpr std::size_t kNomeMax = 26;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = d[i];
    if (c != '=' && c != 'D' && c != 'd' && c != '^') continue;
    std::size_t ini = i;
    while (ini > 0 && DigitoOuMascara(d[ini - 1]))
      --ini;
    if (i - ini < kNumeroMin) continue;
    if (c == '^') {
      MascaraNumero(d, ini, i);
      const std::size_t limite = std::min(n, i + kNomeMax + 2);
      std::size_t j = i + 1;
      while (j < limite && d[j] != '^')
        ++j;
      if (j < limite) {
        std::memset(d + i + 1, '*', j - i - 1);
        i = MascaraDadosTrilha(d, n, j + 1) - 1;
      }
      continue;
    }
    if (i + 1 >= n || !Digito(d[i + 1])) continue;
    MascaraNumero(d, ini, i);
    i = MascaraDadosTrilha(d, n, i + 1) - 1;
  }
}

// Rule 3: tag 5A (application card number) of chip data written as hexadecimal text.
void MascaraTag5A(uint8_t* d, std::size_t n) {
  constexpr std::size_t kNumeroMin = 12;
  for (std::size_t i = 0; i + 4 < n; ++i) {
    if (d[i] != '5' || (d[i + 1] != 'A' && d[i + 1] != 'a') || d[i + 2] != '0') continue;
    const uint8_t l = d[i + 3];
    std::size_t bytes;
    if (l >= '6' && l <= '9') {
      bytes = l - '0';
    } else if (l == 'A' || l == 'a') {
      bytes = 10;
    } else {
      continue;
    }
    const std::size_t ini = i + 4;
    std::size_t fim = ini;
    while (fim < n && fim - ini < 2 * bytes && Digito(d[fim]))
      ++fim;
    if (fim - ini >= kNumeroMin) MascaraNumero(d, ini, fim);
  }
}

// Rule 4: a bare run of 13 to 19 digits.
void MascaraCorridasNuas(uint8_t* d, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (!Digito(d[i])) {
      ++i;
      continue;
    }
    const std::size_t ini = i;
    while (i < n && Digito(d[i]))
      ++i;
    const std::size_t len = i - ini;
    if (len >= 13 && len <= 19) MascaraNumero(d, ini, i);
  }
}

// ---- Configuration --------------------------------------------------------------------------------------

void LeDiretorioAudit(char* out, std::size_t size) {
  KR_InifileGetString("Geral", "DiretorioAudit", kDiretorioPadrao, out, size, kArquivoIni);
  if (out[0] == '\0') std::snprintf(out, size, "%s", kDiretorioPadrao);
}

bool AuditLigado(int rede) {
  const int64_t padrao = KR_InifileGetInt("Geral", "EstadoPadraoAudit", 1, kArquivoIni);
  char chave[16];
  std::snprintf(chave, sizeof chave, "%d", rede);
  return KR_InifileGetInt("ControleAudit", chave, padrao, kArquivoIni) != 0;
}

// ---- Audit state ----------------------------------------------------------------------------------------

struct EstadoAudit {
  // Created by AuditInicializa; guards everything below once the threads run.
  KR_Mutex mutex;
  int rede = -1;
  KR_FilePtr arquivo;
  int mes = 0;  // day of the open file
  int dia = 0;
  bool houve_tentativa = false;
  int64_t ultima_tentativa_us = 0;
  int64_t ultimo_flush_us = 0;
  unsigned registros = 0;  // since the last on/off check
};

EstadoAudit& Audit() {
  static EstadoAudit estado;
  return estado;
}

// Set while this thread is inside GravacaoRegistro: a message raised by the writer's own failure may come
// straight back through the module's sink, and must not reenter a half-done write.
thread_local bool t_dentro_audit = false;

class MarcaDentroAudit {
 public:
  MarcaDentroAudit() { t_dentro_audit = true; }
  ~MarcaDentroAudit() { t_dentro_audit = false; }
  MarcaDentroAudit(const MarcaDentroAudit&) = delete;
  MarcaDentroAudit& operator=(const MarcaDentroAudit&) = delete;
};

// Opens the audit file of the current day and minute, replacing the one that is open. Hold the mutex.
int CriaHandleAudit(EstadoAudit& e, int64_t agora_us, const KR_TimeParts& agora) {
  KR_TRACE_ROUTINE(kTag);
  if (e.rede < 0 || e.rede > 999) return KR_EINVAL;
  char dir[kDiretorioMax];
  LeDiretorioAudit(dir, sizeof dir);
  if (!AuditLigado(e.rede)) return KR_EACCES;
  e.houve_tentativa = true;
  e.ultima_tentativa_us = agora_us;
  // A folder that cannot be made shows up as the open's failure just below.
  (void)KR_PathCreateDirectory(dir);

  char mmdd[8];
  std::snprintf(mmdd, sizeof mmdd, "%02d%02d", agora.month, agora.day);
  char nome[KR_PATH_MAX];
  const int len =
      std::snprintf(nome, sizeof nome, "%s/%s%02d%02d.%03d", dir, mmdd, agora.hour, agora.minute, e.rede);
  (void)KR_FileClose(e.arquivo);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof nome) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgCriaArquivo);
    return KR_ENAMETOOLONG;
  }
  int rc = KR_FileOpen(e.arquivo, nome, KR_FILE_WRITE | KR_FILE_OPEN_ALWAYS, nullptr);
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgCriaArquivo);
    return rc;
  }
  int64_t fim = 0;
  rc = KR_FileSeek(e.arquivo.get(), 0, 2, &fim);
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgReposiciona);
    (void)KR_FileClose(e.arquivo);
    return rc;
  }
  e.mes = agora.month;
  e.dia = agora.day;
  e.registros = 0;
  e.ultimo_flush_us = agora_us;
  return KR_SUCCESS;
}

// Makes sure the right file is open for a record written now. Hold the mutex.
int PreparaArquivo(EstadoAudit& e, int64_t agora_us, const KR_TimeParts& agora) {
  if (!e.arquivo) {
    // A clock set back counts as "long enough ago": waiting for it to catch up could silence the audit
    // for as long as the clock jumped.
    if (e.houve_tentativa && agora_us >= e.ultima_tentativa_us &&
        agora_us - e.ultima_tentativa_us < kEsperaReaberturaUs) {
      return KR_ETIMEDOUT;
    }
    return CriaHandleAudit(e, agora_us, agora);
  }
  if (++e.registros >= kRegistrosEntreVerificacoes) {
    e.registros = 0;
    if (!AuditLigado(e.rede)) {
      (void)KR_FileClose(e.arquivo);
      return KR_EACCES;
    }
  }
  if (agora.month != e.mes || agora.day != e.dia) return CriaHandleAudit(e, agora_us, agora);
  return KR_SUCCESS;
}

// Appends the record at the end of the open file. Hold the mutex.
int EscreveNoFim(EstadoAudit& e, const uint8_t* buf, std::size_t total) {
  int64_t fim = 0;
  int rc = KR_FileSeek(e.arquivo.get(), 0, 2, &fim);
  if (rc != KR_SUCCESS) return rc;
  std::size_t movidos = 0;
  rc = KR_FileWrite(e.arquivo.get(), fim, buf, total, &movidos);
  if (rc == KR_SUCCESS && movidos == total) return KR_SUCCESS;
  // A piece of a record would make every later record unreadable: cut it off again.
  if (movidos > 0) (void)KR_FileSetSize(e.arquivo.get(), fim);
  return movidos > 0 || rc == KR_SUCCESS ? KR_EFAULT : rc;
}

// ---- Message files --------------------------------------------------------------------------------------

constexpr char kDiretorioMensagens[] = "/zentu/./tmp";
constexpr char kNomeDesconhecido[] = "Desconhecido";

std::mutex g_nome_mu;
char g_nome_curto[kMsgTamNome + 1];  // guarded by g_nome_mu; empty: unknown

}  // namespace

// ---- Audit record ---------------------------------------------------------------------------------------

std::size_t AuditTamanhoRegistro(const AuditRegistro& reg) noexcept {
  if (reg.tamanho > kAuditRegistroMax) return 0;
  const std::size_t total = kAuditCabecalho + reg.tamanho + TamanhoCadeia(reg);
  return total > kAuditRegistroMax ? 0 : total;
}

void AuditCodificaRegistro(const AuditRegistro& reg, const char* hora, uint8_t* out) noexcept {
  const std::size_t total = AuditTamanhoRegistro(reg);
  if (total == 0) return;
  PutU16LE(out + kAuditOffTamanho, static_cast<uint16_t>(total - 2));
  std::memcpy(out + kAuditOffHora, hora, kAuditTamHora);
  out[kAuditOffTipo] = static_cast<uint8_t>(reg.tipo);
  uint8_t* dados = out + kAuditOffDados;
  const std::size_t n = reg.tamanho;
  if (n > 0) std::memcpy(dados, reg.dados, n);
  // A range reaching past the data is masked as far as the data go: masking too much is harmless here,
  // leaving a tail of a sensitive field readable is not.
  for (std::size_t i = 0; i < reg.n_mascaras; ++i) {
    const KR_AuditMask& m = reg.mascaras[i];
    if (m.offset >= n) continue;
    std::memset(dados + m.offset, '*', std::min<std::size_t>(m.length, n - m.offset));
  }
  if (TipoComTrilhas(reg.tipo)) AuditMascaraTrilhas(dados, n);
  const std::size_t cadeia = TamanhoCadeia(reg);
  if (cadeia > 0) {
    dados[n] = ' ';
    std::memcpy(dados + n + 1, reg.cadeia, cadeia - 1);
  }
}

void AuditMascaraTrilhas(uint8_t* dados, std::size_t n) noexcept {
  if (dados == nullptr) return;
  MascaraSeparadores(dados, n);
  MascaraTag5A(dados, n);
  MascaraCorridasNuas(dados, n);
}

// ---- Audit file -----------------------------------------------------------------------------------------

int AuditInicializa(int rede) {
  // The routine name the operators know this step by.
  KR_TraceRoutine frame(kTag, "kr_startup_module", __FILE__, __LINE__);
  if (rede < 0 || rede > 999) return KR_EINVAL;
  EstadoAudit& e = Audit();
  if (!e.mutex.live) {
    const int rc = KR_MutexCreate(&e.mutex, KR_MutexKind::kErrorCheck);
    if (rc != KR_SUCCESS) {
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgSemaforo);
      return rc;
    }
  }
  {
    KR_MutexLockGuard lock(e.mutex);
    if (!lock.owns()) return lock.status();
    e.rede = rede;
  }
  char dir[kDiretorioMax];
  LeDiretorioAudit(dir, sizeof dir);
  return KR_PathCreateDirectory(dir);
}

int GravacaoRegistro(char tipo, const void* dados, std::size_t tamanho, const KR_AuditMask* mascaras,
                     std::size_t n_mascaras, const KR_TraceStack& pilha) {
  if (t_dentro_audit) return KR_EDEADLK;
  if ((dados == nullptr && tamanho > 0) || (mascaras == nullptr && n_mascaras > 0)) return KR_EINVAL;
  MarcaDentroAudit dentro;
  KR_TRACE_ROUTINE(kTag);
  EstadoAudit& e = Audit();
  KR_MutexLockGuard lock(e.mutex);
  if (!lock.owns()) return lock.status();
  if (e.rede < 0) return KR_EINVAL;

  const int64_t agora_us = KR_TimeNowUs();
  KR_TimeParts agora{};
  int rc = KR_TimeLocalAt(agora_us, &agora);
  if (rc != KR_SUCCESS) return rc;
  rc = PreparaArquivo(e, agora_us, agora);
  if (rc != KR_SUCCESS) return rc;

  char cadeia[kAuditCadeiaMax + 1] = "";
  if (tipo == '0' || tipo == '\0') (void)KR_TraceSourceChain(pilha, cadeia, sizeof cadeia);
  const AuditRegistro reg{tipo, dados, tamanho, mascaras, n_mascaras, cadeia};
  const std::size_t total = AuditTamanhoRegistro(reg);
  if (total == 0) return KR_EMSGSIZE;

  uint8_t local[kAuditRegistroPilha];
  std::vector<uint8_t> grande;
  uint8_t* buf = local;
  if (total > sizeof local) {
    try {
      grande.resize(total);
    } catch (const std::bad_alloc&) {
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgSemMemoria);
      return KR_ENOMEM;
    }
    buf = grande.data();
  }
  char hora[kAuditTamHora + 1];
  rc = KR_DateFormatParts(KR_DATEFMT_HH_MM_SS, &agora, hora, sizeof hora);
  if (rc != KR_SUCCESS) return rc;
  AuditCodificaRegistro(reg, hora, buf);

  rc = EscreveNoFim(e, buf, total);
  if (rc != KR_SUCCESS) return rc;
  if (agora_us < e.ultimo_flush_us || agora_us - e.ultimo_flush_us >= kIntervaloFlushUs) {
    e.ultimo_flush_us = agora_us;
    rc = KR_FileFlush(e.arquivo.get());
  }
  return rc;
}

void AuditFinaliza() {
  EstadoAudit& e = Audit();
  if (!e.mutex.live) return;
  KR_MutexLockGuard lock(e.mutex);
  if (!lock.owns()) return;
  (void)KR_FileClose(e.arquivo);
  e.mes = e.dia = 0;
  e.houve_tentativa = false;
  e.ultima_tentativa_us = e.ultimo_flush_us = 0;
  e.registros = 0;
}

// ---- Message files --------------------------------------------------------------------------------------

void MontaRegistroMensagem(const char* nome, const char* linha, uint8_t* out) noexcept {
  std::memset(out, 0, kMsgRegistro);
  const char* n = (nome != nullptr && nome[0] != '\0') ? nome : kNomeDesconhecido;
  std::memcpy(out + kMsgOffNome, n, strnlen(n, kMsgTamNome));
  if (linha != nullptr) std::memcpy(out + kMsgOffLinha, linha, strnlen(linha, kMsgTamLinha));
}

void DefineNomeCurtoModulo(const char* nome) {
  std::lock_guard<std::mutex> lock(g_nome_mu);
  std::memset(g_nome_curto, 0, sizeof g_nome_curto);
  if (nome != nullptr) std::memcpy(g_nome_curto, nome, strnlen(nome, kMsgTamNome));
}

int EscreveArquivoMensagem(const char* linha) {
  KR_TRACE_ROUTINE(kTag);
  uint8_t reg[kMsgRegistro];
  {
    std::lock_guard<std::mutex> lock(g_nome_mu);
    MontaRegistroMensagem(g_nome_curto, linha, reg);
  }
  // Made on every message rather than once: the collector's folder may be removed while the module runs,
  // and an existing folder costs one stat. Messages are rare enough for that.
  int rc = KR_PathCreateDirectory(kDiretorioMensagens);
  if (rc != KR_SUCCESS) return rc;
  char tmp[KR_PATH_MAX];
  rc = KR_TempFileCreate(kDiretorioMensagens, "arq_", ".tmp", tmp, sizeof tmp);
  if (rc != KR_SUCCESS) return rc;
  {
    KR_FilePtr f;
    rc = KR_FileOpen(f, tmp, KR_FILE_WRITE | KR_FILE_OPEN_EXISTING, nullptr);
    if (rc == KR_SUCCESS) {
      std::size_t movidos = 0;
      rc = KR_FileWrite(f.get(), 0, reg, sizeof reg, &movidos);
      if (rc == KR_SUCCESS && movidos != sizeof reg) rc = KR_EFAULT;
      const int rc_close = KR_FileClose(f);
      if (rc == KR_SUCCESS) rc = rc_close;
    }
  }
  if (rc == KR_SUCCESS) {
    for (int i = 0; i < kMsgArquivosMax; ++i) {
      char destino[KR_PATH_MAX];
      std::snprintf(destino, sizeof destino, "/zentu/./tmp/arq_%04d.msg", i);
      rc = KR_PathRename(tmp, destino, 0);
      if (rc == KR_SUCCESS) return KR_SUCCESS;
      if (rc != KR_EEXIST) break;
    }
    if (rc == KR_EEXIST) rc = KR_ENOSPC;  // every name is waiting for the collector
  }
  (void)KR_PathDelete(tmp);
  return rc;
}
