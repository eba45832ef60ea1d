/*
 * Checks how an event sink turns a numeric dispatch id and a list of typed arguments into one call
 * on a handler. A recording handler writes each call as a line of text and keeps the data
 * pointers, so the tests compare strings and addresses. For a known id the count, types and order
 * of the arguments must match, even with no handler set; an unknown id is accepted whatever comes
 * with it. The last test covers the conversion of event texts to the plain strings that handlers
 * receive.
 */
#include "service/event_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/ombrel_event_handler.h"

namespace {

// Records every call as one line "Operation type size format data text",
// fields that the operation lacks left out.
class RecordingHandler : public OmbrelEventHandler {
 public:
  std::vector<std::string> calls;
  // Addresses for comparison, not owned. Just the operations that carry data add one, so an index
  // here is not an index into calls.
  std::vector<const void*> data;

  void OnBarcodeEvent(int16_t t, std::string s) override { Add("Barcode", t, s); }
  void OnPnPEvent(int16_t t, std::string s) override { Add("PnP", t, s); }
  void OnScanRmdEvent(int16_t t, std::string s) override { Add("ScanRmd", t, s); }
  void OnImageEvent(int16_t t, int32_t size, int16_t format, const void* d,
                    std::string s) override {
    AddData("Image", t, size, format, d, s);
  }
  void OnVideoEvent(int16_t t, int32_t size, const void* d, std::string s) override {
    AddData("Video", t, size, -1, d, s);
  }
  void OnCommandResponseEvent(int16_t t, std::string s) override { Add("CommandResponse", t, s); }
  void OnScannerNotificationEvent(int16_t t, std::string s) override {
    Add("ScannerNotification", t, s);
  }
  void OnIoEvent(int16_t t, uint8_t d) override {
    // std::to_string promotes the uint8_t to int, so the line shows a number such as 44 and not a
    // character.
    calls.push_back("Io " + std::to_string(t) + " " + std::to_string(d));
  }
  void OnBinaryDataEvent(int16_t t, int32_t size, int16_t format, const void* d,
                         std::string s) override {
    AddData("BinaryData", t, size, format, d, s);
  }
  void OnParameterBarcodeEvent(int16_t t, int32_t size, int16_t format, const void* d,
                               std::string s) override {
    AddData("ParameterBarcode", t, size, format, d, s);
  }

