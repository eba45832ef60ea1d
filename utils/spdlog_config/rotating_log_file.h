#ifndef TAVRIN_UTILS_SPDLOG_CONFIG_ROTATING_LOG_FILE_H_
#define TAVRIN_UTILS_SPDLOG_CONFIG_ROTATING_LOG_FILE_H_

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class AppendFile;

// How grave a report of a log file sink is: a failure, a warning (the file
// was replaced or could not be rotated), or a notice that writing is back.
enum class LogFileReportLevel { kError, kWarning, kNotice };
using LogFileReporter = std::function<void(LogFileReportLevel, const std::string&)>;

// Formats a note of the file itself (a gap, a recovery) with `formatter`: a
// warning of no event of its own, whatever line is being written.
void FormatFileNote(spdlog::formatter& formatter, const std::string& text,
                    spdlog::memory_buf_t& out);

// The reporter of the agent: standard error (the console, when shown) and
// the system log, where an unattended machine's administrator looks.
void ReportToConsoleAndSystemLog(LogFileReportLevel level, const std::string& text);

// The name of the `index`th older file of `file_name`, as spdlog's rotating
// file sink names it: "logs/tavrin.log" → "logs/tavrin.3.log"; a name
// without an extension (or a hidden file's) gets the number at its end.
std::string RotatedLogFileName(const std::string& file_name, std::size_t index);

// One log file with the rotation rules of spdlog's rotating file sink (at
// most `max_size` bytes a file, `max_files` older files named by
// RotatedLogFileName, a non-empty file rotated on open when asked), made to
// hold under the faults of a running machine:
// - each line is written whole or not at all (a full disk never leaves half
//   a line for the next one to continue);
// - at most once a second it checks that its path still names the file it
//   writes, and opens the path again when it does not (renamed by logrotate,
//   removed, its directory removed: the directory is made again);
// - a rotation that fails (a read-only directory) keeps the current file
//   and goes on writing to it, retried at most once a second;
// - lines that cannot be written are counted: the first failure is reported
//   at once, then at most one summary a minute while it lasts, and the
//   recovery with the number of lines lost, also as a line in the file;
// - every failed line is published as a kLogWriteFailure record (metrics).
//
// Thread contract: not thread-safe; the owning sink locks around each call.
class RotatingLogFile {
 public:
  // Formats `text` as a line of the owning sink (a warning of this file's
  // own, written into the file when writing resumes).
  using NoteFormatter = std::function<void(const std::string& text, spdlog::memory_buf_t& out)>;

  // Opens the file (and its directory) and rotates it when asked; throws
  // spdlog::spdlog_ex when it cannot be opened, or when max_size is 0 or
  // max_files above 200,000 (as spdlog's sink does).
  RotatingLogFile(std::string file_name, std::size_t max_size, std::size_t max_files,
                  bool rotate_on_open, NoteFormatter note_formatter,
                  LogFileReporter reporter = ReportToConsoleAndSystemLog);
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  // Reports lines still unwritten when the file is closed.
  ~RotatingLogFile();

  // Writes one finished line. `now` paces the checks of the path and the
  // reports (the sinks pass steady_clock::now()).
  void Write(std::string_view line, std::chrono::steady_clock::time_point now);

  const std::string& file_name() const { return file_name_; }

  // The checks of the path and the reports are paced at these intervals.
  static constexpr std::chrono::seconds kCheckInterval{1};
  static constexpr std::chrono::seconds kSummaryInterval{60};

 private:
  using Clock = std::chrono::steady_clock;

  bool Open(bool truncate, std::string& error);
  void CheckPath(Clock::time_point now);
  void Rotate(Clock::time_point now);
  void Failed(const std::string& error, Clock::time_point now);
  void Resume();
  // Writes `text` as a line of the sink's own; false when it cannot.
  bool WriteNote(const std::string& text);

  std::string file_name_;
  std::size_t max_size_;
  std::size_t max_files_;
  NoteFormatter note_formatter_;
  LogFileReporter reporter_;

  std::unique_ptr<AppendFile> file_;
  uint64_t size_ = 0;               // what this writer believes the file's size is
  Clock::time_point next_check_{};  // of the path, and of a rotation that failed
  uint64_t lines_since_check_ = 0;  // written to the file since the path was last found right
  std::string open_error_;          // why the path could not be opened, last time

  bool rotation_failing_ = false;
  Clock::time_point next_rotation_{};

  uint64_t unwritten_ = 0;  // lines lost in the current outage
  std::string outage_error_;
  std::string outage_since_;  // local time of the first line lost
  Clock::time_point next_summary_{};
};

// The rotating file sink of the configuration (rotating_file_sink_mt): text
// lines shaped by the sink's pattern, into a RotatingLogFile.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(const std::string& file_name, std::size_t max_size, std::size_t max_files,
                   bool rotate_on_open, LogFileReporter reporter = ReportToConsoleAndSystemLog);

  std::string filename();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every line is written with its own write(2): nothing waits in a buffer.
  void flush_() override {}

 private:
  RotatingLogFile file_;
};

#endif  // TAVRIN_UTILS_SPDLOG_CONFIG_ROTATING_LOG_FILE_H_
