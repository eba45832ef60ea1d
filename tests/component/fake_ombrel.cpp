/*
 * Simulates a scanner service in memory. A client made by CreateClient passes its calls on to
 * FakeService, which records them and answers from queued replies, fixed replies or simulated
 * attributes, in that order. Events take the other direction: Fire puts them in a queue, and a
 * thread that lives from Connect to Disconnect hands them to the client's handler one by one. One
 * mutex guards the shared state and is released while a handler or command hook runs, so both may
 * call back into the service. The functions at the end build the XML texts that tests feed in.
 */
#include "tests/component/fake_ombrel.h"

#include <sstream>
#include <utility>

namespace {

// Returned by a call that did not get through. It is separate from the status, which the service
// itself reports through the out parameter.
constexpr int16_t kUnreachableCode = 1;

class FakeOmbrel : public Ombrel {
 public:
  // `service` is not owned and outlives the client.
  FakeOmbrel(FakeService* service, OmbrelEventHandler* handler) : service_(service) {
    // Starts the event thread, so the handler must be ready before the client is created: events
    // already queued may reach it at once.
    service_->Connect(handler);
  }
  // Blocks until the queued events are delivered and the event thread has ended, so the handler
  // must still be alive here.
  ~FakeOmbrel() override { service_->Disconnect(); }

  int16_t Open(std::vector<int32_t> scanner_types, int32_t* status) override {
    return service_->Open(std::move(scanner_types), status);
  }
  int16_t Close(int32_t* status) override { return service_->Close(status); }
  int16_t GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids, std::string* out_xml,
                      int32_t* status) override {
    return service_->GetScanners(count, scanner_ids, out_xml, status);
  }
  int16_t ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                      int32_t* status) override {
    return service_->ExecCommand(opcode, std::move(in_xml), out_xml, status);
  }
  int16_t SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) override {
    return service_->SubmitCommand(opcode, std::move(in_xml), status);
  }

 private:
  FakeService* service_;
};

// The text between `open` and `close` in `xml`, or empty.
std::string Between(const std::string& xml, const std::string& open, const std::string& close) {
  const size_t start = xml.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  // The search begins behind the opening text, so an earlier closing text does not count. In
  // <id>5</id> the value starts at 4, the end is found at 5, and the result is 5.
  const size_t end = xml.find(close, from);
  if (end == std::string::npos) return "";
  return xml.substr(from, end - from);
}

}  // namespace

// Does nothing when the client has already disconnected. Otherwise it joins the thread, since
// destroying a joinable std::thread ends the process.
FakeService::~FakeService() { Disconnect(); }

void FakeService::SetOpenStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_status_ = status;
}

void FakeService::SetCloseStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_status_ = status;
}

void FakeService::AddScanner(const SimScanner& scanner) {
  std::lock_guard<std::mutex> lock(mutex_);
  scanners_.push_back(scanner);
  // Creates the entry on first use. It is also what makes the scanner known to the attribute
  // commands.
  auto& attributes = attributes_[scanner.id];
  attributes[533] = scanner.model;
  attributes[534] = scanner.serial;
  attributes[535] = scanner.dom;
  attributes[20004] = scanner.firmware;
  // An empty name leaves attribute 616 out altogether, so a read of it gets no pair back instead
  // of an empty value.
  if (!scanner.config_name.empty()) attributes[616] = scanner.config_name;
  // Comes last, so that a test can override the values set above.
  for (const auto& [id, value] : scanner.attributes) attributes[id] = value;
  RebuildListing();
}

// The lock is taken in separate blocks because AddScanner locks the same mutex, which is not
// recursive.
void FakeService::ReplaceScanners(const std::vector<SimScanner>& scanners) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scanners_.clear();
    attributes_.clear();
  }
  for (const SimScanner& scanner : scanners) AddScanner(scanner);
  // AddScanner rebuilds the listing for each scanner; with none to add, the old listing would stay
  // in place without this.
  if (scanners.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    RebuildListing();
  }
}

// The caller holds the mutex. Replaces whatever SetListing had put in place, its status included.
void FakeService::RebuildListing() {
  listing_count_ = static_cast<uint16_t>(scanners_.size());
  listing_ids_.clear();
  // Ids must be numeric text, as std::stoi throws on anything else.
  for (const SimScanner& scanner : scanners_) listing_ids_.push_back(std::stoi(scanner.id));
  listing_xml_ = ListingXml(scanners_);
  listing_status_ = 0;
}

