#include "host/windows/windows_process_terminate_event.h"

#include <windows.h>

#include <atomic>
#include <memory>

namespace {

constexpr const wchar_t* kWindowClassName = L"myclass";
constexpr const wchar_t* kWindowTitle = L"title";

// The source that the context-free callbacks serve. Written before either
// path can fire; only a destroyed source clears it.
std::atomic<WindowsProcessTerminateEvent*> g_source{nullptr};

}  // namespace

struct WindowsTerminateCallbacks {
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam) {
    WindowsProcessTerminateEvent* source = g_source.load();
    switch (message) {
      case WM_QUERYENDSESSION:
        if (source != nullptr) source->Notify(SystemShutdown);
        return 1;  // the session may end
      case WM_CLOSE:
        // The window stays: the agent's loop ends the run by itself.
        if (source != nullptr) source->Notify(ApplicationClose);
        return 1;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  static BOOL WINAPI ConsoleHandler(DWORD control_type) {
    return WindowsProcessTerminateEvent::HandleConsoleControl(control_type);
  }
};

std::unique_ptr<ProcessTerminateEvent> CreateProcessTerminateEvent() {
  return std::make_unique<WindowsProcessTerminateEvent>();
}

// Console events reach every thread through the handler; nothing to arrange.
void PrepareProcessTerminateEvent() {}

int WindowsProcessTerminateEvent::HandleConsoleControl(unsigned long control_type) {
  WindowsProcessTerminateEvent* source = g_source.load();
  if (source != nullptr) {
    switch (control_type) {
      case CTRL_C_EVENT: source->Notify(Interrupt); break;
      case CTRL_BREAK_EVENT: source->Notify(Break); break;
      case CTRL_CLOSE_EVENT: source->Notify(ApplicationClose); break;
      case CTRL_LOGOFF_EVENT: source->Notify(SessionEnd); break;
      case CTRL_SHUTDOWN_EVENT: source->Notify(SystemShutdown); break;
      default: break;
    }
  }
  // Not handled: the next handler, finally the system's default one, runs
  // and ends the process for an interrupt, a break or a console close.
  return FALSE;
}

void WindowsProcessTerminateEvent::Notify(TerminateReason reason) {
  if (listener_ != nullptr) listener_->OnProcessTerminating(reason);
}

void WindowsProcessTerminateEvent::Start(ProcessTerminateEventListener* listener) {
  if (started_) return;
  started_ = true;
  listener_ = listener;
  g_source.store(this);
  window_thread_ = std::async(std::launch::async, [this] { RunWindowThread(); });
  SetConsoleCtrlHandler(&WindowsTerminateCallbacks::ConsoleHandler, TRUE);
}

void WindowsProcessTerminateEvent::RunWindowThread() {
  g_source.store(this);
  // Gives the thread its message queue now, so that the destructor's quit
  // message cannot arrive before there is a queue to take it.
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    window_thread_id_ = GetCurrentThreadId();
  }

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  // The structure's own size for this build (80 bytes on 64-bit Windows):
  // a size from another architecture makes the registration fail.
  window_class.cbSize = sizeof(WNDCLASSEXW);
  window_class.style = CS_DBLCLKS;
  window_class.lpfnWndProc = &WindowsTerminateCallbacks::WindowProcedure;
  window_class.hInstance = instance;
  // IDI_APPLICATION and IDC_ARROW are integer resource ids, in the narrow
  // form in this (non-UNICODE) build.
  window_class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  window_class.hIconSm = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClassName;
  const ATOM atom = RegisterClassExW(&window_class);
  if (atom == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    window_thread_settled_ = true;
    state_changed_.notify_all();
    return;  // only the console handler listens
  }

  HWND window = CreateWindowExW(0, kWindowClassName, kWindowTitle, WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                nullptr, nullptr, instance, nullptr);
  // Never shown: it exists only to receive the session's and close messages.
  if (window != nullptr) UpdateWindow(window);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    class_atom_ = atom;
    window_ = window;
    window_thread_settled_ = true;
    state_changed_.notify_all();
  }

  // Runs without a window too (creation failed): only the console handler
  // then delivers notifications.
  BOOL result;
  while ((result = GetMessageW(&message, nullptr, 0, 0)) != 0 && result != -1) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void* WindowsProcessTerminateEvent::window() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return window_;
}

bool WindowsProcessTerminateEvent::WaitUntilWindowReady() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (!started_) return false;
  state_changed_.wait(lock, [this] { return window_thread_settled_; });
  return window_ != nullptr;
}

WindowsProcessTerminateEvent::~WindowsProcessTerminateEvent() {
  if (!started_) return;
  SetConsoleCtrlHandler(&WindowsTerminateCallbacks::ConsoleHandler, FALSE);
  unsigned long thread_id = 0;
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_changed_.wait(lock, [this] { return window_thread_settled_; });
    thread_id = window_thread_id_;
  }
  // Ends the message loop; the window goes with its thread. When the thread
  // ended already (no class), the post fails and nothing waits.
  PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
  window_thread_.wait();
  if (class_atom_ != 0) UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
  WindowsProcessTerminateEvent* self = this;
  g_source.compare_exchange_strong(self, nullptr);
}
