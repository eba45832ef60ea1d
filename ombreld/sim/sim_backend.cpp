/*
 * Keeps a tree of simulated scanners in memory, answers listing and command calls from it, and
 * builds the XML events for scans, attach, detach and firmware sessions. FromFile and Attach both
 * load scanners through ParseScanners, which throws on bad input; Attach turns the exception into
 * a status. Lookups by id walk the whole tree, so a nested scanner is addressed like a top-level
 * one. Injected failures and raw replies wait in maps keyed by opcode, which GetScanners and
 * ExecCommand do not consult: the caller has to take them itself. Output parameters are written
 * only on success.
 */
#include "ombreld/sim/sim_backend.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ombreld/scanner_xml.h"
#include "ombreld/service_status.h"

namespace {

namespace st = service_status;
using namespace scanner_xml;

constexpr int32_t kModelAttribute = 533;
constexpr int32_t kSerialAttribute = 534;
constexpr int32_t kDomAttribute = 535;
constexpr int32_t kFirmwareAttribute = 20004;

// Builds one scanner and, by recursion, those nested in it. `where` grows with the depth, so an
// error reads like "f.xml: scanner 2 > nested scanner 1: no <scannerID>".
SimBackend::Scanner ParseScanner(const pugi::xml_node& node, const std::string& where) {
  SimBackend::Scanner s;
  std::string id_text = node.child_value("scannerID");
  if (!node.child("scannerID")) throw std::runtime_error(where + ": no <scannerID>");
  auto id = ParseId(id_text);
  if (!id) {
    throw std::runtime_error(where + ": scannerID '" + Trim(id_text) +
                             "' is not an integer from -32768 to 32767");
  }
  s.id = *id;
  s.type = Trim(node.attribute("type").value());
  s.model = Trim(node.child_value("modelnumber"));
  s.serial = Trim(node.child_value("serialnumber"));
  s.guid = Trim(node.child_value("GUID"));
  s.dom = Trim(node.child_value("DoM"));
  s.firmware = Trim(node.child_value("firmware"));
  if (node.child("pnp")) s.pnp = Trim(node.child_value("pnp"));
  // These defaults go in before the <attribute> loop, so that an explicit element with the same id
  // overwrites them while s.model and the other fields keep the listing's text.
  s.attributes[kModelAttribute] = s.model;
  s.attributes[kSerialAttribute] = s.serial;
  s.attributes[kDomAttribute] = s.dom;
  s.attributes[kFirmwareAttribute] = s.firmware;
  // Duplicates are tracked apart from s.attributes, which already holds the four defaults: testing
  // the map itself would refuse a legitimate override of 533.
  std::set<int32_t> explicit_ids;
  for (pugi::xml_node a : node.child("attributes").children("attribute")) {
    std::string id_attr = a.attribute("id").value();
    auto attribute_id = ParseInteger(id_attr, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max());
    if (!attribute_id) {
      throw std::runtime_error(where + ": attribute id '" + id_attr + "' is not a 32-bit integer");
    }
    int32_t aid = static_cast<int32_t>(*attribute_id);
    if (!explicit_ids.insert(aid).second) {
      throw std::runtime_error(where + ": attribute " + std::to_string(aid) + " given twice");
    }
    // Stored untrimmed, unlike the fields above: blanks in an attribute value are kept.
    s.attributes[aid] = a.child_value();
  }
  int index = 0;
  for (pugi::xml_node child : node.children("scanner")) {
    ++index;
    s.nested.push_back(ParseScanner(child, where + " > nested scanner " + std::to_string(index)));
  }
  return s;
}

// The scanner with `id` in `list` or nested anywhere in it; const follows the list.
template <typename List>
auto FindIn(List& list, int16_t id) -> decltype(&*list.begin()) {
  // Depth first, a holder before its nested scanners. The first match wins, which is enough as
  // long as ids are unique across the tree.
  for (auto& s : list) {
    if (s.id == id) return &s;
    if (auto* nested = FindIn(s.nested, id)) return nested;
  }
  return nullptr;
}

void Collect(const ServedScanner& s, std::set<int16_t>* ids) {
  ids->insert(s.id);
  for (const auto& n : s.nested) Collect(n, ids);
}

}  // namespace

