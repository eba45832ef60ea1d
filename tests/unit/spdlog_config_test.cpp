/*
 * Checks how an XML configuration becomes the process's default spdlog logger, going from the text
 * helpers through a single sink element to the whole set-up, its reload and its fall-back, and
 * last the debugger sink on its own. The set-up tests act on spdlog's global registry, so their
 * fixture resets it before and after each test and first installs a console logger that writes to
 * a string; that is how the set-up's own messages are caught. The system log is replaced by a list
 * in memory, and host facts mostly come from a fake with fixed answers. Log files go to a
 * temporary directory and are read back as text.
 */
#include "utils/spdlog_config/spdlog_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/system_information.h"
#include "host/system_log.h"
#include "utils/source_log.h"
#include "utils/spdlog_config/debugger_output_sink.h"
#include "utils/spdlog_config/prometheus_file_sink.h"
#include "utils/spdlog_config/rotating_log_file.h"

// This test's system log: the lines are kept instead of sent (linked in place
// of the host's, which the set-up calls).
namespace {
// Filled by WriteSystemLogError below and emptied by SystemLogLines. There is no lock, so lines
// have to be written from the test's own thread.
std::vector<std::string> system_log_lines;
// Hands over the lines and leaves the list empty, so a second call returns just what came in
// between. SetUp calls it for that effect alone.
std::vector<std::string> SystemLogLines() { return std::exchange(system_log_lines, {}); }
}  // namespace
// Stands outside the unnamed namespace because it needs external linkage: the set-up's calls are
// resolved to it by the linker. push_back can throw when memory runs out, and an exception leaving
// a noexcept function would end the process, hence the catch.
void WriteSystemLogError(const std::string& text) noexcept {
  try {
    system_log_lines.push_back(text);
  } catch (...) {
  }
}

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives fixed host facts and counts the questions. The four answers differ from one another, so a
// placeholder filled from the wrong getter shows up in the file name.
class FakeSystemInformation : public SystemInformation {
 public:
  std::string GetHostName() override { ++calls; return host; }
  std::string GetAdapterName() override { ++calls; return adapter; }
  std::string GetAccountName() override { ++calls; return account; }
  std::string GetAccountAtDomain() override { ++calls; return account_at_domain; }

  std::string host = "WS01";
  std::string adapter = "eth0";
  std::string account = "ana";
  std::string account_at_domain = "ana@corp";
  // One count for the four getters together; a test that reads it knows how many placeholders it
  // used.
  int calls = 0;
};

// Reads in binary so that line ends are compared as written. A file that cannot be opened gives an
// empty string, the same as an empty file, so a check for absence has to use fs::exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(ReplaceAllTest, ReplacesEveryOccurrenceAndNeverRescansInsertedText) {
  // The search must go on behind the inserted text: in the second row, starting again at the
  // insertion would find "%h" for ever. The empty placeholder needs a case of its own, since
  // std::string::find reports an empty string as found at the position it starts from.
  struct Case {
    const char* text;
    const char* placeholder;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"%h-agent-%h.log", "%h", "WS01", "WS01-agent-WS01.log"},
      {"%h", "%h", "%h%h", "%h%h"},  // inserted value holds the placeholder
      {"a%hb", "%h", "", "ab"},
      {"%h%h%h", "%h", "x", "xxx"},
      {"no placeholder", "%h", "x", "no placeholder"},
      {"", "%h", "x", ""},
      {"text", "", "x", "text"},  // an empty placeholder matches nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpdLogConfiguration::ReplaceAll(c.text, c.placeholder, c.replacement), c.expected)
        << c.text;
  }
}

TEST(TrimTest, RemovesCWhiteSpaceAtBothEndsOnly) {
  // Covers the six C white-space characters at the front; the blank between a and b has to stay.
  EXPECT_EQ(SpdLogConfiguration::Trim(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(SpdLogConfiguration::Trim("ab"), "ab");
  EXPECT_EQ(SpdLogConfiguration::Trim(" \t "), "");
  EXPECT_EQ(SpdLogConfiguration::Trim(""), "");
}

TEST(MakeLogFileNameTest, ReplacesPlaceholdersAndForbiddenCharacters) {
  // Nine forbidden characters become nine underscores, one for one. There is no escape for the
  // percent sign: in "%x%%h%" the unknown "%x%" is kept, "%h" becomes WS01, and the last "%"
  // stays.
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"%h-agent.log", "WS01-agent.log"},
      {"%H.log", "eth0.log"},
      {"%u_%U.log", "ana_ana@corp.log"},
      {"%h%H%u%U", "WS01eth0anaana@corp"},
      {"logs/a:b.log", "logs_a_b.log"},
      {"\\/:?\"<>|*", "_________"},
      {"%x%%h%", "%x%WS01%"},  // placeholders are case-sensitive and exact
      {"Tavrin.log", "Tavrin.log"},
  };
  FakeSystemInformation info;
  for (const Case& c : cases) {
    EXPECT_EQ(MakeLogFileName(c.value, info), c.expected) << c.value;
  }
}

