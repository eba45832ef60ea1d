#include <windows.h>

#include "host/system_log.h"

// The Application event log, source "tavrin". The source handle is opened
// once and kept for the run.
void WriteSystemLogError(const std::string& text) noexcept {
  static HANDLE source = RegisterEventSourceA(nullptr, "tavrin");
  if (source == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}