std::vector<SimBackend::Scanner> SimBackend::ParseScanners(const std::string& xml,
                                                          const std::string& source) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    throw std::runtime_error(source + ": not well-formed XML (" + parsed.description() +
                             " at offset " + std::to_string(parsed.offset) + ")");
  }
  pugi::xml_node list = doc.child("scanners");
  if (!list) throw std::runtime_error(source + ": no top-level <scanners> element");
  std::vector<Scanner> result;
  int index = 0;
  for (pugi::xml_node node : list.children("scanner")) {
    ++index;
    result.push_back(ParseScanner(node, source + ": scanner " + std::to_string(index)));
  }
  // Ids must be unique over the whole document, not just among siblings, because lookups ignore
  // nesting. A std::function is used since the lambda has to call itself.
  std::set<int16_t> seen;
  std::function<void(const Scanner&)> check = [&](const Scanner& s) {
    if (!seen.insert(s.id).second) {
      throw std::runtime_error(source + ": scannerID " + std::to_string(s.id) + " given twice");
    }
    for (const auto& n : s.nested) check(n);
  };
  for (const auto& s : result) check(s);
  return result;
}

SimBackend SimBackend::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(path + ": cannot be read");
  return SimBackend(ParseScanners(text.str(), path));
}

// Takes the list as it is. The uniqueness check lives in ParseScanners, so a caller that builds
// the list itself must keep ids distinct.
SimBackend::SimBackend(std::vector<Scanner> scanners) : scanners_(std::move(scanners)) {}

SimBackend::Listing SimBackend::GetScanners() const { return ListingOf(scanners_); }

SimBackend::CommandResult SimBackend::ExecCommand(int32_t opcode, const std::string& in_xml) {
  return ScannerCommand(opcode, in_xml, [this](int16_t id) { return Find(id); });
}

const SimBackend::Scanner* SimBackend::Find(int16_t id) const { return FindIn(scanners_, id); }

int32_t SimBackend::Fail(int32_t opcode, int32_t status, int32_t times) {
  // TakeInjectedFailure erases an entry when its count reaches exactly 0; a count starting at 0
  // would step to -1 and go on failing, hence the lower bound.
  if (status == st::kSuccess || times < 1) return st::kInvalidArgument;
  // Replaces what is pending for this opcode; counts do not add up.
  failures_[opcode] = {status, times};
  return st::kSuccess;
}

std::optional<int32_t> SimBackend::TakeInjectedFailure(int32_t opcode) {
  auto it = failures_.find(opcode);
  if (it == failures_.end()) return std::nullopt;
  int32_t status = it->second.first;
  // With times = 2 the first call leaves 1 and the second reaches 0 and erases the entry. The
  // status is copied beforehand because erasing invalidates `it`.
  if (--it->second.second == 0) failures_.erase(it);
  return status;
}

int32_t SimBackend::SetRawReply(int32_t opcode, std::string text, int32_t times) {
  if (times < 1) return st::kInvalidArgument;
  raw_replies_[opcode] = {std::move(text), times};
  return st::kSuccess;
}

std::optional<std::string> SimBackend::TakeRawReply(int32_t opcode) {
  auto it = raw_replies_.find(opcode);
  if (it == raw_replies_.end()) return std::nullopt;
  // While replies remain, the caller gets a copy; the last one is moved out before its entry is
  // erased.
  if (--it->second.second > 0) return it->second.first;
  std::string text = std::move(it->second.first);
  raw_replies_.erase(it);
  return text;
}

int32_t SimBackend::Scan(int16_t id, const std::vector<uint8_t>& data, int32_t symbology,
                         ServiceEvent* event) const {
  const Scanner* s = Find(id);
  if (s == nullptr) return st::kUnknownScanner;
  *event = BarcodeEvent(*s, data, symbology);
  return st::kSuccess;
}

// All or nothing: every check runs before scanners_ is touched, so a refused document leaves the
// connected scanners as they were.
int32_t SimBackend::Attach(const std::string& scanners_xml, ServiceEvent* event) {
  std::vector<Scanner> added;
  try {
    added = ParseScanners(scanners_xml, "attach");
  } catch (const std::exception&) {
    // Covers everything ParseScanners refuses, including a bad scannerID or an id given twice
    // within the document itself. kDuplicateScanner below is thus left for clashes with connected
    // scanners.
    return st::kMalformedXml;
  }
  if (added.empty()) return st::kInvalidArgument;
  std::set<int16_t> present;
  for (const auto& s : scanners_) Collect(s, &present);
  std::set<int16_t> incoming;
  for (const auto& s : added) Collect(s, &incoming);
  for (int16_t id : incoming) {
    if (present.count(id) != 0) return st::kDuplicateScanner;
  }
  std::vector<const Scanner*> attached;
  // Pointers into scanners_ are taken only after all insertions, since growing the vector can move
  // its elements. Starting at the old size limits the event to the new scanners.
  std::size_t first = scanners_.size();
  scanners_.reserve(scanners_.size() + added.size());
  for (auto& s : added) scanners_.push_back(std::move(s));
  for (std::size_t i = first; i < scanners_.size(); ++i) attached.push_back(&scanners_[i]);
  *event = PlugAndPlayEvent(attached, true);
  return st::kSuccess;
}

