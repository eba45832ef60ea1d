#ifndef TAVRIN_SERVICE_DBUS_OMBREL_PROXIES_H_
#define TAVRIN_SERVICE_DBUS_OMBREL_PROXIES_H_

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbus_glue/journal1_proxy.h"
#include "dbus_glue/ombrel1_proxy.h"
#include "dbus_glue/simulator1_proxy.h"

// Proxies of the Ombrel service for callers; bus code only.

namespace ombrel_bus {
constexpr const char* kBusName = "org.ombrel.Ombrel1";
constexpr const char* kObjectPath = "/org/ombrel/Ombrel1";
constexpr const char* kInterface = "org.ombrel.Ombrel1";
constexpr const char* kJournalInterface = "org.ombrel.Journal1";
}  // namespace ombrel_bus

// Calls org.ombrel.Ombrel1 and subscribes to nothing: it is never registered
// (no registerProxy), so the bus sends no signals to its connection, and a
// connection without an event loop cannot pile up unread messages.
class OmbrelCallProxy final : public sdbus::ProxyInterfaces<org::ombrel::Ombrel1_proxy> {
 public:
  explicit OmbrelCallProxy(sdbus::IConnection& connection)
      : ProxyInterfaces(connection, ombrel_bus::kBusName, ombrel_bus::kObjectPath) {}
  ~OmbrelCallProxy() = default;

 private:
  void onImageEvent(const int16_t&, const int32_t&, const int16_t&, const std::vector<uint8_t>&,
                    const std::string&) override {}
  void onVideoEvent(const int16_t&, const int32_t&, const std::vector<uint8_t>&,
                    const std::string&) override {}
  void onBarcodeEvent(const int16_t&, const std::string&) override {}
  void onPnPEvent(const int16_t&, const std::string&) override {}
  void onCommandResponseEvent(const int16_t&, const std::string&) override {}
  void onScanRMDEvent(const int16_t&, const std::string&) override {}
  void onIOEvent(const int16_t&, const int16_t&) override {}
  void onScannerNotificationEvent(const int16_t&, const std::string&) override {}
  void onBinaryDataEvent(const int16_t&, const int32_t&, const int16_t&,
                         const std::vector<uint8_t>&, const std::string&) override {}
  void onParameterBarcodeEvent(const int16_t&, const int32_t&, const int16_t&,
                               const std::vector<uint8_t>&, const std::string&) override {}
};

// Calls org.ombrel.Journal1 (subscription and journal pages); never
// registered, like OmbrelCallProxy.
class JournalCallProxy final : public sdbus::ProxyInterfaces<org::ombrel::Journal1_proxy> {
 public:
  explicit JournalCallProxy(sdbus::IConnection& connection)
      : ProxyInterfaces(connection, ombrel_bus::kBusName, ombrel_bus::kObjectPath) {}
  ~JournalCallProxy() = default;

 private:
  void onEvent(const uint64_t&, const int64_t&, const int32_t&, const int16_t&, const int16_t&,
               const int16_t&, const std::vector<uint8_t>&, const std::string&) override {}
};

// Calls ombreld's simulator control interface org.ombrel.Simulator1.
class SimulatorProxy final : public sdbus::ProxyInterfaces<org::ombrel::Simulator1_proxy> {
 public:
  explicit SimulatorProxy(sdbus::IConnection& connection)
      : ProxyInterfaces(connection, ombrel_bus::kBusName, ombrel_bus::kObjectPath) {}
  ~SimulatorProxy() = default;
};

#endif  // TAVRIN_SERVICE_DBUS_OMBREL_PROXIES_H_
