/*
 * Lets the agent be built only after a named-mutex check: CreateAgent runs the check, which keeps
 * the handle in mutex_ or refuses, then calls the factory. The destructor gives back what the
 * check took. ShowConsole touches none of this state.
 */
#include "host/windows/windows_instance_manager.h"

#include <windows.h>

#include <stdexcept>
#include <utility>

#include "src/tavrin.h"  // the agent it hands out

namespace {

// The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace

WindowsInstanceManager::WindowsInstanceManager(AgentFactory make_agent, std::string mutex_name)
    : make_agent_(std::move(make_agent)), mutex_name_(std::move(mutex_name)) {}

WindowsInstanceManager::~WindowsInstanceManager() {
  if (mutex_ != nullptr) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

std::unique_ptr<Tavrin> WindowsInstanceManager::CreateAgent() {
  if (IsAnotherInstanceRunning()) throw std::runtime_error("Application already running.");
  return make_agent_();
}

void WindowsInstanceManager::ShowConsole(bool show) {
  ShowWindow(GetConsoleWindow(), show ? SW_SHOW : SW_HIDE);
}

bool WindowsInstanceManager::IsAnotherInstanceRunning() {
  // Asked again while owning: keep the one handle rather than leak a second.
  if (mutex_ != nullptr) return false;
  const std::wstring name = Widen(mutex_name_);
  HANDLE handle = CreateMutexW(nullptr, TRUE, name.c_str());
  // Opening an existing mutex also yields a valid handle, so only the error code, read before
  // another call can change it, tells the cases apart.
  if (handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return true;
  }
  mutex_ = handle;
  return false;
}
