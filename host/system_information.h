#ifndef TAVRIN_HOST_SYSTEM_INFORMATION_H_
#define TAVRIN_HOST_SYSTEM_INFORMATION_H_

#include <memory>
#include <string>

// Facts about the host for log file names. Each query refreshes its value
// when the system answers and otherwise returns the last value found (empty
// at first). No network look-ups.
//
// Thread contract: not safe for concurrent use; the logger set-up calls it
// from one thread.
class SystemInformation {
 public:
  SystemInformation() = default;
  SystemInformation(const SystemInformation&) = delete;
  SystemInformation& operator=(const SystemInformation&) = delete;

  virtual std::string GetHostName() = 0;
  virtual std::string GetAdapterName() = 0;
  virtual std::string GetAccountName() = 0;
  virtual std::string GetAccountAtDomain() = 0;
  virtual ~SystemInformation() = default;
};

std::unique_ptr<SystemInformation> CreateSystemInformation();

#endif  // TAVRIN_HOST_SYSTEM_INFORMATION_H_
