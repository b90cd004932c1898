#pragma once
// The logging facade. Every line names a target (a module path such as "client" or "network::tcp") and one of five
// levels; the console logger's filter decides per target which levels are written.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// A filter is a comma-separated list of directives: a bare level sets the default ("info"), "target=level" sets a
// target and every module below it ("network=debug" also covers "network::tcp"), a bare target admits all of its
// levels. The most specific matching target wins.
class Filter {
 public:
  Filter() = default;
  static std::optional<Filter> parse(std::string_view text);

  Level threshold(std::string_view target) const;
  bool admits(Level level, std::string_view target) const {
    return level != Level::off && level >= threshold(target);
  }
  // The most verbose level any target admits: a single compare rejects most disabled lines.
  Level most_verbose() const { return most_verbose_; }

 private:
  Level default_ = Level::info;
  Level most_verbose_ = Level::info;
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
};

enum class Style : std::uint8_t { automatic, always, never };
std::optional<Style> parse_style(std::string_view text);

inline constexpr const char* filter_variable = "BRICKRAY_LOG";
inline constexpr const char* style_variable = "BRICKRAY_LOG_STYLE";

struct ConsoleConfig {
  Filter filter;
  Style style = Style::automatic;
  std::vector<std::string> warnings;  // written once the logger is up
};

// A value from outside (the environment, a peer) as it may appear in a log line: in double quotes, with quotes,
// backslashes and every byte outside printable ASCII escaped (so it can neither colour the terminal nor fake a line),
// and cut after `max_quoted_bytes` bytes with the full size noted: "abc"... (100000 bytes).
inline constexpr std::size_t max_quoted_bytes = 200;
std::string quote_for_log(std::string_view value);

// Pure: what the console logger makes of the two variables' values (null when unset).
ConsoleConfig console_config(const char* filter_value, const char* style_value);

// Reads the environment, installs the console logger and writes any warnings about the variables. Also ignores
// SIGPIPE for the whole process, so that a closed standard error costs lost lines, not the process.
void init_from_env();

void set_filter(const Filter& filter);
const Filter& current_filter();

namespace detail {
extern std::atomic<std::uint8_t> most_verbose;  // the current filter's most_verbose()
}

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::most_verbose.load(std::memory_order_relaxed)) return false;
  return current_filter().admits(level, target);
}

// Writes one line that has already passed the filter.
void write(Level level, std::string_view target, std::string_view message);
// Writes one line whatever the filter says (fatal stops use it).
void write_unfiltered(Level level, std::string_view target, std::string_view message);
// Hands every line written so far to the console (before the process ends without running destructors).
void flush();

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}

struct Line {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Records every line written while it lives (from any thread), for tests that check what the system logs.
// With a filter it also sets that filter for its lifetime.
class Capture {
 public:
  Capture();
  explicit Capture(const Filter& filter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  bool contains(std::string_view message_fragment) const;

 private:
  struct State;
  State* state_;
  std::optional<Filter> previous_;
};

}  // namespace logging
