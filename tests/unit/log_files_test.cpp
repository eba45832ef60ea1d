// The log files under the faults of a running machine: logrotate and people
// renaming, removing or emptying them, a full disk, a read-only directory;
// and the rotation rules that must stay spdlog's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utils/spdlog_config/json_lines_sink.h"
#include "utils/spdlog_config/rotating_log_file.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-logfiles-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Report {
  LogFileReportLevel level;
  std::string text;
};

// What a sink reported, instead of the console and the system log.
struct Reports {
  std::vector<Report> list;
  LogFileReporter reporter() {
    return [this](LogFileReportLevel level, const std::string& text) {
      list.push_back({level, text});
    };
  }
  int Count(LogFileReportLevel level) const {
    int n = 0;
    for (const Report& report : list) n += report.level == level ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::string text;
    for (const Report& report : list) text += report.text + "\n";
    return text;
  }
};

RotatingLogFile::NoteFormatter NoteLine() {
  return [](const std::string& text, spdlog::memory_buf_t& out) {
    const std::string line = "NOTE " + text + "\n";
    out.append(line.data(), line.data() + line.size());
  };
}

// --- File names and rotation: spdlog's rules, kept exactly

TEST(RotatedLogFileNameTest, NamesOlderFilesAsSpdlogDoes) {
  for (const char* name : {"logs/tavrin.log", "logs/tavrin", "logs/.hidden", "logs/a.b/tavrin",
                           "tavrin.", "logs/x.tar.gz", ".log", "a.b"}) {
    for (std::size_t index : {0u, 1u, 12u}) {
      EXPECT_EQ(RotatedLogFileName(name, index),
                spdlog::sinks::rotating_file_sink_st::calc_filename(name, index))
          << name << " " << index;
    }
  }
}

// The same lines through spdlog's sink and ours leave the same files with the
// same contents: rotation on open (of a non-empty file only), at the size
// limit, and the oldest file dropped.
TEST(RotatingFileSinkTest, LeavesTheFilesThatSpdlogsSinkLeaves) {
  TempDir theirs_dir;
  TempDir ours_dir;
  const auto run = [](const fs::path& dir, bool ours) {
    std::ofstream(dir / "tavrin.log") << "from the run before\n";
    for (int start = 0; start < 2; ++start) {  // two runs: the second rotates on open
      std::shared_ptr<spdlog::sinks::sink> sink;
      if (ours) {
        sink = std::make_shared<RotatingFileSink>((dir / "tavrin.log").string(), 5120, 3, true);
      } else {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
            (dir / "tavrin.log").string(), 5120, 3, true);
      }
      spdlog::logger logger("files", sink);
      logger.set_pattern("%v");
      logger.flush_on(spdlog::level::info);
      for (int i = 0; i < 60 + start * 17; ++i) {
        logger.info("{} {}", i, std::string(static_cast<std::size_t>(100 + i % 70), 'x'));
      }
    }
  };
  run(theirs_dir.path(), false);
  run(ours_dir.path(), true);
  std::map<std::string, std::string> theirs;
  std::map<std::string, std::string> ours;
  for (const auto& entry : fs::directory_iterator(theirs_dir.path())) {
    theirs[entry.path().filename().string()] = ReadText(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(ours_dir.path())) {
    ours[entry.path().filename().string()] = ReadText(entry.path());
  }
  EXPECT_EQ(theirs.size(), 4u);  // the file and three older ones
  EXPECT_EQ(ours, theirs);
}

// --- The path changes under the writer

struct PathChangeCase {
  const char* name;
  // What an administrator (or logrotate) does to the file at `path`.
  std::function<void(const fs::path& path)> change;
  bool lines_lost;  // the old file is gone: its last lines are reported
  // The file at the path once the writer has looked again.
  std::vector<std::string> new_file;
};

class PathChangeTest : public ::testing::TestWithParam<PathChangeCase> {};