TEST(MakeLogFileNameTest, AsksForHostFactsOnlyWhenNamedAndSanitisesThem) {
  FakeSystemInformation info;
  // A name without placeholders must not ask the host at all, so a plain configuration does not
  // depend on those lookups.
  EXPECT_EQ(MakeLogFileName("plain.log", info), "plain.log");
  EXPECT_EQ(info.calls, 0);

  // Host facts cannot smuggle in a directory part either.
  info.host = "../x/y";
  info.account_at_domain = "u@a\\b";
  // Forbidden characters are replaced after the host facts are put in; the other way round the
  // slashes of "../x/y" would reach the path. The dots may stay, because without a separator they
  // are just part of the name. The two placeholders account for the two calls.
  EXPECT_EQ(MakeLogFileName("%h-%U.log", info), ".._x_y-u@a_b.log");
  EXPECT_EQ(info.calls, 2);
}

// ---------------------------------------------------------------------------
// Reading one sink element

SinkSettings ReadSink(const std::string& properties, SystemInformation& info) {
  // The document ends with this function, so the returned settings must own their text and not
  // point into it.
  pugi::xml_document document;
  const std::string xml = "<sink type=\"rotating_file_sink_mt\">" + properties + "</sink>";
  // An ASSERT cannot be used here, as it returns without a value; with EXPECT a bad snippet is
  // reported and reading goes on.
  EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
  return ReadSinkSettings(document.child("sink"), info);
}

TEST(ReadSinkSettingsTest, DefaultsWithoutProperties) {
  FakeSystemInformation info;
  const SinkSettings s = ReadSink("", info);
  EXPECT_EQ(s.type, "rotating_file_sink_mt");
  EXPECT_EQ(s.full_file_name, "../logs/Tavrin.log");
  EXPECT_EQ(s.pattern, "[%H:%M:%S:%e] %v");
  // 4 is err in spdlog's numbering, which runs from trace at 0 to critical at 5.
  EXPECT_EQ(s.level, 4);
  // 5 * 1024 * 1024 bytes. The default is in bytes already, whereas the property is given in KiB.
  EXPECT_EQ(s.max_file_size, 5242880u);
  EXPECT_EQ(s.max_file_count, 1u);
  EXPECT_TRUE(s.ignored_keys.empty());
}