int32_t SimBackend::Detach(int16_t id, ServiceEvent* event) {
  // Searches each level and then its nested lists. The event is built before the erase because it
  // reads the scanner, and the loop is left right after it because the iterator is no longer
  // valid. Detaching a holder removes its nested scanners too; detaching a nested one leaves the
  // holder.
  std::function<bool(std::vector<Scanner>&)> remove = [&](std::vector<Scanner>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        *event = PlugAndPlayEvent({&*it}, false);
        list.erase(it);
        return true;
      }
      if (remove(it->nested)) return true;
    }
    return false;
  };
  return remove(scanners_) ? st::kSuccess : st::kUnknownScanner;
}

int32_t SimBackend::SetAttribute(int16_t id, int32_t attribute_id, const std::string& value) {
  Scanner* s = FindIn(scanners_, id);
  if (s == nullptr) return st::kUnknownScanner;
  // Adds or overwrites the entry in the attribute map only: setting 533 does not change s->model.
  s->attributes[attribute_id] = value;
  return st::kSuccess;
}

int32_t SimBackend::Firmware(int16_t id, int32_t steps, int32_t fail_status,
                             std::vector<ServiceEvent>* events) const {
  const Scanner* s = Find(id);
  if (s == nullptr) return st::kUnknownScanner;
  if (steps < 0 || steps > 100000) return st::kInvalidArgument;
  // Appends one event to `events`, which is not cleared first. `extra` adds elements after the
  // common ones; passing nullptr makes an empty function, which is skipped.
  auto emit = [&](int16_t type, const char* element, int32_t status,
                  const std::function<void(pugi::xml_node)>& extra) {
    pugi::xml_document doc;
    pugi::xml_node d = ScannerFrame(&doc, *s).append_child(element);
    AddText(d, "modelnumber", s->model);
    AddText(d, "serialnumber", s->serial);
    AddText(d, "GUID", s->guid);
    AddText(d, "status", std::to_string(status));
    if (extra) extra(d);
    ServiceEvent e;
    e.kind = ServiceEvent::Kind::kScanRmd;
    e.event_type = type;
    e.xml = PrintDocument(doc);
    events->push_back(std::move(e));
  };
  emit(11, "sess_start", 0, [&](pugi::xml_node d) { AddText(d, "maxcount", std::to_string(steps)); });
  emit(12, "dl_start", 0, nullptr);
  // Integer division: a failing session with 5 steps sends 2 reports and one with 1 step sends
  // none, though sess_start still announces the full count.
  const int32_t reports = fail_status == 0 ? steps : steps / 2;
  for (int32_t i = 1; i <= reports; ++i) {
    emit(13, "dl_progress", 0, [&](pugi::xml_node d) {
      AddText(d, "progress", std::to_string(i));
      AddText(d, "software_component", "1");
    });
  }
  if (fail_status == 0) {
    emit(14, "dl_end", 0, nullptr);
    emit(15, "sess_end", 0, nullptr);
  } else {
    emit(16, "sess_info", fail_status, nullptr);
  }
  // Success means that the session was produced, even when it ends in sess_info; `fail_status`
  // travels only inside that event.
  return st::kSuccess;
}

int32_t ParseEventCodes(const std::string& in_xml, int* mask) {
  pugi::xml_document in;
  if (!in.load_buffer(in_xml.data(), in_xml.size())) return st::kMalformedXml;
  pugi::xml_node args = in.child("inArgs").child("cmdArgs");
  pugi::xml_node count_node = args.child("arg-int");
  pugi::xml_node codes_node = count_node.next_sibling("arg-int");
  if (!count_node || !codes_node) return st::kMalformedXml;
  auto count = ParseInteger(count_node.child_value(), 0, 64);
  if (!count) return st::kInvalidArgument;
  // Codes gather in a local, so a list refused halfway leaves *mask untouched.
  int codes = 0;
  long long n = 0;
  const std::string list = Trim(codes_node.child_value());
  // std::getline yields no empty item after a final comma, so "1,2," would otherwise pass as two
  // codes.
  if (!list.empty() && list.back() == ',') return st::kInvalidArgument;
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    auto code = ParseInteger(item, 1, 32);
    // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 6 & 5 is 4 and is
    // refused.
    if (!code || (*code & (*code - 1)) != 0) return st::kInvalidArgument;  // one bit each
    codes |= static_cast<int>(*code);
    ++n;
  }
  // `n` counts items, not distinct codes: "1,1" needs a count of 2 and sets one bit. An empty list
  // is refused even with a matching count of 0.
  if (n != *count || n == 0) return st::kInvalidArgument;
  *mask |= codes;
  return st::kSuccess;
}