 private:
  void Add(const char* op, int16_t t, const std::string& s) {
    calls.push_back(std::string(op) + " " + std::to_string(t) + " [" + s + "]");
  }
  void AddData(const char* op, int16_t t, int32_t size, int16_t format, const void* d,
               const std::string& s) {
    std::string line = std::string(op) + " " + std::to_string(t) + " " + std::to_string(size);
    // Format 0 is printed, as in "Image 1 0 0 []"; a negative one, which OnVideoEvent passes, is
    // left out.
    if (format >= 0) line += " " + std::to_string(format);
    calls.push_back(line + " [" + s + "]");
    data.push_back(d);
  }
};

EventText Text(std::string s) { return EventText{std::move(s)}; }

using Args = std::vector<EventArgument>;
using Result = EventSink::InvokeResult;

TEST(EventSinkTest, EachDispatchIdReachesItsOperationWithItsArguments) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  struct Case {
    int32_t id;
    Args args;
    std::string expected;
  };
  const Case cases[] = {
      {1, {int16_t{1}, int32_t{3}, int16_t{2}, EventBytes{&bytes}, Text("<i/>")}, "Image 1 3 2 [<i/>]"},
      {2, {int16_t{2}, int32_t{3}, EventBytes{&bytes}, Text("<v/>")}, "Video 2 3 [<v/>]"},
      {3, {int16_t{1}, Text("<scandata/>")}, "Barcode 1 [<scandata/>]"},
      {4, {int16_t{0}, Text("<pnp/>")}, "PnP 0 [<pnp/>]"},
      // 5 and 6 are not in slot order: 5 is the command response, 6 remote management.
      {5, {int16_t{5}, Text("r")}, "CommandResponse 5 [r]"},
      {6, {int16_t{13}, Text("rmd")}, "ScanRmd 13 [rmd]"},
      {7, {int16_t{4}, int16_t{300}}, "Io 4 44"},  // low 8 bits of 300
      {8, {int16_t{8}, Text("n")}, "ScannerNotification 8 [n]"},
      {9, {int16_t{9}, int32_t{3}, int16_t{1}, EventBytes{&bytes}, Text("b")}, "BinaryData 9 3 1 [b]"},
      {10, {int16_t{10}, int32_t{3}, int16_t{1}, EventBytes{&bytes}, Text("p")},
       "ParameterBarcode 10 3 1 [p]"},
  };
  for (const Case& c : cases) {
    // The copying form and the one that takes the texts over deliver alike.
    for (const bool moved : {false, true}) {
      RecordingHandler handler;
      EventSink sink(&handler);
      // Moving from the const row would bind to the copying form, so each pass needs its own
      // mutable list to reach the overload that takes the texts over.
      Args args = c.args;
      EXPECT_EQ(moved ? sink.Invoke(c.id, std::move(args)) : sink.Invoke(c.id, args), Result::kOk)
          << "id " << c.id << (moved ? ", moved" : "");
      ASSERT_EQ(handler.calls.size(), 1u) << "id " << c.id;
      EXPECT_EQ(handler.calls[0], c.expected) << (moved ? "moved" : "copied");
      // The data pointer is the array's own storage, not a copy.
      for (const void* d : handler.data) EXPECT_EQ(d, bytes.data()) << "id " << c.id;
    }
  }
}

TEST(EventSinkTest, IoDataKeepsOnlyTheLowByteOfNegativeAndLargeValues) {
  // The cut works on the 16-bit pattern: 256 is 0x0100 and gives 0, -1 is 0xFFFF and gives 255,
  // -32768 is 0x8000 and gives 0.
  const std::pair<int16_t, int> cases[] = {{0, 0}, {255, 255}, {256, 0}, {-1, 255}, {-32768, 0}};
  for (const auto& [in, out] : cases) {
    RecordingHandler handler;
    EventSink(&handler).Invoke(7, {int16_t{1}, in});
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0], "Io 1 " + std::to_string(out)) << in;
  }
}

TEST(EventSinkTest, UnknownIdsAreAcceptedAndDeliverNothing) {
  RecordingHandler handler;
  EventSink sink(&handler);
  // 0 and 11 sit just outside the known range 1 to 10. The empty list is accepted too, so no
  // argument check applies to an id without an entry.
  for (int32_t id : {0, 11, -1, 1000}) {
    EXPECT_EQ(sink.Invoke(id, {int16_t{1}, Text("x")}), Result::kOk) << id;
    EXPECT_EQ(sink.Invoke(id, {}), Result::kOk) << id;
  }
  EXPECT_TRUE(handler.calls.empty());
}

TEST(EventSinkTest, ArgumentsThatDoNotMatchTheEntryAreRefused) {
  const std::vector<uint8_t> bytes = {1};
  struct Case {
    int32_t id;
    Args args;
  };
  // Types must match exactly, with no conversion: an int32_t is refused where the entry has an
  // int16_t, even if the value would fit. The last two rows differ by the format argument: id 2
  // has no place for it and id 9 needs it.
  const Case cases[] = {
      {3, {}},                                            // too few
      {3, {int16_t{1}}},                                  // too few
      {3, {int16_t{1}, Text("x"), Text("y")}},            // too many
      {3, {int32_t{1}, Text("x")}},                       // wrong integer width
      {3, {Text("x"), int16_t{1}}},                       // swapped
      {7, {int16_t{1}, int32_t{300}}},                    // data must be 16-bit
      {1, {int16_t{1}, int32_t{1}, int16_t{1}, Text("x"), EventBytes{&bytes}}},  // swapped
      {2, {int16_t{1}, int32_t{1}, int16_t{1}, EventBytes{&bytes}, Text("x")}},  // image list
      {9, {int16_t{1}, int32_t{1}, EventBytes{&bytes}, Text("x")}},             // video list
  };
  for (const Case& c : cases) {
    RecordingHandler handler;
    EXPECT_EQ(EventSink(&handler).Invoke(c.id, c.args), Result::kArgumentMismatch)
        << "id " << c.id << ", " << c.args.size() << " arguments";
    EXPECT_TRUE(handler.calls.empty());
  }
}

