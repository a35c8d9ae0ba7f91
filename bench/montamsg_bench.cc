// The host protocol's per-transaction cost: building a credit sale "0200" and parsing the approved "0210"
// that answers it, one pair per iteration on one core. Target: at least 1,000,000 pairs per second.
// BM_MontaVendaCredito and BM_ParseResposta0210 split the pair so a shortfall can be placed.
#include <benchmark/benchmark.h>

#include <string>

#include "estado_trn.h"
#include "kr_trace.h"
#include "montamsg.h"
#include "tab_campos.h"

namespace {

// A credit sale as the request check leaves it: card read, 3 installments, PIN under the DES scheme.
void PreparaVenda(EstadoTrn& trn) {
  trn.limpa();
  trn.modo_entrada = MODO_ENTRADA_CARTAO;
  bool ok = define_texto(trn.trilha2, "4000123412341234=25121010000012300000") == KR_SUCCESS;
  ok = ok && define_texto(trn.valor, "1500") == KR_SUCCESS;
  trn.parcelas = 3;
  ok = ok && define_texto(trn.cod_processamento, "003661") == KR_SUCCESS;
  ok = ok && define_texto(trn.bloco_senha, "0123456789ABCDEF") == KR_SUCCESS;
  ok = ok && define_texto(trn.dados_cartao, "2512") == KR_SUCCESS;
  ok = ok && define_texto(trn.terminal, "TERM0001") == KR_SUCCESS;
  ok = ok && define_texto(trn.codigo_estabelecimento, "1234567890") == KR_SUCCESS;
  ok = ok && define_texto(trn.tabela_chaves, "00") == KR_SUCCESS;
  ok = ok && define_texto(trn.indice_chave, "03") == KR_SUCCESS;
  trn.modo_cripto = MODO_CRIPTO_DES;
  if (!ok) std::abort();
}

// An approved "0210" with a receipt of the usual size in field 62.
std::string Resposta0210() {
  std::string recibo = "F";
  for (int i = 0; i < 6; ++i)
    recibo += "@LINHA DO COMPROVANTE DA VENDA  ";
  char pref[4];
  std::snprintf(pref, sizeof pref, "%03zu", recibo.size());
  return std::string("0210") + "B238000002C00004" + "0000000000000002" + "003661" + "000000001500" +
         "0315101530" + "000123" + "101530" + "0315" + "00" + "TERM0001" + "1234567890     " + pref + recibo +
         "009" + "000004567";
}

void BM_MontaEParse(benchmark::State& state) {
  KR_TraceThreadInit();
  EstadoTrn trn;
  PreparaVenda(trn);
  MontagemMsg m;
  char out[TAM_MAX_MSG_HOST];
  const std::string resposta = Resposta0210();
  MsgParseada p;
  for (auto _ : state) {
    if (montamsg(trn, m, false, "0", out, sizeof out) != RET_OK) {
      state.SkipWithError("montamsg");
      break;
    }
    benchmark::DoNotOptimize(out);
    if (parse_msg_host(resposta.data(), resposta.size(), &p) != RET_OK) {
      state.SkipWithError("parse_msg_host");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MontaEParse);

void BM_MontaVendaCredito(benchmark::State& state) {
  KR_TraceThreadInit();
  EstadoTrn trn;
  PreparaVenda(trn);
  MontagemMsg m;
  char out[TAM_MAX_MSG_HOST];
  for (auto _ : state) {
    if (montamsg(trn, m, false, "0", out, sizeof out) != RET_OK) {
      state.SkipWithError("montamsg");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MontaVendaCredito);

void BM_ParseResposta0210(benchmark::State& state) {
  const std::string resposta = Resposta0210();
  MsgParseada p;
  for (auto _ : state) {
    if (parse_msg_host(resposta.data(), resposta.size(), &p) != RET_OK) {
      state.SkipWithError("parse_msg_host");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseResposta0210);

}  // namespace

BENCHMARK_MAIN();
