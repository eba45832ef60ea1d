// The structured sinks: JSON lines (escaping, the object, rotation) and the
// journal's native protocol, against a listener that the test binds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/system_information.h"
#include "host/system_log.h"
#include "tavrin_version.h"
#include "utils/log_fields.h"
#include "utils/spdlog_config/journal_sink.h"
#include "utils/spdlog_config/json_lines_sink.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAre;
using Fields = std::multimap<std::string, std::string>;

// A directory of its own for one test, removed with all its contents when the test ends. Tests
// declare it before the listeners and sinks that use paths in it, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-sinks-XXXXXX").string();
    // mkdtemp() replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer and not the temporary that string() returns.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw when the system refuses a removal; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Lines come back without their line feed. A last line with no line feed still counts, and a file
// that cannot be opened gives an empty list, so callers check the number of lines or that the file
// exists.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fixed answers about the host, so that reading a configuration gives the same settings on every
// machine that runs the tests.
struct NoHost : SystemInformation {
  std::string GetHostName() override { return "WS01"; }
  std::string GetAdapterName() override { return "eth0"; }
  std::string GetAccountName() override { return "user"; }
  std::string GetAccountAtDomain() override { return "user@domain"; }
};

// --- JSON strings

struct JsonCase {
  const char* name;
  std::string text;
  std::string json;
  bool valid;  // no replacement: the text is all there is to the value
};

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

// The return value and the text are checked separately: ill-formed input makes the function return
// false, yet it must still have written a complete, quoted JSON string.
TEST_P(JsonStringTest, IsEscapedAndAlwaysValidUtf8) {
  spdlog::memory_buf_t out;
  EXPECT_EQ(AppendJsonString(GetParam().text, out), GetParam().valid);
  // The buffer has no terminating null and may hold one as data, so the string is built from
  // pointer and length.
  EXPECT_EQ(std::string(out.data(), out.size()), GetParam().json);
}

// Each maximal ill-formed subsequence is one U+FFFD, so that a raw byte never
// reads as the character of the same number ("caf\xe9" is not "café").
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(
        JsonCase{"Plain", "EVENT:BARCODE:  Data: 59012", "\"EVENT:BARCODE:  Data: 59012\"", true},
        JsonCase{"Empty", "", "\"\"", true},
        JsonCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true},
        JsonCase{"ControlCharacters", std::string("\n\r\t\b\f\x01\x1f\x7f", 8),
                 "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"", true},
        JsonCase{"NulByte", std::string("a\0b", 3), "\"a\\u0000b\"", true},
        JsonCase{"WellFormedUtf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
                 "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\"", true},
        JsonCase{"Latin1ByteAlone", "\xe9", "\"\\ufffd\"", false},
        JsonCase{"Latin1ByteInAWord", "caf\xe9!", "\"caf\\ufffd!\"", false},
        JsonCase{"LoneContinuation", "\x80x", "\"\\ufffdx\"", false},
        JsonCase{"Overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\"", false},
        JsonCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", false},
        JsonCase{"SurrogateEncoding", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false},
        JsonCase{"AboveUnicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", false},
        JsonCase{"TruncatedAtEnd", "\xe2\x82", "\"\\ufffd\"", false},
        JsonCase{"TruncatedFourBytesAtEnd", "a\xf0\x9f\x98", "\"a\\ufffd\"", false},
        JsonCase{"TruncatedBeforeAscii", "\xe2\x82z\xc3", "\"\\ufffdz\\ufffd\"", false},
        JsonCase{"TruncatedBeforeAnotherLead", "\xe2\xc3\xa9", "\"\\ufffd\xc3\xa9\"", false},
        JsonCase{"InvalidLeadBytes", "\xf5\xff", "\"\\ufffd\\ufffd\"", false},
        // Long enough for the eight-byte scan: a special byte at several
        // positions of a block, and DEL, which is printable in JSON.
        JsonCase{"LongMixed",
                 "abcdefghijklmno\"pqrstuvw\x1fxyzABCDEFGH\\IJK\xc3\xa9LMNOPQRSTUVWX\x7f\xffZ",
                 "\"abcdefghijklmno\\\"pqrstuvw\\u001fxyzABCDEFGH\\\\IJK\xc3\xa9LMNOPQRSTUVWX"
                 "\x7f\\ufffdZ\"",
                 false}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

// --- JSON lines

spdlog::details::log_msg Message(spdlog::level::level_enum level, const char* function,
                                 std::string_view text) {
  // A log_msg keeps views of the text and the logger name and a pointer to the function name, not
  // copies. What a caller passes must outlive the message; the callers here format it within the
  // same expression.
  spdlog::details::log_msg msg(spdlog::source_loc{"src/tavrin", 7, function}, "tavrin_logger",
                               level, text);
  // 2026-01-31T08:15:00.012345Z
  msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1769847300012345));
  return msg;
}

