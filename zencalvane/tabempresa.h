// The tables that outlive one message: the company table, the pending-transaction table and the
// deferred-request list.
//
// Companies are kept in insertion order and found by their 8-character code. An entry lives at a fixed
// address from its insertion to its removal (the table holds owning pointers), so a handler may keep a
// pointer to the current company for the rest of its message even when compaction removes others.
//
// Pending transactions are kept in arrival order; removing one moves the later ones down. The table is
// small (at most 1999) and scanned linearly: a look-up costs less than the log write that precedes every
// insertion.
//
// Deferred requests wait for their company's opening: one slot per terminal of a company, a new request
// of that terminal replacing the stored one; at most 199 of the 200 slots are used.
//
// Concurrency: all three are touched only with the module lock held (zencalvane.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "chaves.h"
#include "tratatabelas.h"

// ---- Companies ------------------------------------------------------------------------------------------

inline constexpr std::size_t TAM_CODIGO_EMPRESA = 8;
inline constexpr std::size_t TAM_ESTABELECIMENTO = 15;
inline constexpr std::size_t TAM_CNF = 688;
inline constexpr std::size_t MAX_EMPRESAS = 2000;

// Opening states of a company.
inline constexpr uint8_t ABERTURA_ABERTA = 1;    // the host accepted the opening
inline constexpr uint8_t ABERTURA_REABRIR = 2;   // to be opened again
inline constexpr uint8_t ABERTURA_ENVIADA = 3;   // "0800" sent, waiting for the host
inline constexpr uint8_t ABERTURA_PENDENTE = 5;  // to be opened

struct Empresa {
  uint16_t versao_cliente = 0;               // header bytes 0-1 of the company's latest request
  char codigo[TAM_CODIGO_EMPRESA + 1] = {};  // 8 characters
  uint8_t estado_abertura = ABERTURA_PENDENTE;
  std::array<uint8_t, TAM_CNF> cnf = {};               // the company's configuration record
  std::size_t tam_cnf = 0;                             // bytes of it the file held (the rest is zeros)
  char estabelecimento[TAM_ESTABELECIMENTO + 1] = {};  // blank-padded to 15
  bool ticket_reduzido = false;
  ControleTabelas tabelas;  // the company's EMV tables and the state of its table load
  ChavesRecebidas chaves;   // the working keys of the latest "0810"
};

class TabEmpresas {
 public:
  // Takes the room for every entry up front. False when the memory cannot be had.
  [[nodiscard]] bool reserva();

  Empresa* busca(std::string_view codigo);
  // Appends a new entry (the caller has made room). Null when the table is full or memory ran out.
  Empresa* insere(std::string_view codigo);
  // Removes an entry; pointers to it are invalid afterwards.
  void remove(const Empresa* e);
  // Removes every entry for which `manter` is false; returns how many went.
  template <typename F>
  std::size_t compacta(F&& manter) {
    std::size_t antes = entradas_.size();
    std::erase_if(entradas_, [&](const std::unique_ptr<Empresa>& e) { return !manter(*e); });
    return antes - entradas_.size();
  }
  std::size_t tamanho() const { return entradas_.size(); }
  bool cheia() const { return entradas_.size() >= MAX_EMPRESAS; }
  // Room for one more without a reallocation (inserting never throws).
  bool tem_espaco() const { return entradas_.size() < entradas_.capacity(); }
  template <typename F>
  void para_cada(F&& f) {
    for (auto& e : entradas_)
      f(*e);
  }
  void limpa() { entradas_.clear(); }

 private:
  std::vector<std::unique_ptr<Empresa>> entradas_;
};

// ---- Pending transactions -------------------------------------------------------------------------------

inline constexpr std::size_t MAX_PENDENTES = 1999;
inline constexpr std::size_t TAM_AID_PENDENTE = 32;  // application identifier, hexadecimal text

