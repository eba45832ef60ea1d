/*
 * Checks a transport's event arguments against the list expected for the dispatch id, then unpacks
 * them into one handler call. Both Invoke overloads end in the Dispatch template, and the
 * constness of its argument vector decides whether texts are copied or moved. Checking comes first
 * because the unpacking helpers use std::get, which throws on the wrong alternative.
 */
#include "service/event_sink.h"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "service/ombrel_event_handler.h"

namespace {

// Alternative indexes of EventArgument, one per service type.
enum ArgKind : std::size_t { kI2 = 0, kI4 = 1, kText = 2, kBytes = 3 };
// Matches compares these indexes with variant::index(), so reordering EventArgument without
// ArgKind must fail to compile.
static_assert(std::is_same_v<std::variant_alternative_t<kI2, EventArgument>, int16_t>);
static_assert(std::is_same_v<std::variant_alternative_t<kI4, EventArgument>, int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<kText, EventArgument>, EventText>);
static_assert(std::is_same_v<std::variant_alternative_t<kBytes, EventArgument>, EventBytes>);

// The size test comes first, so arguments[i] stays in bounds for each kind.
bool Matches(const std::vector<EventArgument>& arguments, std::initializer_list<ArgKind> kinds) {
  if (arguments.size() != kinds.size()) return false;
  std::size_t i = 0;
  for (ArgKind kind : kinds) {
    if (arguments[i++].index() != kind) return false;
  }
  return true;
}

int16_t I2(const EventArgument& argument) { return std::get<int16_t>(argument); }
int32_t I4(const EventArgument& argument) { return std::get<int32_t>(argument); }
std::string Text(const EventArgument& argument) {
  return NarrowServiceText(std::get<EventText>(argument));
}
// Chosen when the argument vector is not const; it empties the event's text, so each text may be
// read only once.
std::string Text(EventArgument& argument) {
  return NarrowServiceText(std::move(std::get<EventText>(argument)));
}
// A non-null array wins over data; with both null the handler receives a null pointer.
const void* Data(const EventArgument& argument) {
  const EventBytes& bytes = std::get<EventBytes>(argument);
  return bytes.array != nullptr ? bytes.array->data() : bytes.data;
}

}  // namespace

std::string NarrowServiceText(EventText&& text) {
  if (auto* narrow = std::get_if<std::string>(&text.value)) {
    // Cuts in place, keeping the storage: "ab\0cd" becomes "ab".
    const std::size_t end = narrow->find('\0');
    if (end != std::string::npos) narrow->resize(end);
    return std::move(*narrow);
  }
  // A UTF-16 or null text has no narrow storage to take over, so the copying overload converts it.
  return NarrowServiceText(static_cast<const EventText&>(text));
}

std::string NarrowServiceText(const EventText& text) {
  if (const auto* narrow = std::get_if<std::string>(&text.value)) {
    // Without a zero, find gives npos and substr copies the whole text.
    return narrow->substr(0, narrow->find('\0'));
  }
  std::string result;
  if (const auto* wide = std::get_if<std::u16string>(&text.value)) {
    result.reserve(wide->size());
    for (char16_t unit : *wide) {
      if (unit == 0) break;
      // Keeps the low byte only: 0x00E9 becomes 0xE9, and 0x0416 becomes 0x16.
      result.push_back(static_cast<char>(static_cast<uint8_t>(unit & 0xFF)));
    }
  }
  return result;
}

EventSink::InvokeResult EventSink::Invoke(int32_t dispatch_id,
                                          const std::vector<EventArgument>& arguments) const {
  return Dispatch(dispatch_id, arguments);
}

EventSink::InvokeResult EventSink::Invoke(int32_t dispatch_id,
                                          std::vector<EventArgument>&& arguments) const {
  // A named rvalue reference is an lvalue, so Args is deduced as a non-const vector and the moving
  // Text is used.
  return Dispatch(dispatch_id, arguments);
}

// `Args` is const for the copying form; otherwise texts are moved out of
// `args` (see Text above).
template <typename Args>
EventSink::InvokeResult EventSink::Dispatch(int32_t dispatch_id, Args& args) const {
  // The three ids that share the image argument list.
  const std::initializer_list<ArgKind> kImageArgs = {kI2, kI4, kI2, kBytes, kText};
  const std::initializer_list<ArgKind> kVideoArgs = {kI2, kI4, kBytes, kText};
  const std::initializer_list<ArgKind> kTextArgs = {kI2, kText};
  const std::initializer_list<ArgKind> kIoArgs = {kI2, kI2};

  // Assigning an initializer_list copies a reference to its array, not the elements. The named
  // lists above keep those arrays alive until Matches has run; a braced list assigned directly in
  // a case would dangle.
  std::initializer_list<ArgKind> expected;
  switch (dispatch_id) {
    case 1: case 9: case 10: expected = kImageArgs; break;
    case 2: expected = kVideoArgs; break;
    case 3: case 4: case 5: case 6: case 8: expected = kTextArgs; break;
    case 7: expected = kIoArgs; break;
    // An unknown id leaves before its arguments are looked at, so it never reports a mismatch.
    default: return InvokeResult::kOk;
  }
  // Runs before the null-handler test, so a malformed event is reported even when nobody listens.
  if (!Matches(args, expected)) return InvokeResult::kArgumentMismatch;
  if (handler_ == nullptr) return InvokeResult::kOk;

  OmbrelEventHandler& h = *handler_;
  switch (dispatch_id) {
    case 1: h.OnImageEvent(I2(args[0]), I4(args[1]), I2(args[2]), Data(args[3]), Text(args[4])); break;
    case 2: h.OnVideoEvent(I2(args[0]), I4(args[1]), Data(args[2]), Text(args[3])); break;
    case 3: h.OnBarcodeEvent(I2(args[0]), Text(args[1])); break;
    case 4: h.OnPnPEvent(I2(args[0]), Text(args[1])); break;
    case 5: h.OnCommandResponseEvent(I2(args[0]), Text(args[1])); break;
    case 6: h.OnScanRmdEvent(I2(args[0]), Text(args[1])); break;
    // The mask keeps the low byte: 0x0123 arrives as 0x23, and -1 as 255.
    case 7: h.OnIoEvent(I2(args[0]), static_cast<uint8_t>(I2(args[1]) & 0xFF)); break;
    case 8: h.OnScannerNotificationEvent(I2(args[0]), Text(args[1])); break;
    case 9:
      h.OnBinaryDataEvent(I2(args[0]), I4(args[1]), I2(args[2]), Data(args[3]), Text(args[4]));
      break;
    case 10:
      h.OnParameterBarcodeEvent(I2(args[0]), I4(args[1]), I2(args[2]), Data(args[3]),
                                Text(args[4]));
      break;
  }
  return InvokeResult::kOk;
}
