// Host answers: `trata_msg_host` parses each message the drivers deliver, finds the request it answers,
// checks its mandatory fields, runs the per-field actions of its row of `tab_resp_host` and the row's final
// step (the PDV's answer with its receipt, the next step of a table load, or the "0610" to a "0600").
//
// Runs on `RxHost` with the module lock held; the caller clears the work areas afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "tab_campos.h"

void trata_msg_host(const char* msg, int tam);

// The mandatory fields of an answer ("0810", "0210", "0410", "0430"): null when they are there, else the
// audit text of the first one missing or wrong.
const char* falta_campo_obrigatorio(const MsgParseada& msg);
// The same for a host's "0600" probe.
const char* falta_campo_sonda(const MsgParseada& msg);

// Field 70 of an "0810": the company's next table-load state from its current one, the value of the running
// load's continuation table, the block setting and whether the company has tables loaded. "001": 0 when
// the continuation is 0 or less (nothing more to load), else 4; "002": 4; "100": 1 to start a load, or 2
// when one runs, or 0 with *bloqueada when the block setting holds and tables are loaded; anything else:
// 99 (refused).
uint8_t proximo_estado_carga(uint8_t atual, std::string_view codigo70, long continuacao, bool bloqueio,
                             bool tem_tabelas, bool* bloqueada);