TEST(EventSinkTest, NullTextsAndMissingArraysArriveEmptyAndNull) {
  RecordingHandler handler;
  EventSink sink(&handler);
  sink.Invoke(3, {int16_t{1}, EventText{}});
  // EventText{} holds no string and EventBytes{} no array; the handler is still called, with an
  // empty string and a null pointer.
  sink.Invoke(1, {int16_t{1}, int32_t{0}, int16_t{0}, EventBytes{}, EventText{}});
  ASSERT_EQ(handler.calls.size(), 2u);
  EXPECT_EQ(handler.calls[0], "Barcode 1 []");
  EXPECT_EQ(handler.calls[1], "Image 1 0 0 []");
  // data[0] belongs to the image call, the second in calls, because the barcode call recorded no
  // pointer.
  EXPECT_EQ(handler.data[0], nullptr);
}

TEST(EventSinkTest, WithoutHandlerEveryEventIsAcceptedAndDropped) {
  EventSink sink(nullptr);
  EXPECT_EQ(sink.Invoke(3, {int16_t{1}, Text("x")}), Result::kOk);
  EXPECT_EQ(sink.Invoke(7, {int16_t{1}, int16_t{2}}), Result::kOk);
  // The argument check still applies: a mismatch is reported, not hidden.
  EXPECT_EQ(sink.Invoke(3, {int16_t{1}}), Result::kArgumentMismatch);
}

TEST(EventSinkTest, HandlerExceptionsPassToTheTransport) {
  // Only the barcode operation throws. Invoke lets the exception out, so its caller must be ready
  // to catch it.
  struct Throwing : RecordingHandler {
    void OnBarcodeEvent(int16_t, std::string) override { throw std::runtime_error("boom"); }
  } handler;
  EXPECT_THROW(EventSink(&handler).Invoke(3, {int16_t{1}, Text("x")}), std::runtime_error);
}

TEST(NarrowServiceTextTest, ConvertsEachFormToTheAgentsText) {
  struct Case {
    EventText in;
    std::string expected;
  };
  // UTF-16 units are cut to their low byte: U+0141 becomes 0x41, the letter A, and U+00E9 becomes
  // the single byte 0xE9, not UTF-8. The explicit length 5 keeps the embedded zero in the input;
  // without it the string would already end at "ab" and the cut would go untested.
  const Case cases[] = {
      {EventText{}, ""},
      {EventText{std::string("caf\xC3\xA9")}, "caf\xC3\xA9"},  // UTF-8 passes unchanged
      {EventText{std::string("ab\0cd", 5)}, "ab"},             // cut at the first zero
      {EventText{std::u16string(u"AB")}, "AB"},
      {EventText{std::u16string(u"\u00E9\u0141")}, "\xE9\x41"},  // low 8 bits, no code page
      {EventText{std::u16string(u"ab\0cd", 5)}, "ab"},
      {EventText{std::u16string()}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrowServiceText(c.in), c.expected);
    // The rvalue form may consume its input, so it gets a copy of the const row.
    EventText taken = c.in;
    EXPECT_EQ(NarrowServiceText(std::move(taken)), c.expected);
  }
}

}  // namespace