// The four parts need not agree with each other or with the scanners, which lets a test make a
// contradictory listing. It holds until scanners are added or replaced.
void FakeService::SetListing(uint16_t count, std::vector<int32_t> ids, std::string xml,
                             int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_count_ = count;
  listing_ids_ = std::move(ids);
  listing_xml_ = std::move(xml);
  listing_status_ = status;
}

void FakeService::SetAttribute(const std::string& scanner_id, int32_t id,
                               const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Works for an id that was not added too: such a scanner answers attribute reads but is absent
  // from the listing.
  attributes_[scanner_id][id] = value;
}

void FakeService::QueueReply(int32_t opcode, FakeReply reply, const std::string& scanner_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty scanner id means that the reply fits a command for any scanner. Each queued reply is
  // used once.
  queued_.push_back(QueuedReply{opcode, scanner_id, std::move(reply)});
}

void FakeService::SetReply(int32_t opcode, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays in force for that opcode, unlike a queued reply, and a later one replaces it.
  fixed_replies_[opcode] = std::move(reply);
}

void FakeService::SetUnreachable(bool unreachable) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Calls are still recorded while this is set, but they return the failure code and leave the out
  // parameters as they were.
  unreachable_ = unreachable;
}

void FakeService::SetCommandHook(std::function<void(const FakeCall&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakeCall> FakeService::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeCall> FakeService::Commands(int32_t opcode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FakeCall> commands;
  for (const FakeCall& call : calls_) {
    // SubmitCommand calls are recorded as well, but under another operation, so they are not
    // counted here.
    if (call.operation == "ExecCommand" && call.opcode == opcode) commands.push_back(call);
  }
  return commands;
}

void FakeService::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int16_t FakeService::Open(std::vector<int32_t> scanner_types, int32_t* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(FakeCall{"Open", 0, "", scanner_types});
  if (unreachable_) return kUnreachableCode;
  *status = open_status_;
  return 0;
}

int16_t FakeService::Close(int32_t* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(FakeCall{"Close", 0, "", {}});
  if (unreachable_) return kUnreachableCode;
  *status = close_status_;
  return 0;
}

int16_t FakeService::GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids,
                                 std::string* out_xml, int32_t* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(FakeCall{"GetScanners", 0, "", {}});
  if (unreachable_) return kUnreachableCode;
  *count = listing_count_;
  // Appends to the caller's vector and does not clear it first.
  scanner_ids->insert(scanner_ids->end(), listing_ids_.begin(), listing_ids_.end());
  *out_xml = listing_xml_;
  *status = listing_status_;
  return 0;
}

int16_t FakeService::ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                                 int32_t* status) {
  FakeCall call{"ExecCommand", opcode, std::move(in_xml), {}};
  std::function<void(const FakeCall&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    // Copied so that it can be called after the lock is released, even if another thread sets a
    // new hook meanwhile.
    hook = hook_;
  }
  // Runs without the mutex, so it may queue a reply or make the service unreachable, and that
  // already applies to this same command.
  if (hook) hook(call);
  std::lock_guard<std::mutex> lock(mutex_);
  if (unreachable_) return kUnreachableCode;
  FakeReply reply = Answer(opcode, call.in_xml);
  *out_xml = reply.out_xml;
  *status = reply.status;
  return 0;
}

// Reports status 0 whenever the service is reachable. Neither the replies nor the hook play a part
// here.
int16_t FakeService::SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(FakeCall{"SubmitCommand", opcode, std::move(in_xml), {}});
  if (unreachable_) return kUnreachableCode;
  *status = 0;
  return 0;
}

