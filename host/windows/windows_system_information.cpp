/*
 * Answers each host query in two steps: a virtual Query method asks the system, and the public
 * getter stores a successful answer in its cached member and returns that member. Wide answers
 * pass through FromWide and NarrowCodeUnits on the way. GetAccountAtDomain also reads the cache
 * that GetAccountName fills.
 */
#include "host/windows/windows_system_information.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <lm.h>
// clang-format on

#include <cstdlib>
#include <memory>

namespace {

constexpr DWORD kAdapterRecords = 8;
constexpr DWORD kUserNameUnits = 257;  // UNLEN + 1
constexpr DWORD kWorkstationInfoLevel = 102;

// Frees what NetWkstaGetInfo returned, on every path.
struct NetApiBufferDeleter {
  void operator()(void* buffer) const { NetApiBufferFree(buffer); }
};

// Copies up to the terminator; null gives an empty text. wchar_t has 16 bits on Windows, so no
// unit is cut.
std::u16string FromWide(const wchar_t* text) {
  std::u16string result;
  if (text == nullptr) return result;
  for (; *text != L'\0'; ++text) result.push_back(static_cast<char16_t>(*text));
  return result;
}

}  // namespace

std::string NarrowCodeUnits(const std::u16string& text) {
  std::string result;
  result.reserve(text.size());
  // Units above 0xFF lose their high byte: U+00E9 becomes byte 0xE9, but U+0141 becomes 0x41, the
  // letter A.
  for (char16_t unit : text) result.push_back(static_cast<char>(unit & 0xFF));
  return result;
}

std::unique_ptr<SystemInformation> CreateSystemInformation() {
  return std::make_unique<WindowsSystemInformation>();
}

std::string WindowsSystemInformation::GetHostName() {
  QueryComputerName(host_name_);
  return host_name_;
}

std::string WindowsSystemInformation::GetAdapterName() {
  QueryFirstAdapterName(adapter_name_);
  return adapter_name_;
}

std::string WindowsSystemInformation::GetAccountName() {
  std::u16string name;
  if (QueryUserName(name)) account_name_ = NarrowCodeUnits(name);
  return account_name_;
}

std::string WindowsSystemInformation::GetAccountAtDomain() {
  std::u16string group;
  if (QueryLanGroup(group)) {
    // A name already cached is used without a new query. If this lookup fails too, the result
    // starts with "@".
    if (account_name_.empty()) GetAccountName();
    account_at_domain_ = account_name_ + "@" + NarrowCodeUnits(group);
  }
  return account_at_domain_;
}

bool WindowsSystemInformation::QueryComputerName(std::string& out) {
  const char* value = std::getenv("COMPUTERNAME");
  if (value == nullptr) return false;
  out = value;
  return true;
}

bool WindowsSystemInformation::QueryFirstAdapterName(std::string& out) {
  // Room for eight records only: a longer list (ERROR_BUFFER_OVERFLOW) counts
  // as no answer.
  auto records = std::make_unique<IP_ADAPTER_INFO[]>(kAdapterRecords);
  // In bytes, not records, as GetAdaptersInfo expects.
  ULONG size = sizeof(IP_ADAPTER_INFO) * kAdapterRecords;
  if (GetAdaptersInfo(records.get(), &size) != ERROR_SUCCESS) return false;
  out = records[0].AdapterName;
  return true;
}

bool WindowsSystemInformation::QueryUserName(std::u16string& out) {
  wchar_t buffer[kUserNameUnits] = {};
  DWORD size = kUserNameUnits;
  if (!GetUserNameW(buffer, &size)) return false;
  out = FromWide(buffer);
  return true;
}

bool WindowsSystemInformation::QueryLanGroup(std::u16string& out) {
  LPBYTE raw = nullptr;
  const NET_API_STATUS status = NetWkstaGetInfo(nullptr, kWorkstationInfoLevel, &raw);
  // Takes the buffer before the status check, so both returns free it; FromWide has copied the
  // text by then.
  std::unique_ptr<void, NetApiBufferDeleter> record(raw);
  if (status != NERR_Success || raw == nullptr) return false;
  out = FromWide(reinterpret_cast<const WKSTA_INFO_102*>(raw)->wki102_langroup);
  return true;
}