TEST_P(PathChangeTest, TheFileAtThePathIsWrittenAgainWithinASecond) {
  TempDir dir;
  const fs::path path = dir.path() / "logs" / "tavrin.log";
  Reports reports;
  RotatingLogFile file(path.string(), 1 << 20, 3, true, NoteLine(), reports.reporter());
  const Clock::time_point start = Clock::now();
  file.Write("before 1\n", start);
  GetParam().change(path);
  // Within the same second the writer has not looked yet.
  file.Write("before 2\n", start + milliseconds(500));
  file.Write("after 1\n", start + milliseconds(1000));
  file.Write("after 2\n", start + milliseconds(1100));

  std::vector<std::string> lines = ReadLines(path);
  if (GetParam().lines_lost) {
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("NOTE Log file " + path.string() + " was removed while in use"));
    EXPECT_THAT(lines[0], HasSubstr("up to 2 lines"));
    lines.erase(lines.begin());
    ASSERT_EQ(reports.list.size(), 1u) << reports.All();
    EXPECT_EQ(reports.list[0].level, LogFileReportLevel::kWarning);
  } else {
    EXPECT_TRUE(reports.list.empty()) << reports.All();
  }
  EXPECT_EQ(lines, GetParam().new_file);
}

void Rename(const fs::path& path) { fs::rename(path, path.string() + ".1"); }
void Create(const fs::path& path) { std::ofstream{path}; }

INSTANTIATE_TEST_SUITE_P(
    Changes, PathChangeTest,
    ::testing::Values(
        // logrotate's default: rename, then an empty file in its place. The
        // lines before the writer looked stay in the renamed file.
        PathChangeCase{"LogrotateCreate",
                       [](const fs::path& p) {
                         Rename(p);
                         Create(p);
                       },
                       false,
                       {"after 1", "after 2"}},
        // With "compress" the renamed file is read and removed at once.
        PathChangeCase{"LogrotateCreateCompress",
                       [](const fs::path& p) {
                         Rename(p);
                         Create(p);
                         fs::copy_file(p.string() + ".1", p.string() + ".1.gz");
                         fs::remove(p.string() + ".1");
                       },
                       true,
                       {"after 1", "after 2"}},
        // copytruncate: the same file, emptied; no hole where it was.
        PathChangeCase{"LogrotateCopyTruncate",
                       [](const fs::path& p) {
                         fs::copy_file(p, p.string() + ".1");
                         fs::resize_file(p, 0);
                       },
                       false,
                       {"before 2", "after 1", "after 2"}},
        PathChangeCase{"FileRemoved", [](const fs::path& p) { fs::remove(p); }, true,
                       {"after 1", "after 2"}},
        PathChangeCase{"DirectoryRemoved",
                       [](const fs::path& p) { fs::remove_all(p.parent_path()); }, true,
                       {"after 1", "after 2"}}),
    [](const ::testing::TestParamInfo<PathChangeCase>& info) { return info.param.name; });

TEST(PathChangeTest, AFileRenamedAwayIsLeftWithItsLines) {
  TempDir dir;
  const fs::path path = dir.path() / "tavrin.log";
  RotatingLogFile file(path.string(), 1 << 20, 3, true, NoteLine(), Reports().reporter());
  const Clock::time_point start = Clock::now();
  file.Write("before 1\n", start);
  Rename(path);  // and nothing made in its place yet
  file.Write("before 2\n", start + milliseconds(500));
  file.Write("after 1\n", start + milliseconds(1000));
  EXPECT_EQ(ReadLines(path.string() + ".1"), (std::vector<std::string>{"before 1", "before 2"}));
  EXPECT_EQ(ReadLines(path), (std::vector<std::string>{"after 1"}));
}

TEST(PathChangeTest, ADirectoryThatCannotBeMadeAgainCountsTheLinesUntilItCan) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path path = logs / "tavrin.log";
  Reports reports;
  RotatingLogFile file(path.string(), 1 << 20, 3, true, NoteLine(), reports.reporter());
  const Clock::time_point start = Clock::now();
  file.Write("before\n", start);
  fs::remove_all(logs);
  std::ofstream(logs) << "a file where the directory was\n";
  file.Write("lost 1\n", start + milliseconds(1000));
  file.Write("lost 2\n", start + milliseconds(1500));
  ASSERT_EQ(reports.list.size(), 2u) << reports.All();
  EXPECT_THAT(reports.list[0].text, HasSubstr("was removed while in use and cannot be made again"));
  EXPECT_THAT(reports.list[0].text, HasSubstr("up to 1 line written just before"));
  EXPECT_THAT(reports.list[1].text, HasSubstr("Log write failed: " + path.string()));

  fs::remove(logs);
  file.Write("after\n", start + milliseconds(2000));
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("NOTE Log file " + path.string() + " is written again: 2 lines"));
  EXPECT_EQ(lines[1], "after");
  ASSERT_EQ(reports.list.size(), 3u) << reports.All();
  EXPECT_EQ(reports.list[2].level, LogFileReportLevel::kNotice);
}

