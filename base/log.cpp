/*
 * Decides which log lines are wanted and writes them through one spdlog logger on standard error.
 * Filter text is parsed into a list of targets, longest first, published through an atomic
 * pointer, so checking a line takes no lock. A line that passes, or that skips the filter, ends in
 * write_unfiltered, which holds g_sink_mutex while it feeds the registered captures and then the
 * console. At start-up the console is installed first, then the filter, then any warnings are
 * written; a line written before that creates a console with automatic colour.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace logging {

// Must start equal to a default Filter's most_verbose(), since g_filter starts as one and
// enabled() consults both.
std::atomic<std::uint8_t> detail::most_verbose{static_cast<std::uint8_t>(Level::info)};

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Excluding '=', blanks and commas keeps a name from being confused with the syntax around it; the
// empty name is refused because all_of would accept it.
bool is_target_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Filters are replaced only at start-up and by tests; readers never lock. A replaced filter is kept alive (a few
// bytes per replacement) so that a reader still holding the old pointer stays valid.
std::atomic<const Filter*> g_filter{new Filter()};
// Replaced filters stay reachable from here (never freed, never reported as leaks).
std::mutex g_retired_mutex;
// The vector itself is never destroyed either, so the retired filters stay reachable while static
// objects are torn down.
std::vector<const Filter*>* g_retired = new std::vector<const Filter*>();

std::mutex g_sink_mutex;
std::shared_ptr<spdlog::logger> g_console;
// The vectors belong to live Capture objects, and each is removed here before its owner frees it.
std::vector<std::vector<Line>*> g_captures;  // guarded by g_sink_mutex

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> make_console(Style style) {
  spdlog::color_mode mode = style == Style::always  ? spdlog::color_mode::always
                            : style == Style::never ? spdlog::color_mode::never
                                                    : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("brickray", std::move(sink));
  // The %^ and %$ marks limit colour to the level. fatal_allocation_failure builds the same layout
  // by hand, so a change here needs one there.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // Filtering is done before a line gets here; spdlog's default level, info, would silently drop
  // debug and trace lines.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

// Creates the logger on first use, so lines written before init_from_env, or in tests that never
// call it, still have somewhere to go.
spdlog::logger& console() {
  // Callers hold g_sink_mutex.
  if (!g_console) g_console = make_console(Style::automatic);
  return *g_console;
}

}  // namespace

// Compares the whole text and does not trim it, so callers strip blanks first.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
  };
  for (auto [name, level] : names) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

// One bad directive rejects the whole text; empty directives are skipped, so empty text yields the
// default filter.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // The <= lets a last, empty piece be visited, and start then moves past the end to stop the
  // loop. For "error,," (7 bytes) start goes 0, 6, 7, 8.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a bare "info" sets the default; a target of that name needs the
      // "info=debug" form.
      if (auto level = parse_level(directive)) {
        filter.default_ = *level;
      } else if (is_target_name(directive)) {
        filter.directives_.emplace_back(std::string(directive), Level::trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(directive.substr(0, eq));
    // Only the first '=' splits, so "client=info=debug" asks for a level called "info=debug" and
    // is rejected.
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!is_target_name(target) || !level) return std::nullopt;
    filter.directives_.emplace_back(std::string(target), *level);
  }
  // Later directives for the same target win; the longest target is the most specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // The stable sort kept equal names in input order, so walking backwards meets the latest one
  // first. With "server=warn, server=debug", debug is kept and warn is then skipped as seen.
  std::vector<std::pair<std::string, Level>> unique;
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const auto& d) { return d.first == it->first; });
    if (!seen) unique.push_back(*it);
  }
  // The backward walk left the shortest names first; threshold() needs the longest first because
  // it returns the first match.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  filter.directives_ = std::move(unique);

  // Lower values are more verbose, so the minimum is wanted: "warn,network::tcp=debug" gives
  // min(3, 1), which is debug.
  filter.most_verbose_ = filter.default_;
  for (const auto& [target, level] : filter.directives_) filter.most_verbose_ = std::min(filter.most_verbose_, level);
  return filter;
}

Level Filter::threshold(std::string_view target) const {
  for (const auto& [prefix, level] : directives_) {
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) continue;
    // A prefix counts only at a module boundary: "network" covers "network" and "network::tcp" but
    // not "network_stats".
    if (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::")) return level;
  }
  return default_;
}

std::optional<Style> parse_style(std::string_view text) {
  text = trim(text);
  if (equals_ignoring_case(text, "auto")) return Style::automatic;
  if (equals_ignoring_case(text, "always")) return Style::always;
  if (equals_ignoring_case(text, "never")) return Style::never;
  return std::nullopt;
}

std::string quote_for_log(std::string_view value) {
  std::string out = "\"";
  // The cut counts input bytes, before escaping. One byte can grow to four characters, so 200
  // bytes may become 800 between the quotes.
  const std::string_view shown = value.substr(0, max_quoted_bytes);
  for (char c : shown) {
    // Where char is signed, a byte such as 0xC3 would be negative, and the hex format needs its
    // unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  out += '"';
  if (shown.size() < value.size()) out += fmt::format("... ({} bytes)", value.size());
  return out;
}

// The two values are judged separately, so a malformed filter does not discard a valid style. Null
// gives no warning, while an empty style is set but unknown and does.
ConsoleConfig console_config(const char* filter_value, const char* style_value) {
  ConsoleConfig config;
  if (filter_value != nullptr) {
    if (auto filter = Filter::parse(filter_value)) {
      config.filter = *filter;
    } else {
      config.warnings.push_back(fmt::format("Ignoring malformed {} value {}; using the default filter \"info\".",
                                            filter_variable, quote_for_log(filter_value)));
    }
  }
  if (style_value != nullptr) {
    if (auto style = parse_style(style_value)) {
      config.style = *style;
    } else {
      config.warnings.push_back(fmt::format("Ignoring unknown {} value {}; expected auto, always or never.",
                                            style_variable, quote_for_log(style_value)));
    }
  }
  return config;
}

void init_from_env() {
  // A closed standard error (or a peer gone from a socket) must not end the process: the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  ConsoleConfig config = console_config(std::getenv(filter_variable), std::getenv(style_variable));
  {
    // The lock must end before the warnings are written, because write_unfiltered takes the same
    // non-recursive mutex.
    std::lock_guard lock(g_sink_mutex);
    g_console = make_console(config.style);
  }
  set_filter(config.filter);
  // Bypassing the filter lets a warning about the style appear even when the filter is "off".
  for (const auto& warning : config.warnings) write_unfiltered(Level::warn, "logging", warning);
}

void set_filter(const Filter& filter) {
  // The release half publishes a fully built copy to readers that load with acquire; the caller's
  // filter need not outlive the call.
  const Filter* previous = g_filter.exchange(new Filter(filter), std::memory_order_acq_rel);
  {
    std::lock_guard lock(g_retired_mutex);
    g_retired->push_back(previous);
  }
  detail::most_verbose.store(static_cast<std::uint8_t>(filter.most_verbose()), std::memory_order_relaxed);
}

// The reference stays valid after a later set_filter, since replaced filters are never freed, but
// it then shows the old filter.
const Filter& current_filter() { return *g_filter.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message) {
  write_unfiltered(level, target, message);
}

// Must not be called with g_sink_mutex held. Captures are served under that lock too, so they see
// lines in the same order as the console.
void write_unfiltered(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_sink_mutex);
  for (auto* capture : g_captures) capture->push_back(Line{level, std::string(target), std::string(message)});
  // The message goes in as an argument, not as the format, so braces inside it are printed as they
  // are.
  console().log(to_spdlog(level), "{}: {}", target, message);
}

void flush() {
  std::lock_guard lock(g_sink_mutex);
  // Does not create a console: if none exists, nothing has been written to one.
  if (g_console) g_console->flush();
}

struct Capture::State {
  std::vector<Line> lines;
};

// State lives on the heap, so the address registered here stays fixed until the destructor removes
// it.
Capture::Capture() : state_(new State) {
  std::lock_guard lock(g_sink_mutex);
  g_captures.push_back(&state_->lines);
}

// Delegating registers the capture first. If copying or setting the filter then throws, the
// destructor still runs and unregisters it.
Capture::Capture(const Filter& filter) : Capture() {
  previous_ = current_filter();
  set_filter(filter);
}

// Restores the filter saved at construction, so nested captures with filters must end in reverse
// order. Unregistering under the lock before the delete keeps a writer on another thread from
// appending to freed memory.
Capture::~Capture() {
  if (previous_) set_filter(*previous_);
  {
    std::lock_guard lock(g_sink_mutex);
    std::erase(g_captures, &state_->lines);
  }
  delete state_;
}

// Returns a copy made under the lock, because other threads may still be appending.
std::vector<Line> Capture::lines() const {
  std::lock_guard lock(g_sink_mutex);
  return state_->lines;
}

// Looks in message texts only, not in targets, and a fragment must lie within one line.
bool Capture::contains(std::string_view fragment) const {
  std::lock_guard lock(g_sink_mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const Line& line) { return line.message.find(fragment) != std::string::npos; });
}

}  // namespace logging