TEST(ReadSinkSettingsTest, AppliesEachKeyWithItsRules) {
  struct Case {
    const char* properties;
    // Directory and cleaned name joined by one slash, whether or not the configured path ends in
    // one. Both are trimmed, and a value that is blank or absent keeps the default.
    const char* full_file_name;
    // In bytes, and 64 bits wide because the KiB value is multiplied by 1024: 4194304 KiB is
    // 4294967296 bytes, which would wrap to 0 in 32 bits. The value itself is capped at 4294967295
    // before the multiplication. At the low end 5 KiB gives 5120, the minimum, and 6 gives 6144.
    uint64_t max_file_size;
    // Raised to at least 1. Hexadecimal is understood too, so 0x10 is 16.
    uint32_t max_file_count;
    // A number outside 0 to 5 keeps the level set before it, which need not be the default: 1
    // followed by 9 stays 1. Text that is not a number, or no value, reads as 0 and is in range,
    // so "warn" selects trace, the most talkative level.
    int32_t level;
  } cases[] = {
      // File names and paths.
      {R"(<property key="log_file_name" value="%h-agent.log"/>)", "../logs/WS01-agent.log",
       5242880, 1, 4},
      {R"(<property key="log_file_name" value="logs/a:b.log"/>)", "../logs/logs_a_b.log",
       5242880, 1, 4},
      {R"(<property key="log_file_name" value=""/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_name"/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_name" value="  "/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_name" value=" a.log	"/>)", "../logs/a.log", 5242880, 1, 4},
      {R"(<property key="log_file_path" value="/data"/>)", "/data/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_path" value="/data/"/>)", "/data/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_path" value=" logs "/>)", "logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_path" value=""/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_file_path" value=" 	 "/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      // Sizes in KiB, raised to 5120 bytes.
      {R"(<property key="max_file_size" value="1"/>)", "../logs/Tavrin.log", 5120, 1, 4},
      {R"(<property key="max_file_size" value="5"/>)", "../logs/Tavrin.log", 5120, 1, 4},
      {R"(<property key="max_file_size" value="6"/>)", "../logs/Tavrin.log", 6144, 1, 4},
      {R"(<property key="max_file_size" value="1024"/>)", "../logs/Tavrin.log", 1048576, 1, 4},
      {R"(<property key="max_file_size"/>)", "../logs/Tavrin.log", 5120, 1, 4},
      {R"(<property key="max_file_size" value="-3"/>)", "../logs/Tavrin.log", 5120, 1, 4},
      {R"(<property key="max_file_size" value="4194304"/>)", "../logs/Tavrin.log",
       4294967296ull, 1, 4},
      {R"(<property key="max_file_size" value="99999999999"/>)", "../logs/Tavrin.log",
       4294967295ull * 1024, 1, 4},
      // Counts, raised to 1.
      {R"(<property key="max_file_count" value="0"/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="max_file_count" value="3"/>)", "../logs/Tavrin.log", 5242880, 3, 4},
      {R"(<property key="max_file_count" value="0x10"/>)", "../logs/Tavrin.log", 5242880, 16, 4},
      // Levels 0 to 5; anything else keeps the level before.
      {R"(<property key="log_level" value="2"/>)", "../logs/Tavrin.log", 5242880, 1, 2},
      {R"(<property key="log_level" value="7"/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_level" value="-1"/>)", "../logs/Tavrin.log", 5242880, 1, 4},
      {R"(<property key="log_level"/>)", "../logs/Tavrin.log", 5242880, 1, 0},
      {R"(<property key="log_level" value="warn"/>)", "../logs/Tavrin.log", 5242880, 1, 0},
      {R"(<property key="log_level" value="1"/><property key="log_level" value="9"/>)",
       "../logs/Tavrin.log", 5242880, 1, 1},
      // A key given twice takes its last value.
      {R"(<property key="max_file_count" value="3"/><property key="max_file_count" value="5"/>)",
       "../logs/Tavrin.log", 5242880, 5, 4},
      // Names are case-sensitive; other elements are not properties.
      {R"(<property key="Log_Level" value="1"/><Property key="log_level" value="1"/>)",
       "../logs/Tavrin.log", 5242880, 1, 4},
  };
  FakeSystemInformation info;
  for (const Case& c : cases) {
    const SinkSettings s = ReadSink(c.properties, info);
    EXPECT_EQ(s.full_file_name, c.full_file_name) << c.properties;
    EXPECT_EQ(s.max_file_size, c.max_file_size) << c.properties;
    EXPECT_EQ(s.max_file_count, c.max_file_count) << c.properties;
    EXPECT_EQ(s.level, c.level) << c.properties;
  }
}

TEST(ReadSinkSettingsTest, KeepsPatternAsWrittenAndReportsWhatItIgnores) {
  FakeSystemInformation info;
  const SinkSettings s = ReadSink(
      R"(<property key="log_pattern" value=" %v "/>)"
      R"(<property key="log_level" value="6"/>)"
      R"(<property key="max_size" value="10"/>)"
      R"(<property value="1"/>)",
      info);
  // Blanks in a pattern are part of the output format, so it is not trimmed as names and paths
  // are.
  EXPECT_EQ(s.pattern, " %v ");
  // Ignored levels are kept as written, apart from the unknown keys; a property without a key is
  // reported as an empty key.
  EXPECT_EQ(s.ignored_levels, std::vector<std::string>{"6"});
  EXPECT_EQ(s.ignored_keys, (std::vector<std::string>{"max_size", ""}));
}

// ---------------------------------------------------------------------------
// The whole set-up, against spdlog's registry

class SpdLogSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name keep tests of one run in separate directories. A later run
    // can draw the same seed, so leftovers are removed before the directory is made.
    dir_ = fs::temp_directory_path() /
           ("tavrin-spdlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    // Level, operation name and message, without a time, so that captured lines can be compared
    // exactly.
    sink->set_pattern("%l|%!|%v");
    console_ = std::make_shared<spdlog::logger>("", sink);
    // Must come before a test builds its set-up, because the set-up writes its warnings to the
    // default logger it finds.
    ResetSpdLogRegistry(console_);
    SystemLogLines();
    info_ = std::make_shared<FakeSystemInformation>();
  }

  void TearDown() override {
    // The registry is reset before the directory goes, so that it no longer holds loggers with
    // files in there. It also lets go of console_, whose sink refers to captured_ and must not be
    // used once the fixture is destroyed.
    ResetSpdLogRegistry();
    std::error_code ignored;
    // The error_code form does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(dir_, ignored);
  }

  // Writes a configuration file whose spd_log section holds `sinks`.
  std::string WriteConfig(const std::string& sinks) {
    const fs::path path = dir_ / "Tavrin-Config.xml";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when the path is returned. The name is fixed: a second call in one test replaces the first
    // configuration.
    std::ofstream(path) << "<config><settings><log-elements/><spd_log><sinks>" << sinks
                        << "</sinks></spd_log></settings></config>";
    return path.string();
  }

  // The sink's level is 0, which leaves filtering to the logger. extra comes last, so a key
  // repeated there would win over the one above it.
  std::string RotatingSink(const std::string& directory, const std::string& name,
                           const std::string& extra = "") {
    return "<sink type=\"rotating_file_sink_mt\">"
           "<property key=\"log_file_path\" value=\"" + directory + "\"/>"
           "<property key=\"log_file_name\" value=\"" + name + "\"/>"
           "<property key=\"log_pattern\" value=\"%l %! %v\"/>"
           "<property key=\"log_level\" value=\"0\"/>" + extra + "</sink>";
  }

  fs::path dir_;
  // Declared before console_ and so destroyed after it: the console's sink keeps a reference to
  // this stream.
  std::ostringstream captured_;
  std::shared_ptr<spdlog::logger> console_;
  std::shared_ptr<FakeSystemInformation> info_;
};

TEST_F(SpdLogSetUpTest, BuildsTavrinLoggerWithDebuggerSinkThenFileSinksInOrder) {
  const std::string config =
      WriteConfig(RotatingSink(dir_.string(), "%h-agent.log") +
                  R"(<sink type="stdout_color_sink_mt">)"
                  R"(<property key="log_level" value="3"/><property key="log_pattern" value="%v"/>)"
                  "</sink>");
  SpdLogConfiguration setup(config, info_);

  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  ASSERT_EQ(logger->name(), "tavrin_logger");
  EXPECT_EQ(spdlog::get("tavrin_logger"), logger);
  EXPECT_EQ(logger->level(), spdlog::level::info);
  // The logger lets through info and above, so flushing from debug up means that each accepted
  // line is written out at once. The tests read the files back without flushing for that reason.
  EXPECT_EQ(logger->flush_level(), spdlog::level::debug);
  // The debugger sink comes first without being configured; the sinks of the file follow in
  // document order.
  ASSERT_EQ(logger->sinks().size(), 3u);
  EXPECT_NE(std::dynamic_pointer_cast<DebuggerOutputSinkMt>(logger->sinks()[0]), nullptr);
  EXPECT_EQ(logger->sinks()[0]->level(), spdlog::level::debug);
  EXPECT_NE(std::dynamic_pointer_cast<RotatingFileSink>(logger->sinks()[1]),
            nullptr);
  EXPECT_EQ(logger->sinks()[1]->level(), spdlog::level::trace);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(logger->sinks()[2]),
            nullptr);
  EXPECT_EQ(logger->sinks()[2]->level(), spdlog::level::warn);
  // The set-up talks to the earlier console logger when something is wrong, so an empty capture
  // means that it found nothing to report.
  EXPECT_EQ(captured_.str(), "");

  // Lines reach the file at once, with the sink's pattern and the operation's
  // name; debug is dropped by the logger whatever the sink's level.
  TAVRIN_LOG(spdlog::level::info, "Tavrin::Open", "opened {}", 7);
  TAVRIN_LOG(spdlog::level::debug, "Tavrin::Open", "status {}", 0);
  EXPECT_EQ(ReadFile(dir_ / "WS01-agent.log"), "info Tavrin::Open opened 7\n");
}

