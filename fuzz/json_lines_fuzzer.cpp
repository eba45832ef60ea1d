// One JSON line with a message and a field from arbitrary bytes, read back
// by a strict reader of its own: the line is one valid UTF-8 JSON object
// with no raw control character; a value that was valid UTF-8 comes back
// byte for byte and has no hex member; any other value comes back as valid
// UTF-8 holding U+FFFD, and its hex member gives back the original bytes.
#include <spdlog/details/log_msg.h>

#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_check.h"
#include "utils/log_fields.h"
#include "utils/spdlog_config/json_lines_sink.h"

namespace {

// Decodes code points by arithmetic, as RFC 3629 states them (shortest
// form, no surrogates, at most U+10FFFF).
bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                         : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer uses lower case only
}

// A JSON string at line[at] (its opening quote); aborts unless well-formed.
std::string ReadString(const std::string& line, std::size_t& at) {
  FUZZ_CHECK(at < line.size() && line[at] == '"');
  ++at;
  std::string value;
  for (;;) {
    FUZZ_CHECK(at < line.size());
    const char c = line[at++];
    if (c == '"') return value;
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    if (c != '\\') {
      value += c;
      continue;
    }
    FUZZ_CHECK(at < line.size());
    const char e = line[at++];
    switch (e) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'u': {
        FUZZ_CHECK(at + 4 <= line.size());
        uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
          const int digit = HexDigit(line[at++]);
          FUZZ_CHECK(digit >= 0);
          code = code * 16 + static_cast<uint32_t>(digit);
        }
        // Only control characters and the replacement character are escaped.
        FUZZ_CHECK(code < 0x20 || code == 0xFFFD);
        AppendUtf8(code, value);
        break;
      }
      default: FUZZ_CHECK(false);
    }
  }
}

std::map<std::string, std::string> ReadObject(const std::string& line) {
  std::map<std::string, std::string> members;
  FUZZ_CHECK(line.size() >= 3 && line.front() == '{' && line.substr(line.size() - 2) == "}\n");
  std::size_t at = 1;
  for (;;) {
    const std::string name = ReadString(line, at);
    FUZZ_CHECK(at < line.size() && line[at] == ':');
    ++at;
    const std::string value = ReadString(line, at);
    FUZZ_CHECK(members.emplace(name, value).second);  // no name twice
    FUZZ_CHECK(at < line.size());
    if (line[at] == '}') break;
    FUZZ_CHECK(line[at] == ',');
    ++at;
  }
  FUZZ_CHECK(at == line.size() - 2);
  return members;
}

std::string FromHex(const std::string& hex) {
  FUZZ_CHECK(hex.size() % 2 == 0);
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    FUZZ_CHECK(high >= 0 && low >= 0);
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

void CheckMember(const std::map<std::string, std::string>& members, const std::string& name,
                 const std::string& hex_name, const std::string& original) {
  const auto value = members.find(name);
  FUZZ_CHECK(value != members.end());
  FUZZ_CHECK(ValidUtf8(value->second));
  const auto hex = members.find(hex_name);
  if (ValidUtf8(original)) {
    FUZZ_CHECK(value->second == original);
    FUZZ_CHECK(hex == members.end());
  } else {
    FUZZ_CHECK(value->second.find("\xEF\xBF\xBD") != std::string::npos);
    FUZZ_CHECK(hex != members.end());
    FUZZ_CHECK(FromHex(hex->second) == original);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::string message = input.TakeText(256);
  const std::string barcode = input.TakeRest();

  LogFields fields(LogEvent::kBarcode);
  fields.Add("BARCODE_DATA", barcode);
  const LogFieldsScope scope(fields);
  spdlog::details::log_msg msg(spdlog::source_loc{"fuzz", 1, "Fuzz::Line"}, "fuzz",
                               spdlog::level::info, message);
  JsonLineFormatter formatter;
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  const std::string line(out.data(), out.size());

  FUZZ_CHECK(ValidUtf8(line));
  const std::map<std::string, std::string> members = ReadObject(line);
  CheckMember(members, "message", "message_hex", message);
  CheckMember(members, "BARCODE_DATA", "BARCODE_DATA_HEX", barcode);
  return 0;
}
