#ifndef TAVRIN_UTILS_SOURCE_LOG_H_
#define TAVRIN_UTILS_SOURCE_LOG_H_

#include <spdlog/spdlog.h>

#include <utility>

// Every line goes through the default logger with its source location, so
// that a pattern with "%!" prints the operation's qualified name, such as
// "Tavrin::Open". The line number must not be 0: spdlog treats a location
// with line 0 as absent and then prints no name.
template <typename... Args>
inline void LogWithSource(const char* file, int line, const char* function,
                          spdlog::level::level_enum level,
                          spdlog::format_string_t<Args...> format, Args&&... args) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{file, line, function}, level, format,
                                    std::forward<Args>(args)...);
}

// TAVRIN_LOG(level, "Class::Operation", "text {}", arg): `level` is one of
// spdlog::level::debug, info, warn, err. Define TAVRIN_LOG_SOURCE_FILE before
// including this header to name the source unit (default: __FILE__).
#ifndef TAVRIN_LOG_SOURCE_FILE
#define TAVRIN_LOG_SOURCE_FILE __FILE__
#endif
#define TAVRIN_LOG(level, function, ...) \
  ::LogWithSource(TAVRIN_LOG_SOURCE_FILE, __LINE__, function, level, __VA_ARGS__)

#endif  // TAVRIN_UTILS_SOURCE_LOG_H_
