#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/windows/windows_instance_manager.h"
#include "host/windows/windows_process_terminate_event.h"
#include "host/windows/windows_system_information.h"
#include "src/tavrin.h"  // the agent type that the manager hands out

namespace {

// ---------------------------------------------------------------- host facts

// Answers from a script instead of the system; a query without an answer
// fails.
class ScriptedSystemInformation : public WindowsSystemInformation {
 public:
  std::vector<std::u16string> user_names;  // consumed front first
  std::vector<std::u16string> lan_groups;
  int user_name_queries = 0;

 protected:
  bool QueryUserName(std::u16string& out) override {
    ++user_name_queries;
    return Take(user_names, out);
  }
  bool QueryLanGroup(std::u16string& out) override { return Take(lan_groups, out); }

 private:
  static bool Take(std::vector<std::u16string>& answers, std::u16string& out) {
    if (answers.empty()) return false;
    out = answers.front();
    answers.erase(answers.begin());
    return true;
  }
};

TEST(WindowsSystemInformationTest, NarrowsEachCodeUnitToItsLowByte) {
  EXPECT_EQ(NarrowCodeUnits(u"alice.smith"), "alice.smith");
  EXPECT_EQ(NarrowCodeUnits(u"\u00e9"), "\xe9");
  EXPECT_EQ(NarrowCodeUnits(u"\u0141ukasz"), "Aukasz");  // U+0141 -> 0x41
  EXPECT_EQ(NarrowCodeUnits(u""), "");
}

TEST(WindowsSystemInformationTest, HostNameIsTheComputerNameVariable) {
  const char* saved = std::getenv("COMPUTERNAME");
  const std::string original = saved != nullptr ? saved : "";
  WindowsSystemInformation info;
  ASSERT_EQ(_putenv("COMPUTERNAME="), 0);  // removes it
  EXPECT_EQ(info.GetHostName(), "");
  ASSERT_EQ(_putenv_s("COMPUTERNAME", "WS01"), 0);
  EXPECT_EQ(info.GetHostName(), "WS01");
  // Unset again: the last value found stays.
  ASSERT_EQ(_putenv("COMPUTERNAME="), 0);
  EXPECT_EQ(info.GetHostName(), "WS01");
  if (!original.empty()) _putenv_s("COMPUTERNAME", original.c_str());
}

TEST(WindowsSystemInformationTest, AccountNameKeepsItsLastAnswer) {
  ScriptedSystemInformation info;
  EXPECT_EQ(info.GetAccountName(), "");  // no answer yet: empty
  info.user_names = {u"\u0141ukasz"};
  EXPECT_EQ(info.GetAccountName(), "Aukasz");
  EXPECT_EQ(info.GetAccountName(), "Aukasz");  // the system fails now
}

TEST(WindowsSystemInformationTest, AccountAtDomainLooksTheUserUpFirstWhenUnknown) {
  ScriptedSystemInformation info;
  info.user_names = {u"bob"};
  info.lan_groups = {u"WORKGROUP", u"CORP"};
  EXPECT_EQ(info.GetAccountAtDomain(), "bob@WORKGROUP");
  EXPECT_EQ(info.user_name_queries, 1);
  // The user is known now and is not asked again; the domain is.
  EXPECT_EQ(info.GetAccountAtDomain(), "bob@CORP");
  EXPECT_EQ(info.user_name_queries, 1);
  // No answer for the domain: the last value stays.
  EXPECT_EQ(info.GetAccountAtDomain(), "bob@CORP");
}

TEST(WindowsSystemInformationTest, RealSystemAnswersForTheUser) {
  WindowsSystemInformation info;
  const std::string account = info.GetAccountName();
  EXPECT_FALSE(account.empty());
  EXPECT_EQ(info.GetAccountName(), account);
  const std::string at_domain = info.GetAccountAtDomain();
  EXPECT_THAT(at_domain, ::testing::StartsWith(account + "@"));
  EXPECT_GT(at_domain.size(), account.size() + 1);
}

// ----------------------------------------------------------- single instance

// A mutex name of this test process's own, so that no running agent and no
// parallel test meets it.
std::string TestMutexName(const char* suffix) {
  return "tavrin_test_mutex_" + std::to_string(GetCurrentProcessId()) + "_" + suffix;
}

TEST(WindowsInstanceManagerTest, SecondInstanceIsRefusedAndFirstKeepsTheMutex) {
  const std::string name = TestMutexName("second");
  auto first = std::make_unique<WindowsInstanceManager>(nullptr, name);
  ASSERT_FALSE(first->IsAnotherInstanceRunning());
  EXPECT_TRUE(first->holds_mutex());

  int agents_made = 0;
  WindowsInstanceManager second(
      [&] {
        ++agents_made;
        return std::unique_ptr<Tavrin>();
      },
      name);
  try {
    second.CreateAgent();
    FAIL() << "the second instance was not refused";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Application already running.");
  }
  EXPECT_EQ(agents_made, 0);
  EXPECT_FALSE(second.holds_mutex());
  EXPECT_TRUE(first->holds_mutex());

  // The first one ends normally: its mutex is released and closed, so the
  // next start succeeds and creates its agent.
  first.reset();
  WindowsInstanceManager third(
      [&] {
        ++agents_made;
        return std::unique_ptr<Tavrin>();
      },
      name);
  third.CreateAgent();
  EXPECT_EQ(agents_made, 1);
  EXPECT_TRUE(third.holds_mutex());
}

// Reads one line that the helper prints, or "" when it ends first.
std::string ReadLine(HANDLE pipe) {
  std::string line;
  char c;
  DWORD read = 0;
  while (ReadFile(pipe, &c, 1, &read, nullptr) && read == 1) {
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return line;
}

// The build's paths are Linux paths; Wine shows the Linux root as drive Z:.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The helper program, started with its output on a pipe.
class HelperProcess {
 public:
  explicit HelperProcess(const std::string& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, &inherit, 0)) return;
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "\"" + WindowsPath(HOST_WINDOWS_HELPER) + "\" " + arguments;
    started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              nullptr, &startup, &process_);
    CloseHandle(write_end);
  }
  ~HelperProcess() {
    if (started_) {
      TerminateProcess(process_.hProcess, 1);
      WaitForSingleObject(process_.hProcess, INFINITE);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    if (read_end_ != nullptr) CloseHandle(read_end_);
  }
  bool started() const { return started_; }
  std::string ReadLine() { return ::ReadLine(read_end_); }
  // Kills it as the system would; returns once it is gone.
  void Kill() {
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
  }

 private:
  HANDLE read_end_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST(WindowsInstanceManagerTest, MutexOfAKilledInstanceIsReleasedWithItsProcess) {
  const std::string name = TestMutexName("killed");
  HelperProcess helper("hold-mutex " + name);
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.ReadLine(), "held");

  WindowsInstanceManager refused(nullptr, name);
  EXPECT_TRUE(refused.IsAnotherInstanceRunning());

  helper.Kill();
  WindowsInstanceManager after(nullptr, name);
  EXPECT_FALSE(after.IsAnotherInstanceRunning());
  EXPECT_TRUE(after.holds_mutex());
}

