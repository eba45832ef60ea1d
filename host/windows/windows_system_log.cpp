#include <windows.h>

#include "host/system_log.h"

namespace {

// The Application event log, source "tavrin". The source handle is opened
// once and kept for the run.
void Report(WORD type, const std::string& text) noexcept {
  static HANDLE source = RegisterEventSourceA(nullptr, "tavrin");
  if (source == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEventA(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
}

}  // namespace

void WriteSystemLogError(const std::string& text) noexcept { Report(EVENTLOG_ERROR_TYPE, text); }

void WriteSystemLogWarning(const std::string& text) noexcept {
  Report(EVENTLOG_WARNING_TYPE, text);
}

void WriteSystemLogNotice(const std::string& text) noexcept {
  Report(EVENTLOG_INFORMATION_TYPE, text);
}