// --- Faults that need a file system of their own

// These run only where log_files_private_mounts (see log_files.cmake) gave
// the test a mount namespace of its own, in which it may mount.
bool PrivateMounts() { return std::getenv("TAVRIN_PRIVATE_MOUNTS") != nullptr; }

class SmallDisk {
 public:
  // A tmpfs of `bytes` on `dir`.
  SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    const std::string options = "size=" + std::to_string(bytes);
    ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!ok_) ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
  }
  ~SmallDisk() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

struct FullDiskCase {
  const char* name;
  std::function<std::shared_ptr<spdlog::sinks::sink>(const fs::path& file, LogFileReporter)> make;
  const char* file_name;
  // Whether a line of the file is whole: the one the test wrote, or the
  // sink's own note.
  std::function<bool(const std::string& line, const std::string& text)> is_line;
};

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskTest, ALineIsWrittenWholeOrNotAtAllAndTheGapIsCounted) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs a mount namespace (ctest -R log_files_private)";
  TempDir dir;
  SmallDisk disk(dir.path(), 64 * 1024);
  ASSERT_TRUE(disk.ok());
  // Leaves a little room: the pages that tmpfs counts fill at odd offsets.
  const fs::path filler = dir.path() / "filler";
  std::ofstream(filler) << std::string(56 * 1024, 'f');
  const fs::path path = dir.path() / GetParam().file_name;
  Reports reports;
  {
    spdlog::logger logger("full", GetParam().make(path, reports.reporter()));
    logger.set_pattern("%v");
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) {
      if (i == 150) fs::remove(filler);
      texts.push_back("line " + std::to_string(i) + " " + std::string(97, 'x'));
      logger.info(texts.back());
    }

    std::vector<std::string> lines = ReadLines(path);
    ASSERT_FALSE(lines.empty());
    // Every line whole, in order, with one gap and the note after it.
    std::size_t next = 0;
    int notes = 0;
    int missing = 0;
    for (const std::string& line : lines) {
      if (line.find("is written again") != std::string::npos) {
        ++notes;
        EXPECT_THAT(line, HasSubstr(" could not be written (No space left on device)"));
        continue;
      }
      std::size_t at = next;
      while (at < texts.size() && !GetParam().is_line(line, texts[at])) ++at;
      ASSERT_LT(at, texts.size()) << "not a whole line of the test: " << line;
      missing += static_cast<int>(at - next);
      next = at + 1;
    }
    EXPECT_EQ(next, texts.size());
    EXPECT_GT(missing, 0);
    EXPECT_EQ(notes, 1);
    // The first failure and the recovery with its count; a summary comes
    // only after a minute of failures.
    ASSERT_EQ(reports.list.size(), 2u) << reports.All();
    EXPECT_EQ(reports.list[0].level, LogFileReportLevel::kError);
    EXPECT_THAT(reports.list[0].text, HasSubstr("No space left on device"));
    EXPECT_EQ(reports.list[1].level, LogFileReportLevel::kNotice);
    EXPECT_THAT(reports.list[1].text,
                HasSubstr("is written again: " + std::to_string(missing) + " lines from "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, FullDiskTest,
    ::testing::Values(
        FullDiskCase{"Text",
                     [](const fs::path& file, LogFileReporter reporter) {
                       return std::make_shared<RotatingFileSink>(file.string(), 1 << 20, 2, true,
                                                                 std::move(reporter));
                     },
                     "tavrin.log",
                     [](const std::string& line, const std::string& text) { return line == text; }},
        FullDiskCase{"JsonLines",
                     [](const fs::path& file, LogFileReporter reporter) {
                       return std::make_shared<JsonLinesFileSink>(file.string(), 1 << 20, 2, true,
                                                                  std::move(reporter));
                     },
                     "tavrin.jsonl",
                     [](const std::string& line, const std::string& text) {
                       // One object: a broken one glued to it would add a second start.
                       return line.rfind("{\"time\":\"", 0) == 0 &&
                              line.find("{\"time\"", 1) == std::string::npos &&
                              line.find(",\"message\":\"" + text + "\"}") != std::string::npos &&
                              line.back() == '}';
                     }}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

TEST(FullDiskTest, AnOutageThatLastsIsSummarisedOnceAMinuteWithItsCount) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs a mount namespace (ctest -R log_files_private)";
  TempDir dir;
  SmallDisk disk(dir.path(), 16 * 1024);
  ASSERT_TRUE(disk.ok());
  std::ofstream(dir.path() / "filler") << std::string(16 * 1024, 'f');
  Reports reports;
  {
    RotatingLogFile file((dir.path() / "tavrin.log").string(), 1 << 20, 1, true, NoteLine(),
                         reports.reporter());
    const Clock::time_point start = Clock::now();
    for (int second = 0; second < 150; ++second) {
      for (int i = 0; i < 10; ++i) file.Write("a line\n", start + std::chrono::seconds(second));
    }
    ASSERT_EQ(reports.list.size(), 3u) << reports.All();
    EXPECT_THAT(reports.list[1].text, HasSubstr("still failing"));
    EXPECT_THAT(reports.list[1].text, HasSubstr("; 601 lines since"));
    EXPECT_THAT(reports.list[2].text, HasSubstr("; 1201 lines since"));
  }
  // Closed while still failing: the last count is not lost.
  ASSERT_EQ(reports.list.size(), 4u) << reports.All();
  EXPECT_THAT(reports.list[3].text, HasSubstr("1500 lines since"));
}

// A read-only bind mount of the log directory: the open file can still be
// written (it was opened through the writable mount), but nothing in the
// directory can be renamed or made.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(const fs::path& dir) : dir_(dir) {
    ok_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!ok_) ADD_FAILURE() << "read-only bind mount of " << dir << ": " << std::strerror(errno);
  }
  ~ReadOnlyDirectory() { Writable(); }
  void Writable() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