TEST_F(SpdLogSetUpTest, DefaultSetUpReadsTheWorkingDirectorysFileWithThisHostsFacts) {
  WriteConfig(RotatingSink("logs", "%u.log"));
  const fs::path previous = fs::current_path();
  // The default constructor looks for Tavrin-Config.xml in the working directory, and the sink's
  // relative "logs" is resolved there as well, so the change has to last until the line is
  // written.
  fs::current_path(dir_);
  {
    SpdLogConfiguration setup;
    TAVRIN_LOG(spdlog::level::info, "Tavrin::Tavrin", "Tavrin Starts");
  }
  // Done before the assertions: a failing ASSERT leaves the test at once, and later tests would
  // then run in a directory that TearDown removes.
  fs::current_path(previous);
  // The default set-up does not use the fake, so the expected file name comes from the real
  // account.
  const std::string user = CreateSystemInformation()->GetAccountName();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(ReadFile(dir_ / "logs" / (user + ".log")), "info Tavrin::Tavrin Tavrin Starts\n");
}

TEST_F(SpdLogSetUpTest, ConsoleSinkWritesToStandardOutputWithItsPatternAndLevel) {
  // The pattern has no %^ and %$, the marks around the part spdlog colours, so the captured line
  // holds no escape codes even when the tests run in a terminal.
  const std::string config = WriteConfig(
      R"(<sink type="stdout_color_sink_mt">)"
      R"(<property key="log_level" value="3"/><property key="log_pattern" value="[%l] %v"/>)"
      "</sink>");
  SpdLogConfiguration setup(config, info_);
  ::testing::internal::CaptureStdout();
  // info is 2 in spdlog's numbering. The logger accepts it, and the sink's own level 3 drops it.
  TAVRIN_LOG(spdlog::level::info, "Tavrin::Open", "below the sink's level");
  TAVRIN_LOG(spdlog::level::warn, "Tavrin::Open", "disk {} full", "/var");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[warning] disk /var full\n");
}

TEST_F(SpdLogSetUpTest, UnreadableFileFallsBackToTheConsoleLogger) {
  fs::create_directory(dir_ / "directory.xml");
  // Four ways to fail: no file, an unclosed element, no content, and a directory in place of a
  // file.
  struct Case {
    const char* file;
    const char* content;  // null: no file is written
  } cases[] = {{"missing.xml", nullptr},
               {"broken.xml", "<config><settings>"},
               {"empty.xml", ""},
               {"directory.xml", nullptr}};
  for (const Case& c : cases) {
    // Each row needs console_ as the default again and a registry without the tavrin_logger that
    // the row before registered.
    ResetSpdLogRegistry(console_);
    captured_.str("");
    const std::string config = (dir_ / c.file).string();
    if (c.content != nullptr) std::ofstream(config) << c.content;
    SpdLogConfiguration setup(config, info_);

    // The new logger is registered under its name but does not become the default, so logging goes
    // on through the console logger that was there before.
    EXPECT_EQ(spdlog::default_logger(), console_);
    EXPECT_NE(spdlog::get("tavrin_logger"), nullptr);
    // The fall-back pattern now applies to every registered logger.
    EXPECT_THAT(captured_.str(),
                ::testing::MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{3}\] \[info\] )"
                                        R"(\[SpdLogConfiguration::SpdLogConfiguration\] )"
                                        R"(Failed to setup file logger\. Using default logger\.)"
                                        "\n"));
    // Taking the lines also empties the list, so each row sees its own message and not those of
    // earlier rows.
    EXPECT_THAT(SystemLogLines(),
                ::testing::ElementsAre("Failed to setup file logger. Using default logger."));
  }
}

TEST_F(SpdLogSetUpTest, ConfigureThrowsTheLoaderMessageForAMissingFile) {
  // An empty sink list is enough to get a set-up object. The constructor turns a load error into
  // the fall-back, while the direct call below lets the exception out.
  SpdLogConfiguration setup(WriteConfig(""), info_);
  try {
    setup.ConfigureSpdLogUsingXML((dir_ / "missing.xml").string(), spdlog::default_logger());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Could not load the Tavrin configuration file. Invalid format or File not "
                 "present.");
  }
}

TEST_F(SpdLogSetUpTest, NoUsableSinkWarnsAndKeepsOnlyTheDebuggerSink) {
  // No row names a usable sink: an unknown type, no type at all, an element spelt Sink, and a type
  // with a capital R. Names of elements and types are compared with case.
  const std::string cases[] = {
      "",
      R"(<sink type="basic_logger_mt"/>)",
      R"(<sink type="msvc_sink_mt"/><sink/><Sink type="stdout_color_sink_mt"/>)",
      R"(<sink type="Rotating_file_sink_mt"/>)",
  };
  for (const std::string& sinks : cases) {
    ResetSpdLogRegistry(console_);
    captured_.str("");
    const std::string config = WriteConfig(sinks);
    SpdLogConfiguration setup(config, info_);

    // Unlike an unreadable file, a readable one without sinks does replace the default logger;
    // what is left is the debugger sink.
    EXPECT_EQ(spdlog::default_logger()->name(), "tavrin_logger") << sinks;
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u) << sinks;
    // The warning appears in captured_, so it went to the earlier default logger. The new one has
    // no sink that would show it on a console.
    EXPECT_EQ(captured_.str(), "warning|SpdLogConfiguration::ConfigureSpdLogUsingXML|"
                               "Logging is disabled in the configuration file (" +
                                   config + ").\n")
        << sinks;
  }
}

