// EventSink::Invoke with arbitrary dispatch ids and argument lists, checked
// against the dispatch table: an unknown id or a missing handler delivers
// nothing and succeeds, a list that does not fit its id delivers nothing and
// is refused, and a fitting list reaches exactly the id's operation with the
// arguments converted (texts narrowed and cut at their first zero, I/O data
// cut to 8 bits, data pointers the arrays' own storage).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "service/event_sink.h"
#include "service/ombrel_event_handler.h"

namespace {

// Calls as "Operation(arg)(arg)...", each argument written out in full.
std::string Arg(int64_t value) { return "(" + std::to_string(value) + ")"; }
// Written as the address, not the bytes behind it, so equal contents in another buffer do not
// compare equal.
std::string Arg(const void* pointer) {
  return "(@" + std::to_string(reinterpret_cast<uintptr_t>(pointer)) + ")";
}
// The length in front keeps a text that contains brackets from passing for two arguments: "a)(b"
// becomes "(4:a)(b)".
std::string Arg(const std::string& text) {
  return "(" + std::to_string(text.size()) + ":" + text + ")";
}

// Each override appends one string that starts with the operation name used in kTable, so a whole
// delivery is compared as a single text.
class RecordingHandler : public OmbrelEventHandler {
 public:
  std::vector<std::string> calls;

  void OnBarcodeEvent(int16_t type, std::string text) override {
    calls.push_back("Barcode" + Arg(type) + Arg(text));
  }
  void OnPnPEvent(int16_t type, std::string text) override {
    calls.push_back("PnP" + Arg(type) + Arg(text));
  }
  void OnScanRmdEvent(int16_t type, std::string text) override {
    calls.push_back("ScanRmd" + Arg(type) + Arg(text));
  }
  void OnImageEvent(int16_t type, int32_t size, int16_t format, const void* data,
                    std::string text) override {
    calls.push_back("Image" + Arg(type) + Arg(size) + Arg(format) + Arg(data) + Arg(text));
  }
  void OnVideoEvent(int16_t type, int32_t size, const void* data, std::string text) override {
    calls.push_back("Video" + Arg(type) + Arg(size) + Arg(data) + Arg(text));
  }
  void OnCommandResponseEvent(int16_t type, std::string text) override {
    calls.push_back("CommandResponse" + Arg(type) + Arg(text));
  }
  void OnScannerNotificationEvent(int16_t type, std::string text) override {
    calls.push_back("ScannerNotification" + Arg(type) + Arg(text));
  }
  // `data` is already 8 bits wide here and is written as a number from 0 to 255, not as a
  // character.
  void OnIoEvent(int16_t type, uint8_t data) override {
    calls.push_back("Io" + Arg(type) + Arg(data));
  }
  void OnBinaryDataEvent(int16_t type, int32_t size, int16_t format, const void* data,
                         std::string text) override {
    calls.push_back("BinaryData" + Arg(type) + Arg(size) + Arg(format) + Arg(data) + Arg(text));
  }
  void OnParameterBarcodeEvent(int16_t type, int32_t size, int16_t format, const void* data,
                               std::string text) override {
    calls.push_back("ParameterBarcode" + Arg(type) + Arg(size) + Arg(format) + Arg(data) +
                    Arg(text));
  }
};

// The arguments and the storage their byte arrays point into. Both vectors
// are filled before any pointer is taken, so the pointers stay valid.
struct Event {
  int32_t dispatch_id = 0;
  // EventBytes arguments point at these elements. Moving an Event keeps them in place, but a
  // copy's arguments would still point into the original's arrays.
  std::vector<std::vector<uint8_t>> arrays;
  std::vector<EventArgument> arguments;
};

// Every input yields an event: once the bytes run out, Take gives zeros and the remaining
// arguments become int16 zeros.
Event ReadEvent(fuzz::InputReader& input) {
  Event event;
  // Below 128 the selector gives an id from 0 to 12, so 0, 11 and 12 test ids outside the table;
  // from 128 up, the next four bytes are the id.
  const uint8_t selector = input.Take<uint8_t>();
  // Mostly ids near the table, sometimes any 32-bit id.
  event.dispatch_id = (selector & 0x80) != 0 ? input.Take<int32_t>() : selector % 13;
  // Up to 8 arguments, while the longest signature has 5, so lists that are too long occur too.
  const int count = input.Take<uint8_t>() % 9;
  // Each argument adds at most one array, so this reserve keeps emplace_back from reallocating.
  // Without it, a later array would move the earlier ones and leave their EventBytes pointers
  // dangling.
  event.arrays.reserve(count);
  for (int i = 0; i < count; ++i) {
    switch (input.Take<uint8_t>() % 7) {
      case 0: event.arguments.emplace_back(input.Take<int16_t>()); break;
      case 1: event.arguments.emplace_back(input.Take<int32_t>()); break;
      case 2: event.arguments.emplace_back(EventText{}); break;
      case 3: event.arguments.emplace_back(EventText{input.TakeText(64)}); break;
      case 4: {
        const std::string bytes = input.TakeText(128);
        // Two bytes make one unit, and an odd last byte is dropped: 5 bytes give 2 units.
        std::u16string wide(bytes.size() / 2, u'\0');
        for (std::size_t k = 0; k < wide.size(); ++k) {
          // Low byte first: 0x41 0x01 gives 0x0141. The casts to uint8_t keep a negative char from
          // spreading its sign into the high byte.
          wide[k] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * k]) |
                                          static_cast<uint8_t>(bytes[2 * k + 1]) << 8);
        }
        event.arguments.emplace_back(EventText{wide});
        break;
      }
      // A null array, for which Expected writes a null pointer.
      case 5: event.arguments.emplace_back(EventBytes{}); break;
      default: {
        const std::string bytes = input.TakeText(64);
        event.arrays.emplace_back(bytes.begin(), bytes.end());
        event.arguments.emplace_back(EventBytes{&event.arrays.back()});
        break;
      }
    }
  }
  return event;
}