// Runs the formatter alone, without logger or sink. The event fields are not a parameter: they
// come from whichever LogFieldsScope is alive at the moment of the call, which is why the tests
// open and close scopes around it.
std::string Format(const spdlog::details::log_msg& msg) {
  JsonLineFormatter formatter;
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(JsonLineFormatterTest, WritesTheLineAndTheFieldsOfItsLogCall) {
  EXPECT_EQ(Format(Message(spdlog::level::info, "Tavrin::Tavrin", "Tavrin Starts")),
            "{\"time\":\"2026-01-31T08:15:00.012345Z\",\"level\":\"info\",\"source\":"
            "\"Tavrin::Tavrin\",\"message\":\"Tavrin Starts\"}\n");

  // The entry with the negative id must not reach the output: the expected line below ends with
  // ATTRIBUTE_616 and has nothing for -3. The line feed in the first value must come out as the
  // two characters \n, since a raw one would split the line.
  const std::vector<LogAttribute> attributes = {{616, "CFG\n1"}, {-3, "left out"}};
  LogFields fields(LogEvent::kAttach);
  fields.Model("OH1").Serial("4\"2").Attributes(attributes.data(), attributes.size());
  {
    // The inner braces end the scope before the last checks, which need a line formatted with no
    // event active.
    const LogFieldsScope scope(fields);
    EXPECT_EQ(Format(Message(spdlog::level::info, "Tavrin::GetAttributeData", "x")),
              "{\"time\":\"2026-01-31T08:15:00.012345Z\",\"level\":\"info\",\"source\":"
              "\"Tavrin::GetAttributeData\",\"message\":\"x\",\"MESSAGE_ID\":\"" +
                  std::string(MessageIdOf(LogEventKind::kAttach)) +
                  "\",\"TAVRIN_EVENT\":\"attach\",\"SCANNER_MODEL\":\"OH1\",\"SCANNER_SERIAL\":"
                  "\"4\\\"2\",\"ATTRIBUTE_616\":\"CFG\\n1\"}\n");
    // An error line during the same event has the error kind's id.
    EXPECT_NE(Format(Message(spdlog::level::err, "f", "y"))
                  .find(std::string(MessageIdOf(LogEventKind::kError))),
              std::string::npos);
  }
  // The scope has ended: no fields any more.
  EXPECT_EQ(Format(Message(spdlog::level::warn, "", "z")).find("MESSAGE_ID"), std::string::npos);
  // The JSON carries spdlog's full level name, "warning", although the enumerator is called warn.
  EXPECT_NE(Format(Message(spdlog::level::warn, "", "z")).find("\"level\":\"warning\""),
            std::string::npos);
}

TEST(JsonLineFormatterTest, ARawByteAndTheCharacterOfItsNumberStayApart) {
  // Formats one line inside a barcode event: text becomes the message and data the BARCODE_DATA
  // field, so one call tests the replacement rule on both. The scope ends with the lambda, so the
  // two calls do not mix.
  const auto line_for = [](std::string_view text, const std::string& data) {
    LogFields fields(LogEvent::kBarcode);
    fields.Add("BARCODE_DATA", data);
    const LogFieldsScope scope(fields);
    return Format(Message(spdlog::level::info, "f", text));
  };
  // "é" as UTF-8: as it is, and nothing added.
  const std::string real = line_for("caf\xc3\xa9", "\xc3\xa9");
  EXPECT_NE(real.find("\"message\":\"caf\xc3\xa9\""), std::string::npos) << real;
  EXPECT_NE(real.find("\"BARCODE_DATA\":\"\xc3\xa9\"}"), std::string::npos) << real;
  // Both spellings are checked because the names differ: the message's companion is message_hex in
  // lower case, a field's is its own name with _HEX.
  EXPECT_EQ(real.find("hex"), std::string::npos) << real;
  EXPECT_EQ(real.find("HEX"), std::string::npos) << real;
  // The byte 0xE9: replaced, and the raw bytes of the whole value follow.
  const std::string raw = line_for("caf\xe9", std::string("\xe9\x00\x41", 3));
  // The hex covers the whole value, not just the bad byte: 63 61 66 are "caf" and e9 is the byte
  // that was replaced. It follows the message directly, before the event fields.
  EXPECT_NE(raw.find("\"message\":\"caf\\ufffd\",\"message_hex\":\"636166e9\","),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("\"BARCODE_DATA\":\"\\ufffd\\u0000A\",\"BARCODE_DATA_HEX\":\"e90041\"}"),
            std::string::npos)
      << raw;
}

TEST(JsonLinesFileSinkTest, RotatesAsTheRotatingFileSinkAndIgnoresPatterns) {
  TempDir dir;
  const fs::path file = dir.path() / "Tavrin.jsonl";
  // The temporary stream is closed at the end of the statement, so the old content is on disk
  // before the sink opens the file.
  std::ofstream(file) << "{\"from\":\"the run before\"}\n";
  // At most 5120 bytes a file, two older files kept, and a rotation on open.
  auto sink = std::make_shared<JsonLinesFileSink>(file.string(), 5120, 2, true);
  spdlog::logger logger("json", sink);
  // The files are read below while the logger is still open, so each line has to be flushed as it
  // is written.
  logger.flush_on(spdlog::level::info);
  // Three ways to set a pattern are tried: on the sink, by a formatter object, and through the
  // logger. If one took effect, the lines would lose their leading {"time": and fail the loop
  // below.
  sink->set_pattern("%v");
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  logger.set_pattern("[%l] %v");
  // A hundred lines of over 200 bytes exceed 20,000 bytes, more than the 15,360 that three files
  // can hold. That forces the oldest file to be dropped, so the check for a missing Tavrin.3.jsonl
  // means something.
  const std::string text(200, 'x');
  for (int i = 0; i < 100; ++i) logger.info(text);

  // The previous run's file went first; then rotation kept two older files.
  EXPECT_TRUE(fs::exists(dir.path() / "Tavrin.1.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / "Tavrin.2.jsonl"));
  EXPECT_FALSE(fs::exists(dir.path() / "Tavrin.3.jsonl"));
  for (const char* name : {"Tavrin.jsonl", "Tavrin.1.jsonl", "Tavrin.2.jsonl"}) {
    EXPECT_LE(fs::file_size(dir.path() / name), 5120u) << name;
    for (const std::string& line : ReadLines(dir.path() / name)) {
      // This also shows that the previous run's line, which starts with {"from", has been rotated
      // out of all three files.
      EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
      EXPECT_EQ(line.back(), '}') << line;
    }
  }
}

// --- The journal

// The fields of one entry in the native protocol, in their order.
Fields ParseJournalEntry(const std::string& entry) {
  Fields fields;
  std::size_t at = 0;
  while (at < entry.size()) {
    // This line feed ends either a whole NAME=value field or just the name of a field in binary
    // form; the next test tells which.
    const std::size_t end = entry.find('\n', at);
    if (end == std::string::npos) {
      // The failure is recorded and parsing stops with the fields found so far. Going on would
      // compute offsets from npos. ASSERT macros cannot be used here, as they need a function that
      // returns void.
      ADD_FAILURE() << "unterminated field at " << at;
      break;
    }
    const std::size_t equals = entry.find('=', at);
    // An equals sign before the line feed means the text form. Only the first one separates: any
    // later one belongs to the value.
    if (equals != std::string::npos && equals < end) {
      fields.emplace(entry.substr(at, equals - at), entry.substr(equals + 1, end - equals - 1));
      at = end + 1;
      continue;
    }
    const std::string name = entry.substr(at, end - at);
    uint64_t length = 0;
    // The length is 64 bits, little-endian, so the bytes are taken from the last to the first. For
    // 03 00 00 00 00 00 00 00 the seven zeros leave 0 and the final step gives 3.
    for (int k = 7; k >= 0; --k) {
      length = (length << 8) | static_cast<unsigned char>(entry[end + 1 + static_cast<std::size_t>(k)]);
    }
    // Skips the line feed after the name and the eight length bytes. For a BARCODE_DATA field at
    // offset 0 holding "a\nb", end is 12, the value starts at 21, its closing line feed is at 24
    // and the next field starts at 25.
    const std::size_t value_at = end + 9;
    fields.emplace(name, entry.substr(value_at, length));
    // The value is cut by its length, so line feeds inside it do no harm; this one must follow it
    // and is not counted in the length.
    EXPECT_EQ(entry[value_at + length], '\n');
    at = value_at + length + 1;
  }
  return fields;
}

// A datagram socket bound where the sink sends: what journald would be.
class JournalListener {
 public:
  // Once bound, the socket queues datagrams in the kernel, so a test can log first and call
  // Receive() afterwards on the same thread. The listener must exist before the line is logged, or
  // the send finds nobody.
  explicit JournalListener(const fs::path& path) : path_(path) {
    // A datagram socket keeps message boundaries: one recvmsg() returns exactly one entry, never
    // two joined.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is never copied to, so the path stays
    // null-terminated even when it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    // An entry that never comes makes Receive() fail after five seconds instead of hanging the
    // test run.
    const timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~JournalListener() {
    close(fd_);
    // Closing a Unix socket leaves its file behind, and a later bind() to the same path would fail
    // on it.
    unlink(path_.c_str());
  }

  // The next entry, read from a passed memory file when one came.
  std::string Receive() {
    // A datagram longer than this buffer would be cut, so one mebibyte is the limit for entries
    // sent as plain data.
    std::string data(1 << 20, '\0');
    iovec io{data.data(), data.size()};
    // Room for a single descriptor, aligned because the CMSG macros read it as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      ADD_FAILURE() << "no entry: " << std::strerror(errno);
      return "";
    }
    data.resize(static_cast<std::size_t>(n));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // A control message with SCM_RIGHTS carries a descriptor: the entry is then in that file, and
    // the datagram itself must be empty.
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
      int memory_fd = -1;
      std::memcpy(&memory_fd, CMSG_DATA(header), sizeof memory_fd);
      EXPECT_EQ(n, 0) << "a passed file comes without data";
      data.clear();
      char buffer[65536];
      ssize_t got;
      // A passed descriptor shares its file offset with the sender's, which may stand at the end
      // after writing. pread() with the amount read so far as offset starts at the beginning
      // regardless, and ends when it returns 0.
      while ((got = pread(memory_fd, buffer, sizeof buffer, static_cast<off_t>(data.size()))) > 0) {
        data.append(buffer, static_cast<std::size_t>(got));
      }
      // Receiving the descriptor made a new one in this process, which has to be closed here.
      close(memory_fd);
      // Stays true once set: it tells whether any entry so far came in a file, not whether the
      // last one did.
      received_file_ = true;
    }
    return data;
  }
  bool received_file() const { return received_file_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool received_file_ = false;
};

TEST(AppendJournalFieldTest, UsesTheBinaryFormOnlyForValuesWithALineFeed) {
  std::string entry;
  AppendJournalField(entry, "MESSAGE", "one line");
  AppendJournalField(entry, "BARCODE_DATA", "a\nb");
  // The explicit length keeps the embedded nulls, at which the literal would otherwise end: 17
  // bytes for the first field, then 12 + 1 + 8 + 3 + 1 = 25 for the second, 42 in all.
  EXPECT_EQ(entry, std::string("MESSAGE=one line\nBARCODE_DATA\n\x03\0\0\0\0\0\0\0a\nb\n", 42));
}

TEST(JournalSinkTest, SendsOneEntryWithTheLinesFields) {
  TempDir dir;
  const fs::path socket = dir.path() / "journal.socket";
  JournalListener journal(socket);
  auto sink = std::make_shared<JournalSinkMt>(socket.string());
  spdlog::logger logger("journal", sink);

  const std::vector<LogAttribute> attributes = {{30011, "98"}};
  LogFields fields(LogEvent::kHealth);
  fields.Model("OH1").Serial("42").Add("SCANNER_CFG_NAME", "multi\nline").Attributes(
      attributes.data(), attributes.size());
  {
    const LogFieldsScope scope(fields);
    logger.log(spdlog::source_loc{"src/tavrin", 12, "Tavrin::GetAttributeData"},
               spdlog::level::info, "EVENT:HEALTH:  {}", "text");
  }
  // The multimap sorts by name, so the order of different fields is not checked, but an extra,
  // missing or repeated field fails the comparison. Only SCANNER_CFG_NAME has a line feed and
  // takes the binary path through the parser.
  EXPECT_EQ(ParseJournalEntry(journal.Receive()),
            (Fields{{"MESSAGE", "EVENT:HEALTH:  text"},
                    {"PRIORITY", "6"},
                    {"SYSLOG_IDENTIFIER", "tavrin"},
                    {"TAVRIN_VERSION", TAVRIN_VERSION},
                    {"CODE_FILE", "src/tavrin"},
                    {"CODE_LINE", "12"},
                    {"CODE_FUNC", "Tavrin::GetAttributeData"},
                    {"MESSAGE_ID", std::string(MessageIdOf(LogEventKind::kHealth))},
                    {"TAVRIN_EVENT", "health"},
                    {"SCANNER_MODEL", "OH1"},
                    {"SCANNER_SERIAL", "42"},
                    {"SCANNER_CFG_NAME", "multi\nline"},
                    {"ATTRIBUTE_30011", "98"}}));

  // A pattern shapes MESSAGE but adds no line end; levels map to syslog's.
  sink->set_pattern("[%l] %v");
  // The scope has ended and this call passes no source location, so the entry must have neither
  // event nor CODE_FUNC fields. Priority 3 is syslog's error.
  logger.error("failed");
  const Fields error = ParseJournalEntry(journal.Receive());
  EXPECT_EQ(error.find("MESSAGE")->second, "[error] failed");
  EXPECT_EQ(error.find("PRIORITY")->second, "3");
  EXPECT_EQ(error.count("MESSAGE_ID"), 0u);
  EXPECT_EQ(error.count("CODE_FUNC"), 0u);  // no source location given
}

TEST(JournalSinkTest, SendsAnEntryTooLargeForADatagramInASealedFile) {
  TempDir dir;
  const fs::path socket = dir.path() / "journal.socket";
  JournalListener journal(socket);
  spdlog::logger logger("journal", std::make_shared<JournalSinkMt>(socket.string()));
  const std::string text(600 * 1024, 'b');
  logger.info(text);
  const Fields entry = ParseJournalEntry(journal.Receive());
  // Without this check the test would also pass if the text had arrived as an ordinary datagram.
  EXPECT_TRUE(journal.received_file());
  // Stops the test when the field is missing, since the next line dereferences the result of
  // find().
  ASSERT_EQ(entry.count("MESSAGE"), 1u);
  EXPECT_EQ(entry.find("MESSAGE")->second, text);
}

TEST(JournalSinkTest, WithoutAJournalDropsLinesAndReportsOncePerOutage) {
  TempDir dir;
  const fs::path socket = dir.path() / "journal.socket";
  // Nothing is bound at the path yet: building the sink must succeed without a journal, and only
  // sending fails.
  spdlog::logger logger("journal", std::make_shared<JournalSinkMt>(socket.string()));
  std::vector<std::string> reports;
  // spdlog passes an exception from a sink to this handler. A custom handler is called each time,
  // without the default one's limit on repeats, so a single report for two lost lines has to be
  // the sink's own doing.
  logger.set_error_handler([&reports](const std::string& text) { reports.push_back(text); });
  logger.info("lost 1");
  logger.info("lost 2");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(socket.string()), std::string::npos) << reports[0];
  {
    // A successful send ends the outage. The listener then closes at the end of the block, and the
    // next lost line starts a new outage with a second report.
    JournalListener journal(socket);
    logger.info("kept");
    EXPECT_EQ(ParseJournalEntry(journal.Receive()).find("MESSAGE")->second, "kept");
  }
  logger.info("lost 3");
  EXPECT_EQ(reports.size(), 2u);
}

TEST(JournalSinkTest, RefusesASocketPathThatNoAddressHolds) {
  // A Unix socket address has 108 bytes for the path on Linux, so 200 characters cannot fit. Both
  // bad paths are refused on construction, not when the first line is logged.
  EXPECT_THROW(JournalSinkMt(std::string(200, 'a')), spdlog::spdlog_ex);
  EXPECT_THROW(JournalSinkMt(""), spdlog::spdlog_ex);
}

// --- syslog

// syslog() writes to /dev/log: this runs only where log_sinks_syslog (see
// log_sinks.cmake) gave the test a private /dev with nothing on /dev/log.
TEST(SyslogSinkTest, SendsWithTheIdentifierAndFacilityOfItsProperties) {
  if (std::getenv("TAVRIN_PRIVATE_DEV_LOG") == nullptr) {
    GTEST_SKIP() << "needs a private /dev/log (ctest -R log_sinks_syslog)";
  }
  JournalListener log("/dev/log");  // a datagram listener, as a syslog daemon has
  TempDir dir;
  const fs::path config = dir.path() / "Tavrin-Config.xml";
  std::ofstream(config) << "<config><settings><spd_log><sinks><sink type=\"syslog_sink_mt\">"
                           "<property key=\"syslog_ident\" value=\"ws-agent\"/>"
                           "<property key=\"syslog_facility\" value=\"local3\"/>"
                           "<property key=\"log_pattern\" value=\"[%l] %v\"/>"
                           "<property key=\"log_level\" value=\"2\"/>"
                           "</sink></sinks></spd_log></settings></config>";
  // spdlog's registry belongs to the whole process, and so to every test in it. Resetting before
  // the set-up and again at the end keeps loggers from passing between tests.
  ResetSpdLogRegistry();
  { SpdLogConfiguration setup(config.string(), std::make_shared<NoHost>()); }
  // The configuration object is already destroyed here; the logger it made lives on in spdlog's
  // registry.
  spdlog::default_logger()->warn("EVENT:HEALTH:  {}", "text");
  const std::string message = log.Receive();
  // <PRI> is facility * 8 + severity: local3 (19) and warning (4).
  EXPECT_EQ(message.rfind("<156>", 0), 0u) << message;
  // The identifier, the process id in brackets and a colon come from syslog(); the part after them
  // is shaped by log_pattern.
  EXPECT_NE(message.find(" ws-agent[" + std::to_string(getpid()) + "]: [warning] EVENT:HEALTH:  text"),
            std::string::npos)
      << message;
  EXPECT_EQ(message.back(), 't') << "no line end inside the message";

  // The agent's own reports to the system log keep their identity, and leave
  // the sink's alone: syslog()'s identity and facility are the process's.
  WriteSystemLogError("Log write failed: a report of the agent's own");
  const std::string report = log.Receive();
  // daemon (3) and error (3).
  EXPECT_EQ(report.rfind("<27>", 0), 0u) << report;
  EXPECT_NE(report.find(" tavrin[" + std::to_string(getpid()) + "]: Log write failed: a report"),
            std::string::npos)
      << report;
  // Logs through the sink once more after the report. The priority must be 19 * 8 + 3 = 155 and
  // the identifier ws-agent; had the report left its identity behind, they would be 27 and tavrin.
  spdlog::default_logger()->error("EVENT:HEALTH:  {}", "after the report");
  const std::string after = log.Receive();
  EXPECT_EQ(after.rfind("<155>", 0), 0u) << after;
  EXPECT_NE(after.find(" ws-agent[" + std::to_string(getpid()) + "]: [error] EVENT:HEALTH:  after"),
            std::string::npos)
      << after;
  ResetSpdLogRegistry();
}

// --- The catalog

// journalctl reads the shipped catalog and explains every message id, and
// nothing else.
TEST(JournalCatalogTest, ExplainsEveryMessageId) {
  if (std::string(TAVRIN_JOURNALCTL).empty()) GTEST_SKIP() << "no journalctl";
  TempDir root;
  // The right-hand path is relative on purpose: with a leading slash, operator/ would drop the
  // temporary root and name the machine's real directory.
  const fs::path catalogs = root.path() / "usr/lib/systemd/catalog";
  fs::create_directories(catalogs);
  fs::copy_file(TAVRIN_CATALOG, catalogs / "tavrin.catalog");
  // With --root, journalctl works on the catalog and database below the temporary directory, so
  // the machine's own are neither changed nor listed.
  const std::string journalctl = std::string(TAVRIN_JOURNALCTL) + " --root=" + root.path().string();
  // Builds the database that --list-catalog reads, so it has to run first.
  ASSERT_EQ(std::system((journalctl + " --update-catalog").c_str()), 0);
  FILE* list = popen((journalctl + " --list-catalog").c_str(), "r");
  ASSERT_NE(list, nullptr);
  std::set<std::string> listed;
  char line[512];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    const std::string text = line;
    EXPECT_NE(text.find(" tavrin: "), std::string::npos) << text;
    // A message id is 128 bits, printed as 32 hexadecimal digits at the start of the line.
    listed.insert(text.substr(0, 32));
  }
  // pclose() waits for the command and returns its status, so a listing that broke off with an
  // error fails here.
  EXPECT_EQ(pclose(list), 0);
  std::set<std::string> ids;
  for (LogEventKind kind : kAllLogEventKinds) ids.insert(std::string(MessageIdOf(kind)));
  // Equal sets check both directions: an id without an explanation fails, and so does an
  // explanation for an id that no event kind uses.
  EXPECT_EQ(listed, ids);
}

// --- Configuration

SinkSettings Read(const std::string& sink_xml) {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(sink_xml.c_str()));
  NoHost host;
  return ReadSinkSettings(document.child("sink"), host);
}

