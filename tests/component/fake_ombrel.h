#ifndef TAVRIN_TESTS_COMPONENT_FAKE_OMBREL_H_
#define TAVRIN_TESTS_COMPONENT_FAKE_OMBREL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ombrel.h"
#include "service/ombrel_event_handler.h"

// An in-process stand-in for the Ombrel service and its client, for the
// agent's component tests.
//
// FakeService holds the script (what each call answers), records every call
// with its XML, and delivers events on an event thread of its own, one at a
// time, in the order they were fired, like the real client. The agent owns a
// FakeOmbrel made by CreateClient; the test keeps the FakeService.
//
// Thread contract: every method may be called from any thread. The service's
// lock is never held while a hook or an event handler runs, so a handler may
// call the client (and a hook may change the script) without deadlock.

// One call that reached the fake, in arrival order.
struct FakeCall {
  std::string operation;  // "Open", "Close", "GetScanners", "ExecCommand", "SubmitCommand"
  int32_t opcode = 0;
  std::string in_xml;
  std::vector<int32_t> scanner_types;  // Open only
};

// The answer of one command.
struct FakeReply {
  int32_t status = 0;
  std::string out_xml;
};

// A simulated scanner: listed by GetScanners, answering attribute gets (5001)
// from `attributes`. AddScanner fills 533, 534, 535 and 20004 from the fields
// and 616 from `config_name` when it is not empty.
struct SimScanner {
  std::string id;
  std::string model;
  std::string serial;
  std::string type = "USBOMHID";
  std::string guid;
  std::string dom;
  std::string firmware;
  std::string config_name;
  std::map<int32_t, std::string> attributes;
};

// Status of a 5001 or 5019 for a scanner id the fake does not know.
constexpr int32_t kFakeUnknownScannerStatus = 10;

class FakeService {
 public:
  FakeService() = default;
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService();

  // --- Script.
  void SetOpenStatus(int32_t status);
  void SetCloseStatus(int32_t status);
  // Adds a scanner and rebuilds the listing (count, ids, XML) from all added.
  void AddScanner(const SimScanner& scanner);
  // A restart of the service with these scanners (their ids handed out
  // anew): the listing and the attributes hold only them from now on.
  void ReplaceScanners(const std::vector<SimScanner>& scanners);
  // Replaces the listing with exactly these values.
  void SetListing(uint16_t count, std::vector<int32_t> ids, std::string xml, int32_t status);
  // Sets one attribute of a scanner (known or not) that 5001 answers with.
  void SetAttribute(const std::string& scanner_id, int32_t id, const std::string& value);
  // The next command with `opcode` (for `scanner_id`, or any scanner when
  // empty) answers `reply` instead of the simulation; one reply per command,
  // in the order queued.
  void QueueReply(int32_t opcode, FakeReply reply, const std::string& scanner_id = "");
  // Every command with `opcode` that has no queued reply answers `reply`.
  void SetReply(int32_t opcode, FakeReply reply);
  // When set, no call reaches the "service": statuses are left untouched and
  // every operation returns a nonzero code.
  void SetUnreachable(bool unreachable);
  // Runs on every ExecCommand before it is answered, on the caller's thread.
  void SetCommandHook(std::function<void(const FakeCall&)> hook);

  // --- Recorder.
  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> Commands(int32_t opcode) const;
  void ClearCalls();

  // --- Events, delivered to the connected client's handler.
  void Fire(std::function<void(OmbrelEventHandler&)> event);
  void Barcode(std::string xml, int16_t event_type = 1);
  void PnP(std::string xml, int16_t event_type = 0);
  void ScanRmd(int16_t event_type, std::string xml);
  // What the client reports when the service is back after a loss.
  void ServiceReturned();
  void ServiceReturning();
  // Returns once every event fired so far has been handled.
  void WaitForEvents();
  // Number of events handled so far.
  uint64_t HandledEvents() const;

  // The client that the agent's factory returns; the service must outlive it.
  std::unique_ptr<Ombrel> CreateClient(OmbrelEventHandler* handler);

  // Helpers for the client.
  void Connect(OmbrelEventHandler* handler);
  void Disconnect();
  int16_t Open(std::vector<int32_t> scanner_types, int32_t* status);
  int16_t Close(int32_t* status);
  int16_t GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids, std::string* out_xml,
                      int32_t* status);
  int16_t ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                      int32_t* status);
  int16_t SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status);

 private:
  void RebuildListing();  // requires mutex_
  FakeReply Answer(int32_t opcode, const std::string& in_xml);  // requires mutex_
  void EventLoop(OmbrelEventHandler* handler);

  mutable std::mutex mutex_;
  int32_t open_status_ = 0;
  int32_t close_status_ = 0;
  std::vector<SimScanner> scanners_;
  uint16_t listing_count_ = 0;
  std::vector<int32_t> listing_ids_;
  std::string listing_xml_ = "<scanners></scanners>";
  int32_t listing_status_ = 0;
  std::map<std::string, std::map<int32_t, std::string>> attributes_;
  struct QueuedReply {
    int32_t opcode;
    std::string scanner_id;
    FakeReply reply;
  };
  std::deque<QueuedReply> queued_;
  std::map<int32_t, FakeReply> fixed_replies_;
  bool unreachable_ = false;
  std::function<void(const FakeCall&)> hook_;
  std::vector<FakeCall> calls_;

  std::condition_variable events_changed_;
  std::deque<std::function<void(OmbrelEventHandler&)>> events_;
  uint64_t fired_ = 0;
  uint64_t handled_ = 0;
  bool stopping_ = false;
  std::thread event_thread_;
};

// Texts the real service would send.
std::string ListingXml(const std::vector<SimScanner>& scanners);
std::string AttributeReplyXml(const std::vector<std::pair<int32_t, std::string>>& attributes);
std::string BarcodeXml(const std::string& model, const std::string& serial,
                       const std::string& data_type, const std::string& label,
                       const std::string& raw_data);
// A plug-and-play event with `state` ("1" attached, "0" detached) for
// `scanners`, each an XML `scanner` element (see ScannerElementXml).
std::string PnPXml(const std::string& state, const std::vector<std::string>& scanners);
std::string ScannerElementXml(const std::string& id, const std::string& model,
                              const std::string& serial, const std::string& type = "USBOMHID",
                              const std::string& pnp = "", const std::string& nested = "");
// A remote-management event of `event_type` with the element it reads.
std::string FirmwareXml(int16_t event_type, const std::string& model, const std::string& serial,
                        const std::string& status, const std::string& progress = "");

#endif  // TAVRIN_TESTS_COMPONENT_FAKE_OMBREL_H_