// The narrowing as the table states it, written independently of the sink.
std::string ExpectedText(const EventText& text) {
  std::string result;
  if (const auto* narrow = std::get_if<std::string>(&text.value)) {
    for (const char c : *narrow) {
      if (c == '\0') break;
      result += c;
    }
  } else if (const auto* wide = std::get_if<std::u16string>(&text.value)) {
    for (const char16_t unit : *wide) {
      // The whole unit is tested, not its low byte: 0x0000 ends the text, while 0x0100 adds a zero
      // byte and the loop goes on.
      if (unit == 0) break;
      result += static_cast<char>(unit & 0xFF);
    }
  }
  return result;
}

std::string Expected(const EventArgument& argument) {
  if (const auto* i2 = std::get_if<int16_t>(&argument)) return Arg(*i2);
  if (const auto* i4 = std::get_if<int32_t>(&argument)) return Arg(*i4);
  if (const auto* text = std::get_if<EventText>(&argument)) return Arg(ExpectedText(*text));
  // With the other three types ruled out, only EventBytes is left, so std::get does not throw.
  const std::vector<uint8_t>* array = std::get<EventBytes>(argument).array;
  // The array's own address is expected, so a sink that passed on a copy of the bytes would fail
  // the comparison.
  return Arg(array != nullptr ? static_cast<const void*>(array->data()) : nullptr);
}

// "2" int16, "4" int32, "t" text, "b" bytes.
char KindOf(const EventArgument& argument) {
  // Relies on the order of EventArgument's alternatives: int16, int32, text, bytes. Reordering
  // them would break the signatures.
  switch (argument.index()) {
    case 0: return '2';
    case 1: return '4';
    case 2: return 't';
    default: return 'b';
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  // An even first byte attaches the handler; an empty input reads as 0 and so attaches it too.
  const bool with_handler = (input.Take<uint8_t>() & 1) == 0;
  const Event event = ReadEvent(input);

  RecordingHandler handler;
  // The recorder exists even when the sink gets a null pointer, so the checks on `calls` below
  // work in both cases.
  const EventSink sink(with_handler ? &handler : nullptr);
  const EventSink::InvokeResult result = sink.Invoke(event.dispatch_id, event.arguments);

  struct Entry {
    const char* signature;
    const char* operation;
  };
  // Indexed by dispatch id. Entry 0 is a filler that keeps the ids from 1 to 10 aligned with their
  // rows.
  static const Entry kTable[] = {
      {"", ""},
      {"242bt", "Image"},
      {"24bt", "Video"},
      {"2t", "Barcode"},
      {"2t", "PnP"},
      {"2t", "CommandResponse"},
      {"2t", "ScanRmd"},
      {"22", "Io"},
      {"2t", "ScannerNotification"},
      {"242bt", "BinaryData"},
      {"242bt", "ParameterBarcode"},
  };
  const int32_t id = event.dispatch_id;
  // Besides checking unknown ids, this return keeps kTable[id] below within its bounds.
  if (id < 1 || id > 10) {
    FUZZ_CHECK(result == EventSink::InvokeResult::kOk);
    FUZZ_CHECK(handler.calls.empty());
    return 0;
  }
  std::string signature;
  for (const EventArgument& argument : event.arguments) signature += KindOf(argument);
  // Compared before the handler is considered: a list that does not fit is a mismatch even when no
  // handler is attached. For id 3, an int16 and a text give "2t" and fit.
  if (signature != kTable[id].signature) {
    FUZZ_CHECK(result == EventSink::InvokeResult::kArgumentMismatch);
    FUZZ_CHECK(handler.calls.empty());
    return 0;
  }
  FUZZ_CHECK(result == EventSink::InvokeResult::kOk);
  if (!with_handler) {
    FUZZ_CHECK(handler.calls.empty());
    return 0;
  }
  std::string expected = kTable[id].operation;
  for (std::size_t i = 0; i < event.arguments.size(); ++i) {
    // The I/O data arrives as an int16 but is delivered as its low byte: 0x1234 is expected as
    // "(52)" and -1 as "(255)", where Expected would write the full value.
    if (id == 7 && i == 1) {
      expected += Arg(static_cast<uint8_t>(std::get<int16_t>(event.arguments[i]) & 0xFF));
    } else {
      expected += Expected(event.arguments[i]);
    }
  }
  // Exactly one call, checked first so that calls[0] exists.
  FUZZ_CHECK(handler.calls.size() == 1);
  FUZZ_CHECK(handler.calls[0] == expected);
  return 0;
}
