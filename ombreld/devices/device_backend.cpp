/*
 * Finds scanners through udev, opens them, gives each an identity and turns what they read into
 * events for the sink. Consider decides whether a device is opened and Attach publishes it; a
 * device that cannot attach yet is kept in waiting_for_grab_ or postponed_ and goes through
 * Consider again later. The caller's loop calls PrepareWait for the descriptors and the time-out,
 * waits, then calls OnReady with the ready ones, which reads devices through Deliver and then
 * handles udev changes. Scan limits and plug limits belong to the port, in ports_, so they outlive
 * a single attachment.
 */
#include "ombreld/devices/device_backend.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>

#include "ombreld/devices/decode/hid_report_descriptor.h"
#include "ombreld/devices/rate_limit.h"
#include "ombreld/devices/scanner_device.h"

namespace {

constexpr int32_t kModelAttribute = 533;
constexpr int32_t kSerialAttribute = 534;
constexpr int32_t kFirmwareAttribute = 20004;

const char* TypeOf(ScannerKind kind) {
  switch (kind) {
    case ScannerKind::kHidPos: return "USBHIDPOS";
    case ScannerKind::kKeyboard: return "USBHIDKB";
    case ScannerKind::kSerial: return "SERIAL";
  }
  return "";
}

const char* KindText(ScannerKind kind) {
  switch (kind) {
    case ScannerKind::kHidPos: return "HID point-of-sale scanner";
    case ScannerKind::kKeyboard: return "keyboard-mode scanner";
    case ScannerKind::kSerial: return "serial scanner";
  }
  return "";
}

// FNV-1a, with the starting hash given by the caller so that one text can yield several different
// hashes. The unsigned char matters: a signed byte above 0x7F would be sign-extended and flip the
// upper bits too.
uint64_t Fnv1a(const std::string& text, uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The same for the same device on the same port, different for another
// device or another port; shaped like the GUIDs that clients show.
std::string GuidOf(const UdevDeviceInfo& info) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", info.vendor, info.product);
  // A USB device is identified by its port, which stays the same when it is plugged in again
  // there; others fall back to the syspath. The subsystem keeps two nodes of one device, such as
  // hidraw and input, apart.
  const std::string key = std::string(ids) + "|" + info.serial + "|" +
                          (info.usb ? info.usb_port : info.syspath) + "|" + info.subsystem;
  const uint64_t a = Fnv1a(key, 0xcbf29ce484222325ULL);
  // The second hash starts from the first, giving 128 bits in all: a fills the first three groups
  // (32 + 16 + 16 bits) and b the last two (16 + 48). The text is 36 characters and a NUL, which
  // fits in 40.
  const uint64_t b = Fnv1a(key, a ^ 0x9e3779b97f4a7c15ULL);
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

std::string UsbText(const UdevDeviceInfo& info) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", info.vendor, info.product);
  return info.usb ? std::string("usb ") + ids + " at port " + info.usb_port : std::string(ids);
}

// Resolves symbolic links, so that a configured link can be compared with the node udev names. A
// path that does not resolve, for instance because the device is absent, comes back unchanged.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

DeviceBackend::DeviceBackend(DeviceConfig config, Log log)
    : config_(std::move(config)), log_(std::move(log)) {
  if (!log_) {
    log_ = [](const std::string& line) {
      std::fprintf(stderr, "ombreld: %s\n", line.c_str());
      std::fflush(stderr);
    };
  }
  // Keyboard sections are checked before udev is used, so a bad one makes construction fail with
  // its file and line, whether or not such a scanner is plugged in.
  for (const ScannerSection& s : config_.sections) {
    if (s.kind != ScannerKind::kKeyboard) continue;
    int line = 0;
    const std::string problem = CheckKeyboardSection(s, &line);
    if (!problem.empty()) {
      throw DeviceConfigError(config_.path + ":" + std::to_string(line) + ": [keyboard " + s.name +
                              "]: " + problem);
    }
  }
  udev_ = std::make_unique<UdevWatcher>();
  // These attaches happen before the caller can call SetEventSink, so it learns of the devices
  // already present from Scanners() or GetScanners().
  for (const UdevDeviceInfo& info : udev_->Enumerate()) Consider(info);
}

DeviceBackend::~DeviceBackend() = default;

void DeviceBackend::SetEventSink(EventSink sink) { sink_ = std::move(sink); }

void DeviceBackend::Emit(const ServiceEvent& event) const {
  if (sink_) sink_(event);
}

std::vector<ServedScanner> DeviceBackend::Scanners() const {
  std::vector<ServedScanner> list;
  list.reserve(attached_.size());
  for (const auto& a : attached_) list.push_back(a->served);
  return list;
}

ScannerBackend::Listing DeviceBackend::GetScanners() const {
  return scanner_xml::ListingOf(Scanners());
}

ScannerBackend::CommandResult DeviceBackend::ExecCommand(int32_t opcode,
                                                        const std::string& in_xml) {
  // The pointer refers to the entry in attached_ and is good only until that scanner is detached;
  // an unknown id gives null.
  return scanner_xml::ScannerCommand(opcode, in_xml, [this](int16_t id) -> const ServedScanner* {
    for (const auto& a : attached_) {
      if (a->served.id == id) return &a->served;
    }
    return nullptr;
  });
}

// Counts on from the last id given, so the id of a detached scanner is not reused until the
// counter wraps from 32767 to 1. Ids in use are skipped: after 7, with 8 still attached, the next
// is 9.
int16_t DeviceBackend::NextId() {
  std::set<int16_t> used;
  for (const auto& a : attached_) used.insert(a->served.id);
  for (;;) {
    last_id_ = last_id_ == std::numeric_limits<int16_t>::max() ? 1 : static_cast<int16_t>(last_id_ + 1);
    if (used.count(last_id_) == 0) return last_id_;
  }
}

// Returns the first section, in configuration order, whose criteria all hold; criteria left unset
// are not tested. Null means different things to Consider: a HID point-of-sale scanner is still
// attached, without settings, while a keyboard or tty is left unopened.
const ScannerSection* DeviceBackend::Find(ScannerKind kind, const UdevDeviceInfo& info) const {
  for (const ScannerSection& s : config_.sections) {
    if (s.kind != kind) continue;
    // The ids must belong to a USB device, except for keyboards, where the vendor and product of
    // an input device on another bus count as well.
    if (s.match_usb && !(s.match_usb->vendor == info.vendor && s.match_usb->product == info.product &&
                         (info.usb || kind == ScannerKind::kKeyboard))) {
      continue;
    }
    if (!s.match_name.empty() && s.match_name != info.input_name) continue;
    if (!s.device.empty() && RealPath(s.device) != info.devnode && s.device != info.devnode) {
      continue;
    }
    return &s;
  }
  return nullptr;
}

namespace {

// Plug events (attaches) a port may have: a burst of kPlugBurst, then one
// every kPlugIntervalMs. A device that connects and disconnects in a loop
// would otherwise fill the agent's log with attach and detach lines.
constexpr double kPlugBurst = 10;
constexpr int64_t kPlugIntervalMs = 6000;
// How long a port's bounds are kept after its last device left.
constexpr int64_t kPortMemoryMs = 10 * 60 * 1000;

std::string PortKey(const UdevDeviceInfo& info) {
  return info.usb && !info.usb_port.empty() ? info.usb_port : info.syspath;
}

}  // namespace

// Returns the state of a port, creating it on first use, and removes expired ports on the way. A
// port expires when nothing is attached and more than 600000 ms have passed since left_ms; left_ms
// is not cleared on attach, so the attached count is what protects a port in use.
DeviceBackend::PortState& DeviceBackend::Port(const std::string& key, int64_t now_ms) {
  for (auto it = ports_.begin(); it != ports_.end();) {
    const PortState& port = it->second;
    const bool forgotten = it->first != key && port.attached == 0 && port.left_ms >= 0 &&
                           now_ms - port.left_ms > kPortMemoryMs &&
                           postponed_.empty();  // a postponed device still needs its port
    it = forgotten ? ports_.erase(it) : std::next(it);
  }
  PortState& port = ports_[key];
  if (!port.limit) {
    port.left_ms = now_ms;  // forgotten in time if nothing ever attaches there
    DeviceRateLimit::Limits limits;
    limits.scans_per_second = config_.scan_rate;
    limits.scan_burst = config_.scan_burst;
    // Shared by the devices on this port and kept while the port is remembered, so plugging a
    // scanner out and in does not give it a fresh scan allowance.
    port.limit = std::make_shared<DeviceRateLimit>(limits);
    // 1000.0 / 6000 is about 0.17 tokens a second, that is one attach every 6 s once the burst of
    // 10 is used up.
    port.plugs = std::make_unique<TokenBucket>(1000.0 / kPlugIntervalMs, kPlugBurst);
  }
  return port;
}

// May be called again and again for the same device: from the enumeration, from udev changes and
// from the retries in OnReady. It must therefore do nothing for a device already attached.
void DeviceBackend::Consider(const UdevDeviceInfo& info) {
  if (info.devnode.empty()) return;
  for (const auto& a : attached_) {
    if (a->syspath == info.syspath) return;  // seen by both the monitor and the enumeration
  }
  std::string error;
  if (info.subsystem == "hidraw") {
    if (!config_.hidpos) return;
    const ombrel_decode::HidDescriptorInfo d = ombrel_decode::ParseHidReportDescriptor(
        info.report_descriptor.data(), info.report_descriptor.size());
    if (!d.barcode_scanner) return;  // another kind of HID device
    // Comes after the test for a scanner, so that only a scanner with an unusable descriptor is
    // logged and other HID devices are passed over silently.
    if (!d.ok()) {
      log_(info.devnode + " (" + UsbText(info) + ", " + info.product_name +
           "): a HID point-of-sale scanner whose report descriptor cannot be used, left alone: " +
           d.error);
      return;
    }
    int open_errno = 0;
    std::unique_ptr<ScannerDevice> device =
        OpenHidPosDevice(info.devnode, d.layout, &error, &open_errno);
    if (!device) {
      LogOpenFailure(info.devnode + " (" + UsbText(info) + "): HID point-of-sale scanner left alone",
                     info.devnode, error, open_errno);
      return;
    }
    Attach(info, ScannerKind::kHidPos, Find(ScannerKind::kHidPos, info), std::move(device));
  } else if (info.subsystem == "input") {
    const ScannerSection* section = Find(ScannerKind::kKeyboard, info);
    if (section == nullptr) return;  // a keyboard of a person: never opened
    bool busy = false;
    int open_errno = 0;
    std::unique_ptr<ScannerDevice> device =
        OpenKeyboardDevice(info.devnode, *section, &error, &busy, &open_errno);
    if (!device) {
      if (busy) {
        // Logged once per device until it is grabbed.
        if (waiting_for_grab_.count(info.syspath) == 0) {
          log_("[keyboard " + section->name + "] " + info.devnode + " (\"" + info.input_name +
               "\"): " + error);
        }
        // Keeps the latest udev data, with which OnReady calls Consider again; the entry goes when
        // the keyboard is opened or removed.
        waiting_for_grab_[info.syspath] = info;
      } else {
        LogOpenFailure("[keyboard " + section->name + "] " + info.devnode + ": left alone",
                       info.devnode, error, open_errno);
      }
      return;
    }
    // erase tells whether the keyboard had been waiting, so one opened at the first try gives no
    // such line.
    if (waiting_for_grab_.erase(info.syspath) != 0) {
      log_("[keyboard " + section->name + "] " + info.devnode + ": grabbed now");
    }
    Attach(info, ScannerKind::kKeyboard, section, std::move(device));
  } else if (info.subsystem == "tty") {
    const ScannerSection* section = Find(ScannerKind::kSerial, info);
    if (section == nullptr) return;
    int open_errno = 0;
    std::unique_ptr<ScannerDevice> device =
        OpenSerialDevice(info.devnode, *section, &error, &open_errno);
    if (!device) {
      LogOpenFailure("[serial " + section->name + "] " + info.devnode + ": left alone",
                     info.devnode, error, open_errno);
      return;
    }
    Attach(info, ScannerKind::kSerial, section, std::move(device));
  }
}

// Permission errors are logged once per node, other errors at each attempt. The node is forgotten
// when a device attaches on it or udev reports its removal, after which a new refusal is logged
// again.
void DeviceBackend::LogOpenFailure(const std::string& who, const std::string& devnode,
                                   const std::string& error, int open_errno) {
  if (open_errno != EACCES && open_errno != EPERM) {
    log_(who + ": " + error);
    return;
  }
  // udev tells again about the node on every change: one line is enough.
  if (!refused_nodes_.insert(devnode).second) return;
  log_(who + ": " + PermissionProblem(devnode, open_errno) +
       " (said once for this node until it is removed)");
}

// Takes over a device that is already open. Without a plug token for its port, the device is
// closed and only its udev data is kept: of 11 quick attaches on one port, the 11th waits until a
// token has built up.
void DeviceBackend::Attach(const UdevDeviceInfo& info, ScannerKind kind,
                           const ScannerSection* section, std::unique_ptr<ScannerDevice> device) {
  const std::string key = PortKey(info);
  PortState& port = Port(key, MonotonicMs());
  if (!port.plugs->Take(MonotonicMs())) {
    device.reset();
    // emplace leaves an existing entry alone, so a retry that fails again is not logged;
    // postponed_said does the same for further devices on the same port.
    if (postponed_.emplace(info.syspath, info).second && !port.postponed_said) {
      port.postponed_said = true;
      log_(info.devnode + " (" + UsbText(info) + "): more than " +
           std::to_string(static_cast<int>(kPlugBurst)) + " plug events on port " + key +
           ", then more than one every " + std::to_string(kPlugIntervalMs / 1000) +
           " s: its attach waits until the port has room (said once until it attaches)");
    }
    return;
  }
  postponed_.erase(info.syspath);
  port.postponed_said = false;
  // Balanced by the decrement in Detach; while it is above zero, Port() does not expire this port.
  ++port.attached;
  auto a = std::make_unique<Attached>();
  a->kind = kind;
  a->syspath = info.syspath;
  a->devnode = info.devnode;
  a->device = std::move(device);
  a->port = key;
  a->limit = port.limit;
  refused_nodes_.erase(info.devnode);
  ServedScanner& s = a->served;
  s.id = NextId();
  s.type = TypeOf(kind);
  s.model = info.usb ? info.product_name : info.input_name;
  s.serial = info.serial;
  s.firmware = info.bcd_device;
  // Non-empty settings of the section replace what the device reports. This comes before the
  // attributes are filled, so that they carry the replaced values.
  if (section != nullptr) {
    if (!section->model.empty()) s.model = section->model;
    if (!section->serial.empty()) s.serial = section->serial;
    if (!section->firmware.empty()) s.firmware = section->firmware;
  }
  // Made from the udev data alone, so changing the model or serial in the configuration leaves the
  // GUID as it was.
  s.guid = GuidOf(info);
  if (!s.model.empty()) s.attributes[kModelAttribute] = s.model;
  if (!s.serial.empty()) s.attributes[kSerialAttribute] = s.serial;
  if (!s.firmware.empty()) s.attributes[kFirmwareAttribute] = s.firmware;
  // Applied last, so a configured attribute wins: a section that sets 533 changes that attribute,
  // while s.model keeps its value.
  if (section != nullptr) {
    for (const auto& [id, value] : section->attributes) s.attributes[id] = value;
  }
  s.listing_extras = {{"kind", ScannerKindName(kind)}, {"devnode", info.devnode}};
  log_("scanner " + std::to_string(s.id) + " attached: " + KindText(kind) + " " + info.devnode +
       ", model \"" + s.model + "\", serial \"" + s.serial + "\" (" + UsbText(info) + ")" +
       (section != nullptr ? ", settings [" + std::string(ScannerKindName(kind)) + " " +
                                 section->name + "]"
                           : ""));
  // Added before the event goes out, so a sink that asks for the scanners finds the new one. The
  // entry is on the heap, so the reference s and the pointer in the event stay valid when the
  // vector grows.
  attached_.push_back(std::move(a));
  Emit(scanner_xml::PlugAndPlayEvent({&attached_.back()->served}, true));
}

// Forgets everything held about the device, even when it was never attached. After a failed read
// has detached a scanner, the later udev removal finds no entry and sends no second event.
void DeviceBackend::Detach(const std::string& syspath, const std::string& why,
                           const std::string& devnode) {
  waiting_for_grab_.erase(syspath);
  postponed_.erase(syspath);
  if (!devnode.empty()) refused_nodes_.erase(devnode);
  auto it = std::find_if(attached_.begin(), attached_.end(),
                         [&](const auto& a) { return a->syspath == syspath; });
  if (it == attached_.end()) return;
  // Taken out of the list before the event is sent, so the sink no longer sees the scanner listed,
  // while gone keeps its data alive for the summary, the log and the event.
  std::unique_ptr<Attached> gone = std::move(*it);
  attached_.erase(it);
  gone->device.reset();
  Summarize(*gone, MonotonicMs(), true);
  const auto port = ports_.find(gone->port);
  // The time the port is remembered starts when its last device leaves.
  if (port != ports_.end() && --port->second.attached == 0) port->second.left_ms = MonotonicMs();
  log_("scanner " + std::to_string(gone->served.id) + " detached: " + gone->devnode + " (" + why +
       ")");
  Emit(scanner_xml::PlugAndPlayEvent({&gone->served}, false));
}

void DeviceBackend::Summarize(Attached& scanner, int64_t now_ms, bool final) {
  const std::string summary = scanner.limit->Summary(now_ms, final);
  if (!summary.empty()) {
    log_("scanner " + std::to_string(scanner.served.id) + " (" + scanner.devnode + "): " + summary);
  }
}

// Passes on one read or time-out result, with problems and scans each subject to the port's
// limits. Detaching comes last, so scans that arrived together with the failure are still
// delivered, and scanner must not be used after it.
void DeviceBackend::Deliver(Attached& scanner, DeviceReadResult result) {
  const std::string who = "scanner " + std::to_string(scanner.served.id) + " (" + scanner.devnode + ")";
  const int64_t now = MonotonicMs();
  for (const std::string& problem : result.problems) {
    if (!scanner.limit->AdmitProblem(now)) continue;
    std::string line = who;
    line += ": ";
    line += problem;
    log_(line);
  }
  for (DeviceScan& scan : result.scans) {
    if (!scanner.limit->AdmitScan(now)) continue;
    Emit(scanner_xml::BarcodeEvent(scanner.served,
                                   std::vector<uint8_t>(scan.data.begin(), scan.data.end()),
                                   scan.barcode_type));
  }
  Summarize(scanner, now, false);
  if (result.gone) {
    const std::string syspath = scanner.syspath;  // Detach destroys `scanner`
    Detach(syspath, result.gone_reason, "");
  }
}

// Appends the descriptors to watch and returns the wait in milliseconds: -1 without any deadline,
// 0 when one has passed. A deadline 250 ms away gives 250; one 90 s away gives 60000, and the next
// call works out the rest.
int DeviceBackend::PrepareWait(std::vector<int>* fds) {
  fds->push_back(udev_->fd());
  int64_t earliest = -1;
  for (const auto& a : attached_) {
    fds->push_back(a->device->fd());
    for (const int64_t deadline : {a->device->Deadline(), a->limit->SummaryDue()}) {
      if (deadline >= 0 && (earliest < 0 || deadline < earliest)) earliest = deadline;
    }
  }
  // Postponed attaches are tried again once a second.
  if (!postponed_.empty()) {
    const int64_t retry = MonotonicMs() + 1000;
    if (earliest < 0 || retry < earliest) earliest = retry;
  }
  if (earliest < 0) return -1;
  const int64_t wait = earliest - MonotonicMs();
  return wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000));
}

