#pragma once
// Reading a running program's log from outside: its lines, and the GUI probe's widget records (target
// "gui_probe", one line per widget per frame, `frame N kind "label" [x0, y0, x1, y1] "value"` with the texts quoted
// and escaped as logging::quote_for_log writes them). Lines without a time stamp (a driver's own warnings) belong to
// the record before them, so a record runs until the next line that starts with one.
//
//   ProgramLog log("test-artifacts/menu.log");
//   log.refresh();                                     // reads what the program appended since
//   const ProbedItem* play = log.latest_frame().find("Play", "button");
//
// Only complete records count: the record still being written, and the frame still being drawn, wait for the next
// refresh.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client::native::testing {

struct ProbedItem {
  int frame = 0;
  std::string kind;
  std::string label;
  std::string value;
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;

  int centre_x() const { return static_cast<int>((x0 + x1) * 0.5f); }
  int centre_y() const { return static_cast<int>((y0 + y1) * 0.5f); }
};

// One probe record's message (the part after "gui_probe: "), or nothing when it is not one.
std::optional<ProbedItem> parse_probe_record(std::string_view message);

struct ProbeFrame {
  int frame = -1;
  std::string time;  // the time stamp of its first record, as logged (UTC, so later stamps sort after)
  std::vector<ProbedItem> items;

  // The first item with that label (and kind, when given), or nullptr.
  const ProbedItem* find(std::string_view label, std::string_view kind = {}) const;
  // The first item whose label starts with `prefix`, or nullptr.
  const ProbedItem* find_prefix(std::string_view prefix, std::string_view kind = {}) const;
  bool has(std::string_view label, std::string_view kind = {}) const { return find(label, kind) != nullptr; }
};

class ProgramLog {
 public:
  explicit ProgramLog(std::string path) : path_(std::move(path)) {}

  // Reads what was appended to the file since the last call.
  void refresh();

  // The log's records other than the probe's, in order (a record: its first line and any continuation lines).
  const std::vector<std::string>& lines() const { return lines_; }
  // The index of the first record containing `text` at or after `from`, or nothing.
  std::optional<std::size_t> find(std::string_view text, std::size_t from = 0) const;
  // The latest frame the probe finished reporting (an empty frame before the first).
  const ProbeFrame& latest_frame() const { return recent_.empty() ? empty_ : recent_.back(); }
  // How many probe frames have been completed so far.
  std::uint64_t frames_completed() const { return frames_completed_; }
  // The completed frame of that number (counted from 0 in completion order) while it is among the last
  // kKeptFrames, else nullptr: states that last only a few frames are not missed between two refreshes.
  const ProbeFrame* completed_frame(std::uint64_t index) const;
  static constexpr std::size_t kKeptFrames = 512;

 private:
  void take_record(std::string record);

  std::string path_;
  std::uint64_t offset_ = 0;
  std::string pending_;  // text of records not known to be complete
  std::vector<std::string> lines_;
  ProbeFrame building_;
  std::deque<ProbeFrame> recent_;
  ProbeFrame empty_;
  std::uint64_t frames_completed_ = 0;
};

}  // namespace client::native::testing
