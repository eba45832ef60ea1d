#ifndef TAVRIN_HOST_WINDOWS_WINDOWS_SYSTEM_INFORMATION_H_
#define TAVRIN_HOST_WINDOWS_WINDOWS_SYSTEM_INFORMATION_H_

#include <string>

#include "host/system_information.h"

// Turns a UTF-16 text from the system into the agent's narrow text: each
// code unit becomes one byte, its low 8 bits; no code page is applied.
std::string NarrowCodeUnits(const std::u16string& text);

// Host facts on Windows:
//   GetHostName         the environment variable COMPUTERNAME
//   GetAdapterName      the AdapterName of the first record of
//                       GetAdaptersInfo, given room for eight records
//   GetAccountName      GetUserNameW, narrowed
//   GetAccountAtDomain  the account name, "@", and the workgroup or domain
//                       of NetWkstaGetInfo level 102 (wki102_langroup),
//                       narrowed; the account name is looked up first when
//                       it is not known yet
// Each query keeps its last answer: when the system gives none, the value
// found before (empty at first) is returned.
//
// Thread contract: not safe for concurrent use (REQUIRES: external
// synchronization).
class WindowsSystemInformation : public SystemInformation {
 public:
  WindowsSystemInformation() = default;

  std::string GetHostName() override;
  std::string GetAdapterName() override;
  std::string GetAccountName() override;
  std::string GetAccountAtDomain() override;

 protected:
  // The system queries: each returns true and sets `out` when the system
  // answers, and returns false leaving `out` alone otherwise. Tests override
  // them to make the system fail or answer with chosen texts.
  virtual bool QueryComputerName(std::string& out);
  virtual bool QueryFirstAdapterName(std::string& out);
  virtual bool QueryUserName(std::u16string& out);
  virtual bool QueryLanGroup(std::u16string& out);

 private:
  std::string host_name_;
  std::string adapter_name_;
  std::string account_name_;
  std::string account_at_domain_;
};

#endif  // TAVRIN_HOST_WINDOWS_WINDOWS_SYSTEM_INFORMATION_H_
