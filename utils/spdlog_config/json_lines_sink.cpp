/*
 * Turns log messages into JSON objects, one per line, and hands each finished line to a rotating
 * file. JsonLinesFileSink::log takes the sink's lock, has JsonLineFormatter build the line in a
 * local buffer and passes it on in one Write. The formatter writes time and level itself and sends
 * the other members through AppendMember, which relies on AppendJsonString for quoting and adds
 * the raw bytes in hex when that reports a replacement. The formatter caches the text of the last
 * second, so formatting can change it and needs the lock around it.
 */
#include "utils/spdlog_config/json_lines_sink.h"

#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "utils/log_fields.h"
#include "utils/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void Append(spdlog::memory_buf_t& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

void AppendEscapedByte(spdlog::memory_buf_t& out, unsigned char byte) {
  const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escape, escape + 6);
}

void AppendHex(std::string_view bytes, spdlog::memory_buf_t& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const char pair[2] = {kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(pair, pair + 2);
  }
}

const char* LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "critical";
    default: return "off";
  }
}

// `name` is one of the program's own field names (letters, digits,
// underscores), which need no escaping. A value that is not valid UTF-8 is
// followed by its raw bytes in hex, in a member of the same name with the
// suffix "_hex" ("_HEX" for a name in capitals, as the journal's are).
void AppendMember(spdlog::memory_buf_t& out, std::string_view name, std::string_view value) {
  // The leading comma means that a member must already stand in the object; format() writes "time"
  // and "level" by hand before its first call.
  out.push_back(',');
  out.push_back('"');
  Append(out, name);
  Append(out, "\":");
  if (AppendJsonString(value, out)) return;
  out.push_back(',');
  out.push_back('"');
  Append(out, name);
  const bool capitals = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  Append(out, capitals ? "_HEX\":\"" : "_hex\":\"");
  AppendHex(value, out);
  out.push_back('"');
}

// Whether eight bytes are all printable ASCII other than '"' and '\\', the
// bytes that go into a JSON string as they are; most of every line is.
bool AllPlain(const char* bytes) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t x;
  // memcpy, because the pointer need not be aligned for a uint64_t. Byte order does not matter, as
  // each test asks only whether some byte matches.
  std::memcpy(&x, bytes, sizeof x);
  // Subtracting 1 from a zero byte sets its high bit, and & ~v drops bytes that had it set before.
  // For a quote, the XOR below gives 0x22 ^ 0x22 = 0x00, then 0x00 - 0x01 = 0xFF, which leaves
  // 0x80: a match.
  const auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  if ((x & kHighs) != 0) return false;                  // a byte from 0x80 up
  // The same trick with 0x20: 0x0A - 0x20 wraps to 0xEA, high bit set, while 0x41 - 0x20 = 0x21
  // has it clear. 0x7F passes too; JSON allows it unescaped.
  if (((x - kOnes * 0x20) & ~x & kHighs) != 0) return false;  // a control character
  return !has_zero_byte(x ^ (kOnes * '"')) && !has_zero_byte(x ^ (kOnes * '\\'));
}

}  // namespace

bool AppendJsonString(std::string_view text, spdlog::memory_buf_t& out) {
  bool valid = true;
  out.push_back('"');
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  auto flush_plain = [&](std::size_t up_to) {
    out.append(text.data() + plain_from, text.data() + up_to);
  };
  std::size_t i = 0;
  // Plain bytes and well-formed sequences only move i; they are copied in one piece when something
  // must be replaced, or at the end. For a"b the quote at 1 flushes "a", appends its escape and
  // sets plain_from to 2, and the last flush copies "b".
  while (i < text.size()) {
    while (i + 8 <= text.size() && AllPlain(text.data() + i)) i += 8;
    // The eight-byte steps may have stopped exactly at the end of the text, where text[i] must not
    // be read.
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Scan scan = ScanUtf8(text, i);
      if (!scan.well_formed) {
        flush_plain(i);
        Append(out, "\\ufffd");
        valid = false;
        plain_from = scan.end;
      }
      i = scan.end;
      continue;
    }
    flush_plain(i);
    switch (c) {
      case '"': Append(out, "\\\""); break;
      case '\\': Append(out, "\\\\"); break;
      case '\n': Append(out, "\\n"); break;
      case '\r': Append(out, "\\r"); break;
      case '\t': Append(out, "\\t"); break;
      case '\b': Append(out, "\\b"); break;
      case '\f': Append(out, "\\f"); break;
      default: AppendEscapedByte(out, c); break;
    }
    ++i;
    plain_from = i;
  }
  flush_plain(text.size());
  out.push_back('"');
  return valid;
}

void JsonLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  const auto micros = duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t second = static_cast<std::time_t>(seconds.count());
  // strftime runs only when the second changes; further lines of the same second reuse
  // cached_text_, whose 24 bytes hold the 19 characters and a NUL.
  if (second != cached_second_) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &second);
#else
    gmtime_r(&second, &utc);
#endif
    std::strftime(cached_text_, sizeof cached_text_, "%Y-%m-%dT%H:%M:%S", &utc);
    cached_second_ = second;
  }
  char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  // Filled from the right, so that leading zeros stay: 1234 microseconds give ".001234Z".
  for (int digit = 6, value = static_cast<int>(micros); digit >= 1; --digit, value /= 10) {
    fraction[digit] = static_cast<char>('0' + value % 10);
  }

  // One allocation for the whole line instead of a growth every half of it:
  // the line is the texts plus a little framing per member (escapes aside).
  const LogFields* fields = CurrentLogFields();
  std::size_t estimate = 160 + msg.payload.size();
  if (fields != nullptr) {
    for (std::size_t k = 0; k < fields->size(); ++k) {
      const LogField field = (*fields)[k];
      estimate += field.name.size() + field.value.size() + 6;
    }
    for (std::size_t k = 0; k < fields->attribute_count(); ++k) {
      estimate += fields->attributes()[k].value.size() + 24;
    }
  }
  dest.reserve(dest.size() + estimate);

  Append(dest, "{\"time\":\"");
  Append(dest, cached_text_);
  Append(dest, std::string_view(fraction, sizeof fraction));
  Append(dest, "\",\"level\":\"");
  Append(dest, LevelName(msg.level));
  Append(dest, "\"");
  // A log call without a source location has a null funcname, from which a string_view must not be
  // built.
  AppendMember(dest, "source", msg.source.funcname != nullptr ? msg.source.funcname : "");
  AppendMember(dest, "message", std::string_view(msg.payload.data(), msg.payload.size()));
  // "time" is the replayed event's own time.
  if (CurrentReplayedTime() != nullptr) AppendMember(dest, "TAVRIN_REPLAYED", "1");

  if (fields != nullptr) {
    const std::string_view id = MessageIdOf(KindOfLine(fields->event(), msg.level));
    if (!id.empty()) AppendMember(dest, "MESSAGE_ID", id);
    const std::string_view event = LogEventName(fields->event());
    if (!event.empty()) AppendMember(dest, "TAVRIN_EVENT", event);
    for (std::size_t k = 0; k < fields->size(); ++k) {
      const LogField field = (*fields)[k];
      AppendMember(dest, field.name, field.value);
    }
    for (std::size_t k = 0; k < fields->attribute_count(); ++k) {
      const LogAttribute& attribute = fields->attributes()[k];
      if (attribute.id < 0) continue;
      char name[32];
      std::snprintf(name, sizeof name, "ATTRIBUTE_%d", static_cast<int>(attribute.id));
      AppendMember(dest, name, attribute.value);
    }
  }
  // Line feeds inside values were escaped above, so this is the only raw one and a reader can
  // split the file at it.
  Append(dest, "}\n");
}

std::unique_ptr<spdlog::formatter> JsonLineFormatter::clone() const {
  return std::make_unique<JsonLineFormatter>();
}

// The callback uses formatter_, which is declared before file_ and so exists when file_ is
// constructed. It takes no lock: during a Write from log() mutex_ is already held, and locking it
// again would deadlock.
JsonLinesFileSink::JsonLinesFileSink(const std::string& file_name, std::size_t max_size,
                                     std::size_t max_files, bool rotate_on_open,
                                     LogFileReporter reporter)
    : file_(
          file_name, max_size, max_files, rotate_on_open,
          [this](const std::string& text, spdlog::memory_buf_t& out) {
            FormatFileNote(formatter_, text, out);
          },
          std::move(reporter)) {}

void JsonLinesFileSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  spdlog::memory_buf_t line;
  formatter_.format(msg, line);
  file_.Write(std::string_view(line.data(), line.size()), std::chrono::steady_clock::now());
}

// Every line is written with its own write(2): nothing waits in a buffer.
void JsonLinesFileSink::flush() {}

void JsonLinesFileSink::set_pattern(const std::string& /*pattern*/) {}

void JsonLinesFileSink::set_formatter(std::unique_ptr<spdlog::formatter> /*sink_formatter*/) {}

std::string JsonLinesFileSink::file_name() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.file_name();
}
