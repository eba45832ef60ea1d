/*
 * Turns each log message into one journal entry and sends it as a datagram to a Unix socket.
 * sink_it_ collects the formatted text, priority, source location, replay mark and the LogFields
 * record bound to the logging thread in entry_, which Send then passes on. An entry that the
 * socket refuses for its size goes out through a sealed memory file instead. The failing_ flag
 * carries over from message to message, so that a run of failures is reported once.
 */
#include "utils/spdlog_config/journal_sink.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tavrin_version.h"
#include "utils/log_fields.h"

namespace {

// Maps to syslog severities, where a lower digit is more severe. Debug and trace share '7', and
// '5' (notice) is not used.
char PriorityDigit(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return '2';
    case spdlog::level::err: return '3';
    case spdlog::level::warn: return '4';
    case spdlog::level::info: return '6';
    default: return '7';
  }
}

// Fails on a path that would leave no room for the closing NUL. The length covers the family, the
// path and that NUL: with a two-byte family, a 27-character path gives 2 + 27 + 1 = 30.
bool MakeAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// An entry too large for one datagram: in a sealed memory file, whose
// descriptor alone is sent. journald reads only sealed files.
bool SendInMemoryFile(int socket_fd, const sockaddr_un& address, socklen_t address_length,
                      const std::string& entry) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused.
  const int memory_fd = memfd_create("tavrin-journal-entry", MFD_ALLOW_SEALING | MFD_CLOEXEC);
  if (memory_fd < 0) return false;
  bool sent = false;
  std::size_t written = 0;
  // write may take only part of the entry, so the loop goes on from what has been written; an
  // interrupted call is repeated.
  while (written < entry.size()) {
    const ssize_t n = write(memory_fd, entry.data() + written, entry.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Sealing must come after the last write, since F_SEAL_WRITE forbids further ones. F_SEAL_SEAL
  // then fixes the set of seals itself.
  if (written == entry.size() &&
      fcntl(memory_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) ==
          0) {
    // The message has no data part, only this control buffer with the descriptor. It is aligned
    // because it is accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address);
    message.msg_namelen = address_length;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &memory_fd, sizeof(int));
    ssize_t n;
    do {
      n = sendmsg(socket_fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    sent = n >= 0;
  }
  // close may change errno, which sink_it_ reports when the send failed. Closing is fine after a
  // successful send, as the message in transit holds its own reference to the file.
  const int saved = errno;
  close(memory_fd);
  errno = saved;
  return sent;
}

}  // namespace

// Appends one field in one of two forms. A value without a line end becomes "NAME=value"; one with
// a line end would be cut there, so it is written as name, line end, eight-byte length, value. The
// name is not checked, so the caller must pass a valid one.
void AppendJournalField(std::string& entry, std::string_view name, std::string_view value) {
  entry.append(name.data(), name.size());
  if (value.find('\n') == std::string_view::npos) {
    entry.push_back('=');
  } else {
    entry.push_back('\n');
    uint64_t length = value.size();
    char bytes[8];
    // Lowest byte first, whatever the host's byte order: a length of 300 (0x12C) gives 2C 01 and
    // six zero bytes.
    for (char& byte : bytes) {
      byte = static_cast<char>(length & 0xFF);
      length >>= 8;
    }
    entry.append(bytes, sizeof bytes);
  }
  entry.append(value.data(), value.size());
  entry.push_back('\n');
}

// Builds an address only to check the path, which lets Send ignore MakeAddress's result later.
// Nothing is connected or sent here, so an absent journal shows only at the first line.
template <typename Mutex>
JournalSink<Mutex>::JournalSink(std::string socket_path) : socket_path_(std::move(socket_path)) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!MakeAddress(socket_path_, &address, &length)) {
    throw spdlog::spdlog_ex("journal socket path \"" + socket_path_ +
                            "\" is empty or too long for a socket address");
  }
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw spdlog::spdlog_ex("cannot create a socket for the journal", errno);
  this->formatter_ =
      std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "");
}

template <typename Mutex>
JournalSink<Mutex>::~JournalSink() {
  if (fd_ >= 0) close(fd_);
}

template <typename Mutex>
void JournalSink<Mutex>::set_pattern_(const std::string& pattern) {
  // The journal keeps one entry per line: no line end in MESSAGE.
  this->formatter_ =
      std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "");
}

