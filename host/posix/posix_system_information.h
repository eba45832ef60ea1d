#ifndef TAVRIN_HOST_POSIX_POSIX_SYSTEM_INFORMATION_H_
#define TAVRIN_HOST_POSIX_POSIX_SYSTEM_INFORMATION_H_

#include <string>

#include "host/system_information.h"

// Host facts on Linux, from local sources only (no network look-ups):
//   GetHostName         gethostname()
//   GetAdapterName      the first interface that getifaddrs() lists and that
//                       is not a loopback interface, preferring interfaces
//                       that are up
//   GetAccountName      the user of the effective uid (getpwuid_r)
//   GetAccountAtDomain  that user, "@", and the host's NIS domain
//                       (getdomainname) or else the domain part of the host
//                       name; a host with neither counts as no answer
// Each query keeps its last answer: when the system gives none, the value
// found before (empty at first) is returned.
//
// Thread contract: not safe for concurrent use (REQUIRES: external
// synchronization).
class PosixSystemInformation : public SystemInformation {
 public:
  PosixSystemInformation() = default;

  std::string GetHostName() override;
  std::string GetAdapterName() override;
  std::string GetAccountName() override;
  std::string GetAccountAtDomain() override;

 protected:
  // The system queries: each returns true and sets `out` when the system
  // answers, and returns false leaving `out` alone otherwise. Tests override
  // them to make the system fail.
  virtual bool QueryHostName(std::string& out);
  virtual bool QueryAdapterName(std::string& out);
  virtual bool QueryAccountName(std::string& out);
  virtual bool QueryDomainName(std::string& out);

 private:
  std::string host_name_;
  std::string adapter_name_;
  std::string account_name_;
  std::string account_at_domain_;
};

#endif  // TAVRIN_HOST_POSIX_POSIX_SYSTEM_INFORMATION_H_
