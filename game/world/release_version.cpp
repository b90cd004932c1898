/*
 * Parses a version by cutting parts off its end, first the build metadata and then the
 * pre-release, until three dotted numbers remain; printing joins the parts in the opposite order.
 * The built-in version goes through a cell that publishes one heap object by an atomic pointer, so
 * later calls only load that pointer.
 */
#include "game/world/release_version.h"

#include <fmt/format.h>

#include "base/fatal.h"

namespace game {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for empty text, so both callers refuse an empty string first.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "0" or a digit string without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // The builtins return true on overflow. For 18446744073709551616 the last multiplication still
    // fits, and adding the final 6 overflows.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Splits at dots and refuses the whole list if one identifier is bad. With the flag set, "01" is
// refused while "0" and "0a" pass.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view identifier = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Also catches a trailing dot: start then equals the text's length, which substr accepts and
    // answers with an empty view.
    if (identifier.empty()) return std::nullopt;
    for (char c : identifier) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    if (numeric_without_leading_zero && all_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return std::nullopt;
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) return identifiers;
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    // Text is empty only before the first part, provided that no part is empty; the parser
    // guarantees that.
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata runs from the first '+'; the pre-release from the first '-' before it (identifiers may hold
  // further hyphens).
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The build must be gone by now, or the hyphen in "1.0.0+001.sha-5" would be taken for the start
  // of a pre-release.
  if (const std::size_t minus = text.find('-'); minus != std::string_view::npos) {
    auto pre_release = parse_identifiers(text.substr(minus + 1), true);
    if (!pre_release) return std::nullopt;
    version.pre_release = std::move(*pre_release);
    text = text.substr(0, minus);
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly two dots
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) text += "-" + join(version.pre_release);
  if (!version.build.empty()) text += "+" + join(version.build);
  return text;
}

const SemanticVersion& VersionCell::get_or_parse(std::string_view text) {
  // Acquire pairs with the release of the storing thread, so the version's fields are visible
  // along with the pointer. Once a value is stored, the text argument is ignored.
  if (const SemanticVersion* stored = value_.load(std::memory_order_acquire)) return *stored;
  std::optional<SemanticVersion> parsed = parse_semantic_version(text);
  if (!parsed) base::fatal(kReleaseVersionRefused);
  auto* mine = new SemanticVersion(std::move(*parsed));
  const SemanticVersion* expected = nullptr;
  // On failure the exchange writes the winner's pointer into expected. That path needs acquire
  // too, since the caller will read the winner's fields.
  if (value_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *mine;
  }
  // This object was never published, so no other thread can hold it.
  delete mine;
  return *expected;
}

// The language initialises the local static once even when first calls race; the race to parse is
// settled inside the cell.
const SemanticVersion& release_version() {
  // Never destroyed: callers keep the reference until the process ends.
  static VersionCell* const cell = new VersionCell();
  return cell->get_or_parse(kReleaseVersionText);
}

}  // namespace game
