#include "utils/spdlog_config/rotating_log_file.h"

#include <spdlog/common.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "host/append_file.h"
#include "host/system_log.h"
#include "utils/log_fields.h"
#include "utils/source_log.h"

namespace {

namespace fs = std::filesystem;

std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Lines(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

}  // namespace

void ReportToConsoleAndSystemLog(LogFileReportLevel level, const std::string& text) {
  std::fprintf(stderr, "[*** LOG %s ***] %s\n", level == LogFileReportLevel::kNotice ? "NOTICE" : "ERROR",
               text.c_str());
  switch (level) {
    case LogFileReportLevel::kError: WriteSystemLogError(text); break;
    case LogFileReportLevel::kWarning: WriteSystemLogWarning(text); break;
    case LogFileReportLevel::kNotice: WriteSystemLogNotice(text); break;
  }
}

std::string RotatedLogFileName(const std::string& file_name, std::size_t index) {
  if (index == 0) return file_name;
  std::string base = file_name;
  std::string extension;
  const std::size_t dot = file_name.rfind('.');
  // No extension: no dot, a dot first or last, or the dot that starts a
  // hidden file's name or belongs to a directory ("/etc/rc.d/log").
#ifdef _WIN32
  const std::size_t folder = file_name.find_last_of("\\/");
#else
  const std::size_t folder = file_name.find_last_of('/');
#endif
  if (dot != std::string::npos && dot != 0 && dot != file_name.size() - 1 &&
      (folder == std::string::npos || folder < dot - 1)) {
    base = file_name.substr(0, dot);
    extension = file_name.substr(dot);
  }
  return base + "." + std::to_string(index) + extension;
}

RotatingLogFile::RotatingLogFile(std::string file_name, std::size_t max_size,
                                 std::size_t max_files, bool rotate_on_open,
                                 NoteFormatter note_formatter, LogFileReporter reporter)
    : file_name_(std::move(file_name)),
      max_size_(max_size),
      max_files_(max_files),
      note_formatter_(std::move(note_formatter)),
      reporter_(std::move(reporter)) {
  if (max_size == 0) {
    throw spdlog::spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
  }
  if (max_files > 200000) {
    throw spdlog::spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
  }
  std::string error;
  if (!Open(false, error)) {
    throw spdlog::spdlog_ex("Failed opening file " + file_name_ + " for writing: " + error);
  }
  size_ = file_->Size();
  if (rotate_on_open && size_ > 0) Rotate(Clock::now());
}

RotatingLogFile::~RotatingLogFile() {
  if (unwritten_ == 0) return;
  reporter_(LogFileReportLevel::kError,
            "Log file " + file_name_ + " closed while writing still failed (" + outage_error_ +
                "): " + Lines(unwritten_) + " since " + outage_since_ + " could not be written.");
}

bool RotatingLogFile::Open(bool truncate, std::string& error) {
  // The directory may have been removed while the program ran.
  std::error_code ignored;
  const fs::path directory = fs::path(file_name_).parent_path();
  if (!directory.empty()) fs::create_directories(directory, ignored);
  std::unique_ptr<AppendFile> file = OpenAppendFile(file_name_, truncate, error);
  if (!file) {
    open_error_ = "cannot open it: " + error;
    return false;
  }
  file_ = std::move(file);
  size_ = truncate ? 0 : file_->Size();
  lines_since_check_ = 0;
  return true;
}

void RotatingLogFile::CheckPath(Clock::time_point now) {
  next_check_ = now + kCheckInterval;
  uint64_t size = 0;
  const AppendFile::PathState state =
      file_ ? file_->Check(file_name_, size) : AppendFile::PathState::kNoFile;
  if (state == AppendFile::PathState::kThisFile) {
    // Someone else may have changed it (copytruncate empties it).
    size_ = size;
    lines_since_check_ = 0;
    return;
  }
  // Renamed away (logrotate's "create"), removed, or its directory removed.
  const bool lost_with_old = file_ && !file_->HasName();
  const std::string lost =
      lost_with_old && lines_since_check_ > 0
          ? "; up to " + Lines(lines_since_check_) + " written just before went with the removed file"
          : "";
  std::string error;
  if (!Open(false, error)) {
    // A renamed file still holds what is written to it: keep it until the
    // path can be opened. A removed one takes every line with it: from here
    // on lines count as not written.
    if (lost_with_old) {
      file_.reset();
      reporter_(LogFileReportLevel::kError, "Log file " + file_name_ +
                                                " was removed while in use and cannot be made "
                                                "again (" + error + ")" + lost + ".");
    }
    return;
  }
  if (lost_with_old) {
    const std::string text =
        "Log file " + file_name_ + " was removed while in use and is written again from here" +
        lost + ".";
    reporter_(LogFileReportLevel::kWarning, text);
    WriteNote(text);
  }
}

void RotatingLogFile::Rotate(Clock::time_point now) {
  if (rotation_failing_ && now < next_rotation_) return;
  // Closed only where an open file keeps its name: there a failed rename
  // reopens the same path, and what was written stays in it.
  if (file_ && !file_->RenamableWhileOpen()) file_.reset();
  for (std::size_t i = max_files_; i > 0; --i) {
    const std::string source = RotatedLogFileName(file_name_, i - 1);
    std::error_code error;
    if (!fs::exists(source, error)) continue;
    const std::string target = RotatedLogFileName(file_name_, i);
    // rename replaces the target; the open file keeps its data whatever
    // happens to the names, so a failure loses nothing.
    fs::rename(source, target, error);
    if (error) {
      next_rotation_ = now + kCheckInterval;
      std::string reopen_error;
      if (!file_) Open(false, reopen_error);
      if (!rotation_failing_) {
        rotation_failing_ = true;
        reporter_(LogFileReportLevel::kWarning,
                  "Log file " + file_name_ + " could not be rotated (renaming " + source + " to " +
                      target + ": " + error.message() +
                      "); writing goes on to it beyond its size limit.");
      }
      return;
    }
  }
  std::string error;
  if (!Open(true, error)) {
    // Where the full file stayed open under the first older name, writing
    // goes on to it until the path can be opened again; where it was closed,
    // lines count as not written until then.
    next_rotation_ = now + kCheckInterval;
    if (!rotation_failing_) {
      rotation_failing_ = true;
      reporter_(LogFileReportLevel::kWarning,
                "Log file " + file_name_ + " could not be created after rotation (" + error +
                    (file_ ? "); writing goes on to " + RotatedLogFileName(file_name_, 1) + "."
                           : ")."));
    }
    return;
  }
  if (rotation_failing_) {
    rotation_failing_ = false;
    reporter_(LogFileReportLevel::kNotice, "Log file " + file_name_ + " is rotated again.");
  }
}

void RotatingLogFile::Write(std::string_view line, Clock::time_point now) {
  if (now >= next_check_) CheckPath(now);
  if (!file_) {
    Failed(open_error_, now);
    return;
  }
  // As spdlog's sink: rotate when the line would pass the limit, unless the
  // file is empty (a full disk must not rotate every file away).
  // A rotation that failed is retried at most once a second, so that a
  // read-only directory costs no system calls per line.
  if (size_ + line.size() > max_size_ && !(rotation_failing_ && now < next_rotation_) &&
      file_->Size() > 0) {
    Rotate(now);
    if (!file_) {
      Failed(open_error_, now);
      return;
    }
  }
  // After an outage the count of lines lost goes first, where they are missing.
  if (unwritten_ > 0) Resume();
  std::string error;
  if (!file_->Append(line.data(), line.size(), error)) {
    Failed(error, now);
    return;
  }
  size_ += line.size();
  ++lines_since_check_;
}

void RotatingLogFile::Failed(const std::string& error, Clock::time_point now) {
  // Counted for the metrics on every line, before the reports are thinned.
  PublishLogFields(LogFields(LogEvent::kLogWriteFailure));
  ++unwritten_;
  if (unwritten_ == 1) {
    outage_error_ = error;
    outage_since_ = LocalTimeNow();
    next_summary_ = now + kSummaryInterval;
    reporter_(LogFileReportLevel::kError,
              "Log write failed: " + file_name_ + ": " + error +
                  ". Lines that cannot be written are counted until writing works again.");
  } else if (now >= next_summary_) {
    next_summary_ = now + kSummaryInterval;
    reporter_(LogFileReportLevel::kError, "Log write still failing: " + file_name_ + ": " + error +
                                              "; " + Lines(unwritten_) + " since " +
                                              outage_since_ + " could not be written.");
  }
}

void RotatingLogFile::Resume() {
  const std::string text = "Log file " + file_name_ + " is written again: " + Lines(unwritten_) +
                           " from " + outage_since_ + " to " + LocalTimeNow() +
                           " could not be written (" + outage_error_ + ").";
  // Still failing when even this line cannot be written.
  if (!WriteNote(text)) return;
  unwritten_ = 0;
  reporter_(LogFileReportLevel::kNotice, text);
}

bool RotatingLogFile::WriteNote(const std::string& text) {
  if (!file_) return false;
  if (!note_formatter_) return true;
  spdlog::memory_buf_t line;
  note_formatter_(text, line);
  std::string error;
  if (!file_->Append(line.data(), line.size(), error)) return false;
  size_ += line.size();
  return true;
}

void FormatFileNote(spdlog::formatter& formatter, const std::string& text,
                    spdlog::memory_buf_t& out) {
  const LogFields none(LogEvent::kNone);
  const LogFieldsScope scope(none);
  const spdlog::details::log_msg note(spdlog::source_loc{}, "", spdlog::level::warn, text);
  formatter.format(note, out);
}

RotatingFileSink::RotatingFileSink(const std::string& file_name, std::size_t max_size,
                                   std::size_t max_files, bool rotate_on_open,
                                   LogFileReporter reporter)
    : file_(
          file_name, max_size, max_files, rotate_on_open,
          [this](const std::string& text, spdlog::memory_buf_t& out) {
            FormatFileNote(*formatter_, text, out);
          },
          std::move(reporter)) {}

std::string RotatingFileSink::filename() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.file_name();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.Write(std::string_view(formatted.data(), formatted.size()),
              std::chrono::steady_clock::now());
}
