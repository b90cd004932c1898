/*
 * Turns a growing log into records, and probe records into frames of widgets. Each refresh appends
 * the file's new bytes to pending_, cuts off the records that a following time stamp proves
 * finished, and passes them to take_record, which either adds a widget to building_ or keeps the
 * text in lines_. A widget with a different frame number moves building_ into recent_, where the
 * frame lookups find it. Nothing advances between refreshes, so a caller waiting for something has
 * to poll.
 */
#include "game/client/native/testing/probe_log.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace client::native::testing {
namespace {

constexpr std::string_view kProbeTarget = "gui_probe: ";

// Lines the logger writes start with a UTC time stamp, "2026-01-31T12:00:00".
bool starts_record(std::string_view line) {
  // A 'd' accepts any digit and the other characters must match exactly. Ranges are not checked,
  // so "9999-99-99T99:99:99" passes too.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (shape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(shape[i])) return false;
  }
  return true;
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Takes the number and the separator after it off the front of `text`: "12.5, 40" with ", " gives
// 12.5 and leaves "40". On failure `text` stays as it was.
std::optional<float> take_number(std::string_view& text, std::string_view separator) {
  const std::size_t end = text.find(separator);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string digits(text.substr(0, end));
  char* stop = nullptr;
  const float value = std::strtof(digits.c_str(), &stop);
  // strtof stops at the first character it cannot use, so "12px" is refused instead of read as 12.
  if (stop != digits.c_str() + digits.size()) return std::nullopt;
  text.remove_prefix(end + separator.size());
  return value;
}

// A text as logging::quote_for_log writes it: in double quotes, with \" \\ \n \t \r and \xNN escapes, and when cut,
// followed by "... (N bytes)". Takes it off the front of `text`.
std::optional<std::string> take_quoted(std::string_view& text) {
  if (!take_prefix(text, "\"")) return std::nullopt;
  std::string out;
  while (true) {
    if (text.empty()) return std::nullopt;
    const char c = text.front();
    text.remove_prefix(1);
    // An escaped quote is consumed below together with its backslash, so a quote seen here is the
    // closing one.
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (text.empty()) return std::nullopt;
    const char escaped = text.front();
    text.remove_prefix(1);
    switch (escaped) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': case '\\': out += escaped; break;
      case 'x': {
        // Both digits are checked first because stoi throws when it finds no number and would
        // accept a single digit.
        if (text.size() < 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
            !std::isxdigit(static_cast<unsigned char>(text[1])))
          return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(0, 2)), nullptr, 16));
        text.remove_prefix(2);
        break;
      }
      default: return std::nullopt;
    }
  }
  if (text.starts_with("... (")) {
    const std::size_t end = text.find(" bytes)");
    if (end == std::string_view::npos) return std::nullopt;
    // The 7 is the length of " bytes)". The caller gets the shortened text with no sign that it
    // was cut.
    text.remove_prefix(end + 7);
  }
  return out;
}

}  // namespace

std::optional<ProbedItem> parse_probe_record(std::string_view message) {
  ProbedItem item;
  if (!take_prefix(message, "frame ")) return std::nullopt;
  const std::size_t space = message.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  char* stop = nullptr;
  const std::string number(message.substr(0, space));
  item.frame = static_cast<int>(std::strtol(number.c_str(), &stop, 10));
  // With no digits at all, strtol leaves `stop` at the start, which is also the end, so the empty
  // case needs its own test.
  if (number.empty() || stop != number.c_str() + number.size()) return std::nullopt;
  message.remove_prefix(space + 1);
  const std::size_t quote = message.find(" \"");
  if (quote == std::string_view::npos || quote == 0) return std::nullopt;
  item.kind = message.substr(0, quote);
  // Leaves the opening quote in place, since take_quoted expects it. The kind may itself contain
  // spaces.
  message.remove_prefix(quote + 1);
  auto label = take_quoted(message);
  if (!label || !take_prefix(message, " [")) return std::nullopt;
  item.label = std::move(*label);
  const auto x0 = take_number(message, ", ");
  const auto y0 = take_number(message, ", ");
  const auto x1 = take_number(message, ", ");
  const auto y1 = take_number(message, "] ");
  auto value = take_quoted(message);
  // One check covers all the fields, and text left over after the value also refuses the record.
  if (!x0 || !y0 || !x1 || !y1 || !value || !message.empty()) return std::nullopt;
  item.x0 = *x0;
  item.y0 = *y0;
  item.x1 = *x1;
  item.y1 = *y1;
  item.value = std::move(*value);
  return item;
}