TEST_F(SpdLogSetUpTest, MissingLoggerSectionWarnsLikeAnEmptyOne) {
  const fs::path config = dir_ / "Tavrin-Config.xml";
  // The file loads but has no spd_log section, which must count as having no sinks and not as a
  // load error.
  std::ofstream(config) << "<config><settings><log-elements/></settings></config>";
  SpdLogConfiguration setup(config.string(), info_);
  EXPECT_EQ(spdlog::default_logger()->name(), "tavrin_logger");
  EXPECT_THAT(captured_.str(), HasSubstr("Logging is disabled in the configuration file"));
}

TEST_F(SpdLogSetUpTest, SinkThatCannotOpenItsFileIsLeftOutAndTheOthersWork) {
  // A regular file used as a parent directory makes opening the log fail whoever runs the test;
  // permission bits would not stop root.
  std::ofstream(dir_ / "plain-file") << "not a directory";
  const std::string config =
      WriteConfig(RotatingSink((dir_ / "plain-file" / "sub").string(), "a.log") +
                  RotatingSink(dir_.string(), "b.log") +
                  RotatingSink(dir_.string(), "c.log",
                               R"(<property key="max_file_count" value="300000"/>)"));
  SpdLogConfiguration setup(config, info_);

  ASSERT_EQ(spdlog::default_logger()->name(), "tavrin_logger");
  // The debugger sink and the one for b.log. The first sink has no usable directory and the third
  // asks for 300000 older files.
  EXPECT_EQ(spdlog::default_logger()->sinks().size(), 2u);
  const std::string errors = captured_.str();
  EXPECT_THAT(errors, HasSubstr("error|SpdLogConfiguration::ConfigureSpdLogUsingXML|"));
  EXPECT_THAT(errors, HasSubstr("plain-file/sub"));
  EXPECT_THAT(errors, HasSubstr("200000"));  // spdlog's limit on older files
  EXPECT_THAT(errors, Not(HasSubstr("Logging is disabled")));
  // The console may be /dev/null: both failures also reach the system log.
  const std::vector<std::string> system_log = SystemLogLines();
  // An ASSERT, because the checks below index both entries.
  ASSERT_EQ(system_log.size(), 2u) << ::testing::PrintToString(system_log);
  EXPECT_THAT(system_log[0], StartsWith("Log sink left out: "));
  EXPECT_THAT(system_log[0], HasSubstr("plain-file/sub"));
  EXPECT_THAT(system_log[1], AllOf(StartsWith("Log sink left out: "), HasSubstr("200000")));

  TAVRIN_LOG(spdlog::level::err, "Tavrin::Close", "still logging");
  EXPECT_EQ(ReadFile(dir_ / "b.log"), "error Tavrin::Close still logging\n");
}

TEST_F(SpdLogSetUpTest, EachStartRotatesThePreviousRunsFileAway) {
  const std::string config = WriteConfig(RotatingSink(
      (dir_ / "logs").string(), "Tavrin.log", R"(<property key="max_file_count" value="1"/>)"));
  for (const char* run : {"first", "second", "third"}) {
    // Stands for a new process start. The second start moves the first run's Tavrin.log to
    // Tavrin.1.log; the third does the same with the second run's file, and with a count of 1 the
    // oldest is dropped.
    ResetSpdLogRegistry(console_);
    SpdLogConfiguration setup(config, info_);
    TAVRIN_LOG(spdlog::level::info, "Tavrin::Tavrin", "{} run", run);
  }
  // One older file is kept: the first run's file is gone.
  EXPECT_EQ(ReadFile(dir_ / "logs" / "Tavrin.1.log"), "info Tavrin::Tavrin second run\n");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "Tavrin.log"), "info Tavrin::Tavrin third run\n");
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "Tavrin.2.log"));
}