template <typename Mutex>
void JournalSink<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  // Both buffers are reused from line to line and must be emptied first, or the previous entry
  // would be sent again.
  formatted_.clear();
  this->formatter_->format(msg, formatted_);
  entry_.clear();
  AppendJournalField(entry_, "MESSAGE", std::string_view(formatted_.data(), formatted_.size()));
  // A char array has no closing NUL, so sizeof gives exactly the 11 bytes to append.
  const char priority[] = {'P', 'R', 'I', 'O', 'R', 'I', 'T', 'Y', '=', PriorityDigit(msg.level),
                           '\n'};
  entry_.append(priority, sizeof priority);
  // The release on every entry: a fleet's journals tell which hosts run which.
  entry_.append("SYSLOG_IDENTIFIER=tavrin\nTAVRIN_VERSION=" TAVRIN_VERSION "\n");
  if (msg.source.line != 0) {
    if (msg.source.filename != nullptr) AppendJournalField(entry_, "CODE_FILE", msg.source.filename);
    // Large enough for any 32-bit int with sign and NUL, so snprintf's result is the true length
    // of the text.
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%d", msg.source.line);
    AppendJournalField(entry_, "CODE_LINE", std::string_view(line, static_cast<std::size_t>(n)));
    if (msg.source.funcname != nullptr) AppendJournalField(entry_, "CODE_FUNC", msg.source.funcname);
  }
  // journald stamps an entry when it receives it; a replayed event's own
  // time is in MESSAGE (the pattern's) and in TAVRIN_EVENT_TIME_USEC.
  if (CurrentReplayedTime() != nullptr) {
    entry_.append("TAVRIN_REPLAYED=1\n");
    char usec[24];
    const int n = std::snprintf(
        usec, sizeof usec, "%lld",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   msg.time.time_since_epoch())
                                   .count()));
    AppendJournalField(entry_, "TAVRIN_EVENT_TIME_USEC",
                       std::string_view(usec, static_cast<std::size_t>(n)));
  }
  if (const LogFields* fields = CurrentLogFields()) {
    // The level can change the id but not the event name: a barcode line at error level gets
    // kError's MESSAGE_ID and still TAVRIN_EVENT=barcode.
    const std::string_view id = MessageIdOf(KindOfLine(fields->event(), msg.level));
    if (!id.empty()) AppendJournalField(entry_, "MESSAGE_ID", id);
    const std::string_view event = LogEventName(fields->event());
    if (!event.empty()) AppendJournalField(entry_, "TAVRIN_EVENT", event);
    for (std::size_t k = 0; k < fields->size(); ++k) {
      const LogField field = (*fields)[k];
      AppendJournalField(entry_, field.name, field.value);
    }
    for (std::size_t k = 0; k < fields->attribute_count(); ++k) {
      const LogAttribute& attribute = fields->attributes()[k];
      if (attribute.id < 0) continue;
      char name[32];
      const int n = std::snprintf(name, sizeof name, "ATTRIBUTE_%d", static_cast<int>(attribute.id));
      AppendJournalField(entry_, std::string_view(name, static_cast<std::size_t>(n)),
                         attribute.value);
    }
  }

  if (Send()) {
    failing_ = false;
    return;
  }
  // Only the first failure of a run throws; later entries are dropped silently until a send
  // succeeds. With the results ok, fail, fail, ok, fail, the second and fifth lines throw.
  if (failing_) return;
  failing_ = true;
  throw spdlog::spdlog_ex("journal entry not sent to \"" + socket_path_ + "\"", errno);
}

// Sends entry_ and leaves errno set on failure. The address is given with every call, so a journal
// that is restarted on the same path is reached again without reopening the socket.
template <typename Mutex>
bool JournalSink<Mutex>::Send() {
  sockaddr_un address{};
  socklen_t length = 0;
  MakeAddress(socket_path_, &address, &length);
  ssize_t n;
  do {
    n = sendto(fd_, entry_.data(), entry_.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return true;
  if (errno == EMSGSIZE || errno == ENOBUFS) return SendInMemoryFile(fd_, address, length, entry_);
  return false;
}

// The member definitions are in this source file, so other units can link only against these two
// forms; another mutex type needs its own line here.
template class JournalSink<std::mutex>;
template class JournalSink<spdlog::details::null_mutex>;