TEST(StructuredSinkSettingsTest, NewTypesHaveTheirOwnDefaultsAndKeys) {
  const SinkSettings json = Read("<sink type=\"json_file_sink_mt\"/>");
  EXPECT_EQ(json.file_name, "Tavrin.jsonl");
  // 5 * 1024 * 1024 bytes, the size limit when the element gives none.
  EXPECT_EQ(json.max_file_size, 5242880u);
  const SinkSettings journal = Read("<sink type=\"journald_sink_mt\"/>");
  EXPECT_EQ(journal.pattern, "%v");
  EXPECT_EQ(journal.journal_socket, "/run/systemd/journal/socket");
  EXPECT_EQ(journal.level, 4);
  const SinkSettings syslog = Read(
      "<sink type=\"syslog_sink_mt\"><property key=\"syslog_ident\" value=\" ws-agent \"/>"
      "<property key=\"syslog_facility\" value=\"local3\"/>"
      "<property key=\"syslog_facility\" value=\"LOCAL4\"/></sink>");
  // The spaces around the value are trimmed.
  EXPECT_EQ(syslog.syslog_ident, "ws-agent");
  // local3 is facility 19. The second property, in capitals, is not accepted: it is listed as
  // ignored and leaves the value set by the first.
  EXPECT_EQ(syslog.syslog_facility, 19);
  EXPECT_THAT(syslog.ignored_facilities, ElementsAre("LOCAL4"));
  // A bad value is not a bad key: syslog_facility is known, so it must not be reported here as
  // well.
  EXPECT_TRUE(syslog.ignored_keys.empty());
  EXPECT_EQ(Read("<sink type=\"syslog_sink_mt\"><property key=\"syslog_ident\" value=\"\"/>"
                 "</sink>")
                .syslog_ident,
            "tavrin");
  // The rotating file sink keeps its defaults.
  EXPECT_EQ(Read("<sink type=\"rotating_file_sink_mt\"/>").file_name, "Tavrin.log");
  EXPECT_EQ(Read("<sink type=\"rotating_file_sink_mt\"/>").pattern, "[%H:%M:%S:%e] %v");
}

