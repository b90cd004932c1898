#pragma once
// The program's release version: the built-in text parsed once, on first use, into one value every thread shares
// (the main menu's title and the in-game side panel print it).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace game {

inline constexpr std::string_view kReleaseVersionText = "0.7.0";
inline constexpr const char* kReleaseVersionRefused = "Could not load release version.";

// A version of the Semantic Versioning 2.0.0 form: major.minor.patch[-pre.release][+build.metadata].
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Null for anything that is not a version: leading zeros in a number or a numeric pre-release identifier, empty
// identifiers, characters outside [0-9A-Za-z-], numbers beyond 64 bits, missing parts.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// "1.2.3-rc.1+build.5"
std::string to_string(const SemanticVersion& version);

// A cell set once: racing first callers each parse, the first to store wins, and every caller gets the stored
// value. The value lives until the process ends.
class VersionCell {
 public:
  VersionCell() = default;
  ~VersionCell() { delete value_.load(); }
  VersionCell(const VersionCell&) = delete;
  VersionCell& operator=(const VersionCell&) = delete;

  // Stops the program with "Could not load release version." when the text does not parse.
  const SemanticVersion& get_or_parse(std::string_view text);

 private:
  std::atomic<const SemanticVersion*> value_{nullptr};
};

// The parsed built-in version, the same object for every caller.
const SemanticVersion& release_version();

}  // namespace game
