#pragma once
// Where things are in a store: page 0 holds the header, then come the regions. Every region starts with header
// pages (its allocator state), followed by its data pages. All regions but the last are full; the last may be a
// shorter trailing region.

#include <cstdint>
#include <optional>
#include <string>

namespace velk {

struct RegionLayout {
  std::uint32_t num_pages = 0;     // data pages
  std::uint32_t header_pages = 0;  // pages before the data pages
  std::uint32_t page_size = 0;

  // num_pages must be above 0.
  static RegionLayout make(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size);
  std::uint64_t len() const {
    return (std::uint64_t{header_pages} + num_pages) * page_size;
  }
  std::uint64_t data_section_offset() const { return std::uint64_t{header_pages} * page_size; }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};
// "RegionLayout { num_pages: 257, header_pages: 130, page_size: 4096 }"
std::string to_string(const RegionLayout& layout);
// The equality assertion of the layout code: stops the program showing both values when they differ.
void assert_layout_eq(const RegionLayout& left, const RegionLayout& right);

struct DatabaseLayout {
  RegionLayout full_region;
  std::uint32_t full_region_count = 0;
  std::optional<RegionLayout> trailing_region;

  std::uint32_t num_regions() const { return full_region_count + (trailing_region ? 1 : 0); }
  RegionLayout region_layout(std::uint32_t region) const;
  std::uint64_t region_base_address(std::uint32_t region) const;
  // Total bytes, header page included.
  std::uint64_t len() const;

  // The layout of a store file of `file_len` bytes (at recovery): a rest too short for the header pages and one
  // data page is ignored, as is a partial page at the end.
  static DatabaseLayout from_file_len(std::uint64_t file_len, std::uint32_t region_header_pages,
                                      std::uint32_t region_max_data_pages, std::uint32_t page_size);
  // The smallest layout with at least `desired_usable_bytes` of data pages.
  static DatabaseLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t region_max_data_pages,
                                  std::uint32_t page_size);
  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

// Header pages per region: room for the 8-byte region header prefix and the stored allocator of a full region.
std::uint32_t region_header_pages_for(std::uint32_t page_size, std::uint32_t region_max_data_pages);

// Data pages of a full region for a page size: a region holds at most 4 GiB of data pages. page_size >= 2.
std::uint32_t region_max_data_pages_for(std::uint64_t page_size);

// The layout of a new store: max(10 pages, 1 MiB) of data plus room for the region tracker page.
DatabaseLayout new_store_layout(std::uint32_t page_size);

}  // namespace velk