// Returns the first metrics sink of the logger, or null if it has none. Callers compare the
// pointers to tell a sink that was carried over from a new one.
std::shared_ptr<PrometheusFileSink> MetricsSinkOf(const spdlog::logger& logger) {
  for (const spdlog::sink_ptr& sink : logger.sinks()) {
    if (auto metrics = std::dynamic_pointer_cast<PrometheusFileSink>(sink)) return metrics;
  }
  return nullptr;
}

// A reload continues the run: the files are appended to, the metrics go on
// in the same sink, and the running logger writes until the new one is
// installed.
TEST_F(SpdLogSetUpTest, AReloadAppendsToTheFilesAndCarriesTheMetricsOn) {
  const std::string logs = (dir_ / "logs").string();
  auto metrics_sink = [&](const std::string& name) {
    return "<sink type=\"prometheus_file_sink_mt\"><property key=\"log_file_path\" value=\"" +
           logs + "\"/><property key=\"log_file_name\" value=\"" + name + "\"/></sink>";
  };
  // No file name is given, so the default name is used with the extension jsonl. Level 2 is info;
  // the default of 4 would drop the lines looked for below.
  const std::string json_sink = "<sink type=\"json_file_sink_mt\"><property key=\"log_file_path\" "
                                "value=\"" + logs + "\"/><property key=\"log_level\" value=\"2\"/></sink>";
  const std::string config =
      WriteConfig(RotatingSink(logs, "Tavrin.log") + json_sink + metrics_sink("tavrin.prom"));
  SpdLogConfiguration setup(config, info_);
  // Held here so that the old logger stays alive after the new one is installed and can be
  // compared with it.
  const std::shared_ptr<spdlog::logger> running = spdlog::default_logger();
  const std::shared_ptr<PrometheusFileSink> metrics = MetricsSinkOf(*running);
  ASSERT_NE(metrics, nullptr);
  TAVRIN_LOG(spdlog::level::info, "Tavrin::Tavrin", "before");

  // Building and installing are separate steps. The running logger is passed in so that its
  // metrics sink can be taken over, and it stays the default until InstallReloadedLogger.
  const std::shared_ptr<spdlog::logger> reloaded = BuildReloadedLogger(config, info_, running);
  // For this moment two loggers have Tavrin.log open. The file must end up with the three lines in
  // order, so neither may truncate or rotate it.
  TAVRIN_LOG(spdlog::level::info, "Tavrin::Tavrin", "between");
  EXPECT_EQ(spdlog::default_logger(), running);
  InstallReloadedLogger(reloaded);
  TAVRIN_LOG(spdlog::level::info, "Tavrin::Tavrin", "after");

  EXPECT_EQ(spdlog::default_logger(), reloaded);
  EXPECT_EQ(spdlog::get("tavrin_logger"), reloaded);
  EXPECT_EQ(reloaded->level(), spdlog::level::info);
  // The same object, not a copy, so what it has counted so far carries on.
  EXPECT_EQ(MetricsSinkOf(*reloaded), metrics);
  EXPECT_EQ(ReadFile(dir_ / "logs" / "Tavrin.log"),
            "info Tavrin::Tavrin before\ninfo Tavrin::Tavrin between\ninfo Tavrin::Tavrin after\n");
  const std::string json = ReadFile(dir_ / "logs" / "Tavrin.jsonl");
  EXPECT_THAT(json, HasSubstr("\"message\":\"before\""));
  EXPECT_THAT(json, HasSubstr("\"message\":\"after\""));
  // A numbered file would mean that the reload had rotated as a new start does.
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "Tavrin.1.log"));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "Tavrin.1.jsonl"));
  EXPECT_TRUE(StructuredLogFieldsWanted());
  EXPECT_TRUE(LogStateWanted());

  // Another metrics file gets a sink of its own; without structured sinks
  // the fields are no longer put together.
  const std::string other = WriteConfig(metrics_sink("other.prom"));
  // WriteConfig has replaced the same configuration file. The metrics file name now differs, so
  // the old sink cannot be reused and a new one is expected.
  InstallReloadedLogger(BuildReloadedLogger(other, info_, reloaded));
  ASSERT_NE(MetricsSinkOf(*spdlog::default_logger()), nullptr);
  EXPECT_NE(MetricsSinkOf(*spdlog::default_logger()), metrics);
  InstallReloadedLogger(BuildReloadedLogger(WriteConfig(RotatingSink(logs, "Tavrin.log")), info_,
                                            spdlog::default_logger()));
  // Both switches must go back to false when the last JSON or metrics sink is gone; a flag that
  // was just set once would stay true here.
  EXPECT_FALSE(StructuredLogFieldsWanted());
  EXPECT_FALSE(LogStateWanted());
}