TEST(ReadOnlyDirectoryTest, AFailedRotationKeepsTheFileAndItsLinesAndReportsOnce) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs a mount namespace (ctest -R log_files_private)";
  TempDir dir;
  const fs::path path = dir.path() / "tavrin.log";
  Reports reports;
  RotatingLogFile file(path.string(), 5120, 2, true, NoteLine(), reports.reporter());
  const std::string line = std::string(99, 'r') + "\n";
  const Clock::time_point start = Clock::now();
  ReadOnlyDirectory read_only(dir.path());
  ASSERT_TRUE(read_only.ok());
  for (int i = 0; i < 200; ++i) file.Write(line, start + milliseconds(10 * i));
  EXPECT_EQ(fs::file_size(path), 200 * line.size());
  EXPECT_FALSE(fs::exists(dir.path() / "tavrin.1.log"));
  ASSERT_EQ(reports.list.size(), 1u) << reports.All();
  EXPECT_EQ(reports.list[0].level, LogFileReportLevel::kWarning);
  EXPECT_THAT(reports.list[0].text, HasSubstr("could not be rotated"));
  EXPECT_THAT(reports.list[0].text, HasSubstr("Read-only file system"));

  // Writable again: the next rotation goes through and says so.
  read_only.Writable();
  file.Write(line, start + std::chrono::seconds(10));
  EXPECT_EQ(fs::file_size(dir.path() / "tavrin.1.log"), 200 * line.size());
  EXPECT_EQ(ReadLines(path).size(), 1u);
  ASSERT_EQ(reports.list.size(), 2u) << reports.All();
  EXPECT_EQ(reports.list[1].level, LogFileReportLevel::kNotice);
}

}  // namespace