// ------------------------------------------------------ termination sources

class RecordingListener final : public ProcessTerminateEventListener {
 public:
  void OnProcessTerminating(TerminateReason reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reasons_.push_back(static_cast<int>(reason));
  }
  std::vector<int> TakeReasons() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> taken;
    taken.swap(reasons_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<int> reasons_;
};

TEST(WindowsProcessTerminateEventTest, ConsoleControlTypesMapToReasons) {
  RecordingListener listener;
  WindowsProcessTerminateEvent source;
  source.Start(&listener);
  struct Case {
    unsigned long control_type;
    std::vector<int> reasons;
  };
  const Case cases[] = {
      {CTRL_C_EVENT, {Interrupt}},
      {CTRL_BREAK_EVENT, {Break}},
      {CTRL_CLOSE_EVENT, {ApplicationClose}},
      {CTRL_LOGOFF_EVENT, {SessionEnd}},
      {CTRL_SHUTDOWN_EVENT, {SystemShutdown}},
      {3, {}},
      {4, {}},
      {7, {}},
      {0xFFFFFFFFul, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control_type);
    // Never handled here, so the system's default handler ends the process.
    EXPECT_EQ(WindowsProcessTerminateEvent::HandleConsoleControl(c.control_type), FALSE);
    EXPECT_EQ(listener.TakeReasons(), c.reasons);
  }
}

TEST(WindowsProcessTerminateEventTest, HiddenWindowTurnsCloseAndEndOfSessionIntoReasons) {
  RecordingListener listener;
  WindowsProcessTerminateEvent source;
  source.Start(&listener);
  ASSERT_TRUE(source.WaitUntilWindowReady());

  HWND window = FindWindowW(L"myclass", L"title");
  ASSERT_EQ(window, static_cast<HWND>(source.window()));
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 1);
  EXPECT_EQ(listener.TakeReasons(), std::vector<int>{ApplicationClose});
  EXPECT_TRUE(IsWindow(window));  // a close request does not destroy it

  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), 1);  // the session may end
  EXPECT_EQ(listener.TakeReasons(), std::vector<int>{SystemShutdown});

  // Other messages go to the default procedure and reach no listener.
  SendMessageW(window, WM_NULL, 0, 0);
  EXPECT_TRUE(listener.TakeReasons().empty());
}

TEST(WindowsProcessTerminateEventTest, DestroyedSourceLeavesNoWindowAndANewOneWorks) {
  RecordingListener listener;
  {
    WindowsProcessTerminateEvent first;
    first.Start(&listener);
    ASSERT_TRUE(first.WaitUntilWindowReady());
  }
  EXPECT_EQ(FindWindowW(L"myclass", L"title"), nullptr);

  WindowsProcessTerminateEvent second;
  second.Start(&listener);
  ASSERT_TRUE(second.WaitUntilWindowReady());
  SendMessageW(static_cast<HWND>(second.window()), WM_CLOSE, 0, 0);
  EXPECT_EQ(listener.TakeReasons(), std::vector<int>{ApplicationClose});
}

}  // namespace
