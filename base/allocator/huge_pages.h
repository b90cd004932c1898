#pragma once
// Whether the process allocator's give-back may release ranges inside its segments, from what the system says of its
// explicit huge pages. The allocator asks for each segment in explicit 2 MiB huge pages first (MAP_HUGETLB) and takes
// ordinary pages only when refused. Explicit huge pages come from a pool: its persistent pages (vm.nr_hugepages), and
// surplus ones the kernel adds on demand while fewer than vm.nr_overcommit_hugepages are out. A range released in
// such a segment goes back to the pool, and touched again once the pool has no page left it stops the program with
// SIGBUS. So the give-back releases only where no segment can be in explicit huge pages: no page in the pool, none
// surplus, none to be added on demand. The kernel reports these for its default huge-page size; where that is not the
// 2 MiB the allocator asks for, or a reading is missing, the answer is no.
//
// Header-only, so that the tests check the decision in every build, the sanitized ones (which have no process
// allocator) included.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base::allocator {

inline constexpr std::uint64_t kAllocatorHugePageKib = 2048;

// The number at the start of `text`, past any blanks; none if there is none.
inline std::optional<std::uint64_t> leading_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The number on the line of /proc/meminfo's text that `key` names ("HugePages_Total"), if there is one.
inline std::optional<std::uint64_t> meminfo_field(std::string_view meminfo, std::string_view key) {
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return leading_number(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// `meminfo`: the text of /proc/meminfo; `overcommit`: that of /proc/sys/vm/nr_overcommit_hugepages; each empty where
// the file could not be read.
inline bool may_release_inside_segments(std::optional<std::string_view> meminfo,
                                        std::optional<std::string_view> overcommit) {
  if (!meminfo || !overcommit) return false;
  return meminfo_field(*meminfo, "Hugepagesize") == kAllocatorHugePageKib &&
         meminfo_field(*meminfo, "HugePages_Total") == 0u && meminfo_field(*meminfo, "HugePages_Surp") == 0u &&
         leading_number(*overcommit) == 0u;
}

}  // namespace base::allocator