// Types of a pending entry besides the transaction types.
inline constexpr uint8_t PENDENTE_ABERTURA = 1;
inline constexpr uint8_t PENDENTE_CARGA = 12;

struct Pendente {
  int64_t expira = 0;  // seconds: time of sending plus the company's host time-out
  char terminal[9] = {};
  char nsu[7] = {};
  char empresa[TAM_CODIGO_EMPRESA + 1] = {};
  uint8_t tipo = 0;
  char data_log[5] = {};  // "MMDD" the record was logged under
  char estabelecimento[TAM_ESTABELECIMENTO + 1] = {};
  int32_t chip = 0;
  char aid[TAM_AID_PENDENTE + 1] = {};
  // Answer routing of the request: the log record's bytes 9-11 give way to the card's brand when the brand
  // table is on, and an answer routed by them would reach no PDV.
  char pdv[4] = {};
  uint8_t seq_pdv = 0;
  uint16_t versao_cliente = 0;
  // A table load that a terminal asked for (0xF0), as opposed to one that a company's opening started: only
  // the first hears how the load ended. Continuations keep it from the answered entry.
  bool carga_pdv = false;
};

class TabPendentes {
 public:
  [[nodiscard]] bool reserva();

  // False when the table is full.
  [[nodiscard]] bool insere(const Pendente& p);
  // The entry of this terminal and company whose type is not an opening (the busy test), or null.
  const Pendente* busca_ocupado(std::string_view terminal, std::string_view empresa) const;
  // Any entry of this terminal and company, or null.
  const Pendente* busca_terminal(std::string_view terminal, std::string_view empresa) const;
  // The entry a host answer belongs to: same NSU and establishment (compared blank-padded to 15).
  const Pendente* busca_nsu(std::string_view nsu, std::string_view estabelecimento) const;
  bool tem_empresa(std::string_view empresa) const;
  void remove(const Pendente* p);
  std::size_t tamanho() const { return entradas_.size(); }
  const Pendente& operator[](std::size_t i) const { return entradas_[i]; }
  void limpa() { entradas_.clear(); }

 private:
  std::vector<Pendente> entradas_;
};

// ---- Deferred requests ----------------------------------------------------------------------------------

inline constexpr std::size_t SLOTS_DIFERIDOS = 200;
inline constexpr std::size_t MAX_DIFERIDOS = SLOTS_DIFERIDOS - 1;

struct Diferido {
  char empresa[TAM_CODIGO_EMPRESA + 1] = {};
  char terminal[9] = {};
  std::vector<uint8_t> pedido;  // the whole request, header included
};

class ListaDiferidos {
 public:
  [[nodiscard]] bool reserva();

  enum class Resultado { kGuardado, kSubstituido, kCheia, kSemMemoria };
  // Stores a copy of the request under its terminal and company, replacing that terminal's earlier one.
  Resultado guarda(std::string_view empresa, std::string_view terminal, const uint8_t* pedido,
                   std::size_t tam);
  // Takes out, in list order, the first request of `empresa`; false when there is none left.
  bool retira(std::string_view empresa, std::vector<uint8_t>* pedido);
  std::size_t tamanho() const { return slots_.size(); }
  void limpa() { slots_.clear(); }

 private:
  std::vector<Diferido> slots_;
};

// Copies a code into a fixed field: at most N-1 characters, NUL-terminated, the rest zeroed.
template <std::size_t N>
void copia_codigo(char (&dest)[N], std::string_view v) {
  std::size_t n = v.size() < N - 1 ? v.size() : N - 1;
  for (std::size_t i = 0; i < N; ++i)
    dest[i] = i < n ? v[i] : '\0';
}

// A code as far as its first NUL, within its field.
template <std::size_t N>
std::string_view texto_codigo(const char (&campo)[N]) {
  std::size_t n = 0;
  while (n < N && campo[n] != '\0')
    ++n;
  return {campo, n};
}