// The caller holds the mutex, since a matching queued reply is removed. The first queued reply
// that fits wins, then the fixed reply for the opcode, then the simulation.
FakeReply FakeService::Answer(int32_t opcode, const std::string& in_xml) {
  const std::string scanner_id = Between(in_xml, "<scannerID>", "</scannerID>");
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->opcode == opcode && (it->scanner_id.empty() || it->scanner_id == scanner_id)) {
      // Moved out before the erase, which destroys the queue entry.
      FakeReply reply = std::move(it->reply);
      queued_.erase(it);
      return reply;
    }
  }
  auto fixed = fixed_replies_.find(opcode);
  if (fixed != fixed_replies_.end()) return fixed->second;
  if (opcode == 5001) {
    auto scanner = attributes_.find(scanner_id);
    if (scanner == attributes_.end()) return FakeReply{kFakeUnknownScannerStatus, ""};
    std::vector<std::pair<int32_t, std::string>> found;
    std::stringstream list(Between(in_xml, "<attrib_list>", "</attrib_list>"));
    std::string item;
    while (std::getline(list, item, ',')) {
      // An empty item, as in 533,,616, is skipped because std::stoi would throw on it.
      if (item.empty()) continue;
      auto value = scanner->second.find(std::stoi(item));
      // Pairs keep the order of the request, and ids the scanner does not have are left out: a
      // request for 535,1 gives just 535 when there is no attribute 1.
      if (value != scanner->second.end()) found.emplace_back(value->first, value->second);
    }
    return FakeReply{0, AttributeReplyXml(found)};
  }
  if (opcode == 5019) {
    // Checks that the scanner is known, and then reports success without changing anything.
    if (attributes_.count(scanner_id) == 0) return FakeReply{kFakeUnknownScannerStatus, ""};
    return FakeReply{0, "<outArgs><arg-xml><response/></arg-xml></outArgs>"};
  }
  return FakeReply{0, ""};
}

// ---------------------------------------------------------------------------
// Events

std::unique_ptr<Ombrel> FakeService::CreateClient(OmbrelEventHandler* handler) {
  return std::make_unique<FakeOmbrel>(this, handler);
}

void FakeService::Connect(OmbrelEventHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared so that another client can connect after an earlier one has gone. Events fired in
  // between are still in the queue and go to the new handler.
  stopping_ = false;
  event_thread_ = std::thread(&FakeService::EventLoop, this, handler);
}

void FakeService::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call harmless, such as the one from the destructor after the client has
    // disconnected.
    if (!event_thread_.joinable()) return;
    stopping_ = true;
  }
  events_changed_.notify_all();
  // Outside the lock, because the loop needs the mutex to deliver what is left and to end.
  event_thread_.join();
}

void FakeService::EventLoop(OmbrelEventHandler* handler) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes for an event or for the stop. Stopping alone does not end the loop while events
    // remain.
    events_changed_.wait(lock, [this] { return stopping_ || !events_.empty(); });
    if (events_.empty()) return;  // stopping, and every fired event delivered
    auto event = std::move(events_.front());
    events_.pop_front();
    // The handler may send commands or fire events, and both take this mutex; holding it here
    // would block them forever.
    lock.unlock();
    event(*handler);
    lock.lock();
    // Counted after the handler has returned, so that WaitForEvents means handled and not merely
    // taken from the queue.
    ++handled_;
    events_changed_.notify_all();
  }
}

void FakeService::Fire(std::function<void(OmbrelEventHandler&)> event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    // Raised under the same lock as the push, so that the count and the queue agree.
    ++fired_;
  }
  events_changed_.notify_all();
}

void FakeService::ServiceReturned() {
  Fire([](OmbrelEventHandler& handler) { handler.OnServiceReturned(); });
}

void FakeService::ServiceReturning() {
  Fire([](OmbrelEventHandler& handler) { handler.OnServiceReturning(); });
}

void FakeService::Barcode(std::string xml, int16_t event_type) {
  // The text moves into the closure, as the event runs later on another thread, when the caller's
  // string may be gone.
  Fire([xml = std::move(xml), event_type](OmbrelEventHandler& handler) {
    handler.OnBarcodeEvent(event_type, xml);
  });
}

void FakeService::PnP(std::string xml, int16_t event_type) {
  Fire([xml = std::move(xml), event_type](OmbrelEventHandler& handler) {
    handler.OnPnPEvent(event_type, xml);
  });
}

void FakeService::ScanRmd(int16_t event_type, std::string xml) {
  Fire([xml = std::move(xml), event_type](OmbrelEventHandler& handler) {
    handler.OnScanRmdEvent(event_type, xml);
  });
}