TEST(StructuredSinkSettingsTest, TheSetUpBuildsEachTypeAndAsksForFields) {
  TempDir dir;
  const fs::path config = dir.path() / "Tavrin-Config.xml";
  std::ofstream(config)
      << "<config><settings><spd_log><sinks>"
         "<sink type=\"json_file_sink_mt\"><property key=\"log_file_path\" value=\""
      << dir.path().string()
      << "\"/><property key=\"log_level\" value=\"2\"/></sink>"
         "<sink type=\"journald_sink_mt\"><property key=\"journal_socket\" value=\""
      << (dir.path() / "journal.socket").string()
      << "\"/></sink>"
         "<sink type=\"syslog_sink_mt\"><property key=\"syslog_facility\" value=\"daemon\"/></sink>"
         "<sink type=\"systemd_sink_mt\"/>"
         "</sinks></spd_log></settings></config>";
  ResetSpdLogRegistry();
  // Nothing listens on the configured journal socket, and the set-up must still succeed. Unlike in
  // the syslog test, the configuration object stays alive to the end.
  SpdLogConfiguration setup(config.string(), std::make_shared<NoHost>());
  const auto logger = spdlog::get(SpdLogConfiguration::kLoggerName);
  ASSERT_NE(logger, nullptr);
  const auto& sinks = logger->sinks();
  ASSERT_EQ(sinks.size(), 4u);  // the debugger output, then the three known types
  // The sinks keep the order of the XML, after the debugger output at index 0. The cast gives null
  // for a sink of another type. The unknown systemd_sink_mt adds nothing and does not stop the
  // others.
  EXPECT_NE(std::dynamic_pointer_cast<JsonLinesFileSink>(sinks[1]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<JournalSinkMt>(sinks[2]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::syslog_sink_mt>(sinks[3]), nullptr);
  EXPECT_TRUE(StructuredLogFieldsWanted());

  // The fall-back's global pattern leaves the JSON lines alone.
  spdlog::set_pattern("%^[%M:%S:%e] [%l]%$ [%!] %v");
  logger->info("after a pattern change");
  // The file is read while the logger is still open, so the line must already have been flushed to
  // it.
  const std::vector<std::string> lines = ReadLines(dir.path() / "Tavrin.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("{\"time\":", 0), 0u);
  ResetSpdLogRegistry();
  // The request for fields goes with the sinks that made it, so later tests start without it.
  EXPECT_FALSE(StructuredLogFieldsWanted());
}

}  // namespace