const ProbedItem* ProbeFrame::find(std::string_view label, std::string_view kind) const {
  for (const ProbedItem& item : items)
    if (item.label == label && (kind.empty() || item.kind == kind)) return &item;
  return nullptr;
}

const ProbedItem* ProbeFrame::find_prefix(std::string_view prefix, std::string_view kind) const {
  for (const ProbedItem& item : items)
    if (std::string_view(item.label).starts_with(prefix) && (kind.empty() || item.kind == kind)) return &item;
  return nullptr;
}

void ProgramLog::refresh() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  if (size <= offset_) return;
  std::string added(size - offset_, '\0');
  in.seekg(static_cast<std::streamoff>(offset_));
  in.read(added.data(), static_cast<std::streamsize>(added.size()));
  added.resize(static_cast<std::size_t>(in.gcount()));
  // Advances by the bytes really read, so the rest of a short read is fetched by the next refresh.
  offset_ += added.size();
  pending_ += added;

  // Every record but the last is complete once the next one has started; a record's lines end with '\n'.
  std::size_t start = 0;
  std::size_t next = 0;
  while (true) {
    const std::size_t newline = pending_.find('\n', next);
    if (newline == std::string::npos) break;
    next = newline + 1;
    // A stamp that has only partly arrived looks like a continuation line here. That does no harm:
    // `start` stays put, and the next refresh scans the kept text again from its beginning.
    if (next < pending_.size() && starts_record(std::string_view(pending_).substr(next))) {
      take_record(pending_.substr(start, next - 1 - start));
      start = next;
    } else if (next >= pending_.size()) {
      break;
    }
  }
  pending_.erase(0, start);
}

void ProgramLog::take_record(std::string record) {
  const std::size_t target = record.find(kProbeTarget);
  // The probe's records: the target right after the time stamp and level.
  if (target != std::string::npos && record.find(':', 20) >= target) {
    std::optional<ProbedItem> item =
        parse_probe_record(std::string_view(record).substr(target + kProbeTarget.size()));
    if (item) {
      // A frame has no end mark, so it counts as complete once a widget of another frame arrives.
      // The items test below keeps the initial empty frame out.
      if (item->frame != building_.frame) {
        if (!building_.items.empty()) {
          recent_.push_back(std::move(building_));
          if (recent_.size() > kKeptFrames) recent_.pop_front();
          ++frames_completed_;
        }
        building_ = ProbeFrame{item->frame, record.substr(0, record.find(' ')), {}};
      }
      building_.items.push_back(std::move(*item));
      return;
    }
  }
  // Probe messages that do not parse also land here, so they stay visible in lines().
  lines_.push_back(std::move(record));
}

const ProbeFrame* ProgramLog::completed_frame(std::uint64_t index) const {
  // The first test also keeps the unsigned subtraction from wrapping. With 600 frames completed
  // and 512 kept, index 88 is the oldest available, at recent_[0], and 87 gives nullptr.
  if (index >= frames_completed_ || frames_completed_ - index > recent_.size()) return nullptr;
  return &recent_[recent_.size() - static_cast<std::size_t>(frames_completed_ - index)];
}

// To look for a later match, pass the returned index plus one as `from`; a start past the end
// finds nothing.
std::optional<std::size_t> ProgramLog::find(std::string_view text, std::size_t from) const {
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].find(text) != std::string::npos) return i;
  return std::nullopt;
}

}  // namespace client::native::testing