void FakeService::WaitForEvents() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed on entry, so events fired afterwards are not waited for. A handler must not call this:
  // its own event is not counted until it returns, so the wait would not end.
  const uint64_t target = fired_;
  events_changed_.wait(lock, [this, target] { return handled_ >= target; });
}

uint64_t FakeService::HandledEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handled_;
}

// ---------------------------------------------------------------------------
// Texts

std::string ListingXml(const std::vector<SimScanner>& scanners) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scanners>";
  for (const SimScanner& scanner : scanners) {
    // Values go in without escaping here and in the other builders, so text with markup characters
    // has to be escaped by the caller.
    xml += "<scanner type=\"" + scanner.type + "\"><scannerID>" + scanner.id +
           "</scannerID><serialnumber>" + scanner.serial + "</serialnumber><GUID>" +
           scanner.guid + "</GUID><modelnumber>" + scanner.model + "</modelnumber><DoM>" +
           scanner.dom + "</DoM><firmware>" + scanner.firmware + "</firmware></scanner>";
  }
  return xml + "</scanners>";
}

// The scanner id in the reply is fixed at 1, whichever scanner was asked. The pairs keep their
// given order, which matters to a reader that takes the first one.
std::string AttributeReplyXml(const std::vector<std::pair<int32_t, std::string>>& attributes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<outArgs><scannerID>1</scannerID><arg-xml>"
      "<response><opcode>5001</opcode><attrib_list>";
  for (const auto& [id, value] : attributes) {
    xml += "<attribute><id>" + std::to_string(id) + "</id><datatype>S</datatype><value>" +
           value + "</value></attribute>";
  }
  return xml + "</attrib_list></response></arg-xml></outArgs>";
}

std::string BarcodeXml(const std::string& model, const std::string& serial,
                       const std::string& data_type, const std::string& label,
                       const std::string& raw_data) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<outArgs><scannerID>1</scannerID>"
         "<arg-xml><scandata><modelnumber>" +
         model + "</modelnumber><serialnumber>" + serial +
         "</serialnumber><GUID>G</GUID><datatype>" + data_type + "</datatype><datalabel>" +
         label + "</datalabel><rawdata>" + raw_data + "</rawdata></scandata></arg-xml></outArgs>";
}

std::string ScannerElementXml(const std::string& id, const std::string& model,
                              const std::string& serial, const std::string& type,
                              const std::string& pnp, const std::string& nested) {
  std::string xml = "<scanner type=\"" + type + "\"><scannerID>" + id + "</scannerID>" +
                    "<modelnumber>" + model + "</modelnumber><serialnumber>" + serial +
                    "</serialnumber><GUID>G" + id + "</GUID>";
  // An empty state leaves the element out, so a test can tell an absent state from one with a
  // value.
  if (!pnp.empty()) xml += "<pnp>" + pnp + "</pnp>";
  // Nested scanners go inside this element, which is how a cradle holds the scanners connected to
  // it.
  return xml + nested + "</scanner>";
}

// The state applies to the event as a whole: the tests send 1 for an attach and 0 for a detach.
// Single scanners may carry a pnp state of their own.
std::string PnPXml(const std::string& state, const std::vector<std::string>& scanners) {
  std::string xml = "<outArgs><arg-xml><status>" + state + "</status><scanners>";
  for (const std::string& scanner : scanners) xml += scanner;
  return xml + "</scanners></arg-xml></outArgs>";
}

std::string FirmwareXml(int16_t event_type, const std::string& model, const std::string& serial,
                        const std::string& status, const std::string& progress) {
  // Used for 16 and for each type the switch does not name.
  const char* element = "sess_info";
  switch (event_type) {
    case 11: element = "sess_start"; break;
    case 12: element = "dl_start"; break;
    case 13: element = "dl_progress"; break;
    case 14: element = "dl_end"; break;
    case 15: element = "sess_end"; break;
    default: break;
  }
  std::string body = "<modelnumber>" + model + "</modelnumber><serialnumber>" + serial +
                     "</serialnumber><GUID>G</GUID><status>" + status + "</status>";
  // Left out when empty, so a progress event without a value can be sent.
  if (!progress.empty()) body += "<progress>" + progress + "</progress>";
  return "<outArgs><scannerID>1</scannerID><arg-xml><" + std::string(element) + ">" + body +
         "</" + element + "></arg-xml></outArgs>";
}