void DeviceBackend::OnReady(const std::vector<int>& ready) {
  const auto is_ready = [&](int fd) { return std::find(ready.begin(), ready.end(), fd) != ready.end(); };
  // Devices first: a scan read just before its device's removal still goes
  // out before the detach.
  std::vector<std::string> order;
  for (const auto& a : attached_) order.push_back(a->syspath);
  const int64_t now = MonotonicMs();
  // Goes by syspath and looks each device up again, because Deliver may detach one and erase it
  // from attached_, which would invalidate an iterator.
  for (const std::string& syspath : order) {
    auto it = std::find_if(attached_.begin(), attached_.end(),
                           [&](const auto& a) { return a->syspath == syspath; });
    if (it == attached_.end()) continue;
    Attached& a = **it;
    // Waiting data goes before an expired deadline, so a scan whose next bytes have already
    // arrived is not ended by the time-out.
    if (is_ready(a.device->fd())) {
      Deliver(a, a.device->Read());
      continue;
    }
    const int64_t deadline = a.device->Deadline();
    if (deadline >= 0 && deadline <= now) {
      Deliver(a, a.device->TimeOut());
    } else {
      // PrepareWait also wakes the loop for SummaryDue(), and a device with nothing to read gets
      // its summary written here.
      Summarize(a, now, false);
    }
  }
  if (is_ready(udev_->fd())) {
    std::set<std::string> seen;
    for (const UdevDeviceInfo& info : udev_->ReceiveAll()) {
      seen.insert(info.syspath);
      if (info.action == "remove") {
        Detach(info.syspath, "removed", info.devnode);
      } else {
        Consider(info);
      }
    }
    // A keyboard that another program held may be free now.
    std::vector<UdevDeviceInfo> waiting;
    // Keyboards reported in this batch have just been through Consider and are not tried twice.
    // The others are copied first, since Consider changes waiting_for_grab_.
    for (const auto& [syspath, info] : waiting_for_grab_) {
      if (seen.count(syspath) == 0) waiting.push_back(info);
    }
    for (const UdevDeviceInfo& info : waiting) Consider(info);
  }
  // Limits the retries to one round a second, however often other devices wake the loop.
  if (!postponed_.empty() && now >= next_postponed_try_ms_) {
    next_postponed_try_ms_ = now + 1000;
    std::vector<UdevDeviceInfo> postponed;
    for (const auto& [syspath, info] : postponed_) {
      // Opened again only when its port has room: a keyboard is grabbed
      // when it is opened.
      const auto port = ports_.find(PortKey(info));
      // Ready only asks; the token is taken in Attach. If two devices wait on a port with one
      // token, both are tried and the second is postponed again. A port without an entry gets a
      // new one in Attach.
      if (port == ports_.end() || port->second.plugs->Ready(now)) postponed.push_back(info);
    }
    for (const UdevDeviceInfo& info : postponed) Consider(info);
  }
}
