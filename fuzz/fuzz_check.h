#ifndef TAVRIN_FUZZ_FUZZ_CHECK_H_
#define TAVRIN_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Helpers shared by the fuzz targets. A violated property aborts, so that
// libFuzzer keeps the input as a crash; assert() would vanish under NDEBUG.

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__,     \
                   #condition);                                                      \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace fuzz {

// Consumes the input front to back; reads past the end give zeros and empty
// texts, so every byte string is a valid input.
class InputReader {
 public:
  InputReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }

  template <typename T>
  T Take() {
    T value{};
    const std::size_t n = size_ - offset_ < sizeof(T) ? size_ - offset_ : sizeof(T);
    if (n > 0) std::memcpy(&value, data_ + offset_, n);
    offset_ += n;
    return value;
  }

  // Up to `max` bytes; the length itself comes from the input.
  std::string TakeText(std::size_t max) {
    const std::size_t wanted = Take<uint8_t>() % (max + 1);
    const std::size_t n = wanted < size_ - offset_ ? wanted : size_ - offset_;
    std::string text(reinterpret_cast<const char*>(data_ + offset_), n);
    offset_ += n;
    return text;
  }

  std::string TakeRest() {
    std::string text(reinterpret_cast<const char*>(data_ + offset_), size_ - offset_);
    offset_ = size_;
    return text;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// True when `text` has no blank, tab, line feed, vertical tab, form feed or
// carriage return at either end.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool IsTrimmed(const std::string& text) {
  return text.empty() || (!IsSpace(text.front()) && !IsSpace(text.back()));
}

}  // namespace fuzz

#endif  // TAVRIN_FUZZ_FUZZ_CHECK_H_
