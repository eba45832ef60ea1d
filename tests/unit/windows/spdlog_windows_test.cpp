/*
 * Checks the logging set-up where Windows differs from other systems: backslash paths, the
 * debugger output sink, CRLF line ends, and rotation of a file that cannot be renamed while open.
 * The two tests that write files work in a temporary directory with a random suffix. They read the
 * files back only once the writer is gone, then delete the directory.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spdlog/sinks/msvc_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/system_information.h"
#include "utils/spdlog_config/json_lines_sink.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace {

namespace fs = std::filesystem;

// The XML gives no log_file_path, so the directory in the expected name comes from the default.
TEST(SpdLogWindowsTest, DefaultLogPathUsesBackslashes) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<sink type=\"rotating_file_sink_mt\"><property key=\"log_file_name\" value=\"a.log\"/></sink>"));
  std::unique_ptr<SystemInformation> info = CreateSystemInformation();
  EXPECT_EQ(ReadSinkSettings(document.child("sink"), *info).full_file_name, "..\\logs\\a.log");
}

TEST(SpdLogWindowsTest, DebuggerOutputSinkComesFirstAndFileLinesEndWithCrLf) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavrin_spdlog_" + std::to_string(std::random_device()()));
  ASSERT_TRUE(fs::create_directories(dir));
  const fs::path config = dir / "Tavrin-Config.xml";
  {
    std::ofstream out(config);
    out << "<config><settings><spd_log><sinks><sink type=\"rotating_file_sink_mt\">"
           "<property key=\"log_file_name\" value=\"t.log\"/>"
           "<property key=\"log_file_path\" value=\""
        << dir.string()
        << "\"/><property key=\"log_pattern\" value=\"%v\"/>"
           "<property key=\"log_level\" value=\"2\"/></sink></sinks></spd_log></settings></config>";
  }
  // The registry is shared by the whole process; emptying it keeps a logger registered earlier
  // from being the one found below.
  ResetSpdLogRegistry();
  { SpdLogConfiguration set_up(config.string(), nullptr); }
  std::shared_ptr<spdlog::logger> logger = spdlog::get(SpdLogConfiguration::kLoggerName);
  ASSERT_TRUE(logger);
  ASSERT_EQ(logger->sinks().size(), 2u);
  auto debugger = std::dynamic_pointer_cast<spdlog::sinks::msvc_sink_mt>(logger->sinks()[0]);
  ASSERT_TRUE(debugger);
  EXPECT_EQ(debugger->level(), spdlog::level::debug);

  spdlog::default_logger_raw()->info("line one");
  ResetSpdLogRegistry();  // closes the file
  // Binary mode, since a text-mode read on Windows would turn the CRLF under test into a plain
  // newline.
  std::ifstream in(dir / "t.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "line one\r\n");
  // Windows does not delete a file opened this way, so the stream is closed before the directory
  // is removed.
  in.close();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// An open file cannot be renamed here: the JSON-lines file is closed for its
// rotation, so that it rotates as on other systems, without a report, and
// every line is in one of the files.
TEST(SpdLogWindowsTest, JsonLinesFileRotatesAtItsSizeLimit) {
  const fs::path dir =
      fs::temp_directory_path() / ("tavrin_jsonl_" + std::to_string(std::random_device()()));
  ASSERT_TRUE(fs::create_directories(dir));
  std::vector<std::string> reports;
  {
    JsonLinesFileSink sink((dir / "t.jsonl").string(), 400, 20, false,
                           [&reports](LogFileReportLevel, const std::string& text) {
                             reports.push_back(text);
                           });
    // The sink lives on the stack, so the shared_ptr gets a deleter that does nothing.
    spdlog::logger logger("jsonl", std::shared_ptr<spdlog::sinks::sink>(&sink, [](auto*) {}));
    for (int i = 0; i < 30; ++i) logger.info("line {}", i);
  }
  EXPECT_TRUE(reports.empty()) << reports.front();
  EXPECT_TRUE(fs::exists(dir / "t.1.jsonl"));
  EXPECT_LE(fs::file_size(dir / "t.jsonl"), 400u);
  int lines = 0;
  // Counts over t.jsonl and its older files together: a line lost in a rotation gives fewer than
  // 30, one written twice gives more.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) ++lines;
  }
  EXPECT_EQ(lines, 30);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
