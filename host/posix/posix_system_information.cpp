/*
 * Answers questions about the host through C library calls. Each public getter hands its cached
 * member to a virtual query and returns that member whatever the query reports, so a failed call
 * falls back to the earlier answer. The account-at-domain getter joins two facts and reuses the
 * cached account name. The host and domain queries share one helper that reads the host name.
 */
#include "host/posix/posix_system_information.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The host name as gethostname() gives it; empty when it fails.
std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return std::string();
  name[HOST_NAME_MAX] = '\0';  // POSIX leaves truncated names unterminated
  return name;
}

}  // namespace

std::string PosixSystemInformation::GetHostName() {
  QueryHostName(host_name_);
  return host_name_;
}

std::string PosixSystemInformation::GetAdapterName() {
  QueryAdapterName(adapter_name_);
  return adapter_name_;
}

std::string PosixSystemInformation::GetAccountName() {
  QueryAccountName(account_name_);
  return account_name_;
}

std::string PosixSystemInformation::GetAccountAtDomain() {
  std::string domain;
  if (QueryDomainName(domain)) {
    // Looked up only while no account is cached; a later change of user shows here only after
    // GetAccountName runs again.
    if (account_name_.empty()) GetAccountName();
    account_at_domain_ = account_name_ + "@" + domain;
  }
  return account_at_domain_;
}

bool PosixSystemInformation::QueryHostName(std::string& out) {
  std::string name = LocalHostName();
  if (name.empty()) return false;
  out = std::move(name);
  return true;
}

bool PosixSystemInformation::QueryAdapterName(std::string& out) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
  // An interface appears once per address family. Interfaces that are up
  // come first, as the adapter list of other systems holds only enabled
  // adapters; a host whose interfaces are all down still gets a name.
  const ifaddrs* first_down = nullptr;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((entry->ifa_flags & IFF_UP) != 0) {
      out = entry->ifa_name;
      return true;
    }
    // Only remembered, since an interface that is up may still follow: with lo, eth0 (down) and
    // eth1 (up), the loop skips lo, notes eth0 and returns eth1.
    if (first_down == nullptr) first_down = entry;
  }
  if (first_down == nullptr) return false;
  out = first_down->ifa_name;
  return true;
}

bool PosixSystemInformation::QueryAccountName(std::string& out) {
  const uid_t uid = geteuid();
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  constexpr std::size_t kMaxBuffer = 1 << 20;
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small. Doubling from 1024 reaches the 1048576 limit after ten
    // rounds; ERANGE at that size falls through to the failure return.
    if (error == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A uid without an entry gives error 0 and a null result, so the error code alone is not
    // enough.
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return false;
    out = found->pw_name;
    return true;
  }
}

bool PosixSystemInformation::QueryDomainName(std::string& out) {
  char nis[HOST_NAME_MAX + 1] = {};
  if (getdomainname(nis, sizeof nis) == 0) {
    nis[HOST_NAME_MAX] = '\0';
    const std::string domain = nis;
    // The kernel reports an unset NIS domain as "(none)".
    if (!domain.empty() && domain != "(none)") {
      out = domain;
      return true;
    }
  }
  const std::string host = LocalHostName();
  const std::size_t dot = host.find('.');
  // Fails without a dot or when the first dot ends the name; "web.example.org" has it at index 3
  // and yields "example.org".
  if (dot == std::string::npos || dot + 1 == host.size()) return false;
  out = host.substr(dot + 1);
  return true;
}

std::unique_ptr<SystemInformation> CreateSystemInformation() {
  return std::make_unique<PosixSystemInformation>();
}
