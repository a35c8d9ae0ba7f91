// `TEvtLog`: every change an operator saves or deletes on the plug-in's forms goes to the event log
// (syslog, ident "Zentu"), with the logged-on user, the source and the executable on lines of their own.
#pragma once

#include <cstdint>
#include <string>

class TEvtLog {
 public:
  static constexpr const char* kOrigem = "Zentu";

  // `fonte` and `executavel` are shown in every event as "Fonte" and "Executável".
  TEvtLog(std::string fonte, std::string executavel);

  // Writes `texto` followed by the user, source and executable lines as one event of `tipo` (EVT_*), with
  // the event number that `modo` selects. The forms log with EVT_INFORMACAO and mode 1.
  void LogMsg(const std::string& texto, int tipo, int modo) const;

  // The event number of a mode: 1 -> 0x80000002, 2 -> 0xC0000003, any other -> 0x40000000.
  static uint32_t NumeroEvento(int modo);
  // The event's text as LogMsg writes it.
  std::string MontaTexto(const std::string& texto) const;

 private:
  std::string fonte_;
  std::string executavel_;
};