TEST_F(SpdLogSetUpTest, AReloadOfAFileThatDoesNotLoadThrowsAndInstallsNothing) {
  const std::string config = WriteConfig(RotatingSink(dir_.string(), "Tavrin.log"));
  SpdLogConfiguration setup(config, info_);
  const std::shared_ptr<spdlog::logger> running = spdlog::default_logger();
  std::ofstream(config, std::ios::trunc) << "<config><settings>";
  // A reload has a working logger to keep, so a bad file is an error for the caller and does not
  // lead to the console fall-back of the first set-up.
  EXPECT_THROW(BuildReloadedLogger(config, info_, running), std::runtime_error);
  EXPECT_EQ(spdlog::default_logger(), running);
}

TEST_F(SpdLogSetUpTest, SizeLimitRotatesDuringARun) {
  const std::string config = WriteConfig(RotatingSink(
      dir_.string(), "small.log",
      R"(<property key="max_file_size" value="0"/><property key="max_file_count" value="2"/>)"));
  SpdLogConfiguration setup(config, info_);
  // With "info T::T " in front and the line end, one entry is 1011 bytes. Five make 5055 and a
  // sixth would pass 5120, the minimum that the configured 0 is raised to. Twelve entries
  // therefore fall into files of 5, 5 and 2.
  const std::string line(1000, 'x');
  for (int i = 0; i < 12; ++i) TAVRIN_LOG(spdlog::level::info, "T::T", "{}", line);
  // 12 lines of ~1 KB against a 5120-byte limit: three files, none above it.
  for (const char* name : {"small.log", "small.1.log", "small.2.log"}) {
    ASSERT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_LE(fs::file_size(dir_ / name), 5120u) << name;
  }
  // Two older files are allowed and two are enough here, so there must be no third.
  EXPECT_FALSE(fs::exists(dir_ / "small.3.log"));
}

// ---------------------------------------------------------------------------
// The debugger output

TEST(DebuggerOutputSinkTest, WritesOnlyWhileADebuggerIsAttached) {
  // tmpfile has no name to clean up, and fclose as the deleter removes it. It is declared before
  // the sink, which gets the bare pointer, so the file is closed after the sink is gone.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  ASSERT_NE(out, nullptr);
  // The lambda captures this by reference, and the recheck interval of 0 seconds makes the sink
  // ask again for each line, so a change takes effect at once.
  bool attached = false;
  auto sink = std::make_shared<DebuggerOutputSinkMt>([&] { return attached; },
                                                     std::chrono::seconds(0), out.get());
  sink->set_pattern("%v");
  spdlog::logger logger("debugger", sink);
  logger.info("hidden");
  attached = true;
  logger.info("shown");
  attached = false;
  logger.info("hidden again");
  logger.flush();

  // C requires a flush or a positioning call between writing to a stream and reading from it; the
  // rewind does that and goes back to the start.
  std::rewind(out.get());
  char text[64] = {};
  // One byte less than the buffer, and n gives the string its length. Text from either hidden line
  // would make the comparison fail.
  const std::size_t n = std::fread(text, 1, sizeof text - 1, out.get());
  EXPECT_EQ(std::string(text, n), "shown\n");
}

TEST(DebuggerOutputSinkTest, AsksAgainOnlyAfterTheRecheckInterval) {
  int probes = 0;
  auto sink = std::make_shared<DebuggerOutputSinkMt>(
      [&] {
        ++probes;
        return false;
      },
      std::chrono::hours(1));
  spdlog::logger logger("debugger", sink);
  // The first line asks and gets false; the other 99 come within the hour and use the remembered
  // answer, so the probe is not run for each line.
  for (int i = 0; i < 100; ++i) logger.info("line {}", i);
  EXPECT_EQ(probes, 1);
}

TEST(DebuggerOutputSinkTest, ReadsTracerPidFromStatusText) {
  // A tracer is there if the number after TracerPid: is not 0. "10" must count although it
  // contains a zero, blanks or a tab may stand before the number, and an absent number or line
  // means no tracer.
  struct Case {
    const char* status;
    bool traced;
  } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tx\nTracerPid:\t4711\n", true},
      {"TracerPid: 10", true},
      {"TracerPid:\t", false},
      {"Name:\tx\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::istringstream status(c.status);
    EXPECT_EQ(StatusShowsTracer(status), c.traced) << c.status;
  }
}

}  // namespace
