#ifndef TAVRIN_UTILS_SPDLOG_CONFIG_JOURNAL_SINK_H_
#define TAVRIN_UTILS_SPDLOG_CONFIG_JOURNAL_SINK_H_

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>

// Where systemd-journald takes entries in its native protocol.
constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// Appends one field in the journal's native protocol: "NAME=value\n", or,
// for a value that holds a line feed, "NAME\n", the value's length as 64-bit
// little-endian, the value and "\n".
void AppendJournalField(std::string& entry, std::string_view name, std::string_view value);

// Sends each line to the journal as one entry: MESSAGE (the line formatted
// with the sink's pattern, "%v" unless set, without a line end), PRIORITY
// (syslog's number of the level), SYSLOG_IDENTIFIER=tavrin, CODE_FILE,
// CODE_LINE and CODE_FUNC from the log call's source location, then
// MESSAGE_ID, TAVRIN_EVENT and the fields that the log call bound
// (CurrentLogFields()), attribute values as ATTRIBUTE_<id>.
//
// Entries go as datagrams to `socket_path`; one too large for a datagram
// goes in a sealed memory file passed over the socket, as journald accepts.
// Without a listener (no journald) lines are dropped, as sd_journal_send
// drops them; the first failure after a success is reported once through
// spdlog's error handler, so a journal that goes away is noticed without a
// report per line.
//
// Thread contract: the _mt form may be shared by any number of threads.
template <typename Mutex>
class JournalSink final : public spdlog::sinks::base_sink<Mutex> {
 public:
  // Throws spdlog::spdlog_ex when `socket_path` is too long for a socket
  // address or no socket can be made.
  explicit JournalSink(std::string socket_path = kJournalSocketPath);
  ~JournalSink() override;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  void set_pattern_(const std::string& pattern) override;

 private:
  // Sends entry_; false with errno set when the journal did not take it.
  bool Send();

  std::string socket_path_;
  int fd_ = -1;
  std::string entry_;  // reused, so that a line allocates nothing once warm
  spdlog::memory_buf_t formatted_;
  bool failing_ = false;
};

using JournalSinkMt = JournalSink<std::mutex>;
using JournalSinkSt = JournalSink<spdlog::details::null_mutex>;

#endif  // TAVRIN_UTILS_SPDLOG_CONFIG_JOURNAL_SINK_H_
