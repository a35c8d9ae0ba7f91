// Host answers: `trata_msg_host` parses each message the drivers deliver, finds the request it answers,
// checks its mandatory fields, runs the per-field actions of its row of `tab_resp_host` and the row's final
// step (the PDV's answer with its receipt, the next step of a table load, or the "0610" to a "0600").
//
// Runs on `RxHost` with the module lock held; the caller clears the work areas afterwards.
#pragma once

void trata_msg_host(const char* msg, int tam);
