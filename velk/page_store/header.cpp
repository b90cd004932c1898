/*
 * Converts the store header and its commit slots between bytes and structs, and answers what the
 * open path asks of them. Parsing returns damage flags beside the values, so a caller has to look
 * at the HeaderCheck before relying on a slot. That check feeds choose_recovery_slot,
 * check_versions judges the parsed slots, and layout and set_layout translate between the stored
 * region counts and a DatabaseLayout.
 */
#include "velk/page_store/header.h"

#include <fmt/format.h>

#include <algorithm>

#include "velk/page_store/bytes.h"
#include "velk/page_store/layout.h"

namespace velk {
namespace {

// The slots are adjacent and fill the header to its end: 64 + 128 = 192 and 192 + 128 = 320.
constexpr std::size_t kSlot0 = 64;
constexpr std::size_t kSlot1 = 192;

// Any nonzero present byte counts as present. A root takes 24 bytes from at: for the user root at
// 8, the page number is bytes 8-15 and the checksum 16-31.
std::optional<BtreeRoot> read_root(std::span<const std::uint8_t> b, std::size_t present_at, std::size_t at) {
  if (b[present_at] == 0) return std::nullopt;
  return BtreeRoot{PageNumber::from_bytes(b.subspan(at, 8)), Checksum::from_bytes(b.subspan(at + 8, 16))};
}

void write_root(std::span<std::uint8_t> b, std::size_t present_at, std::size_t at, const std::optional<BtreeRoot>& r) {
  // An absent root leaves its bytes alone, so the buffer must already be zeroed.
  if (!r) return;
  b[present_at] = 1;
  r->root.write_to(b.subspan(at, 8));
  r->checksum.write_to(b.subspan(at + 8, 16));
}

}  // namespace

std::pair<CommitSlot, bool> CommitSlot::from_bytes(std::span<const std::uint8_t> b) {
  CommitSlot slot;
  slot.version = b[0];
  slot.user_root = read_root(b, 1, 8);
  slot.system_root = read_root(b, 2, 32);
  slot.freed_root = read_root(b, 3, 56);
  slot.transaction_id = TransactionId{load_u64(b, 80)};
  // Hashes the bytes as they were read, not a re-encoded slot, so a change in the reserved bytes
  // counts as damage too, although no field holds them.
  const bool damaged = xxh3_checksum(b.first(SLOT_CHECKSUM_SPAN)) != Checksum::from_bytes(b.subspan(112, 16));
  return {std::move(slot), damaged};
}

std::array<std::uint8_t, COMMIT_SLOT_SIZE> CommitSlot::to_bytes() const {
  // Zero-filled so that reserved bytes and absent roots have one fixed form; equal slots then give
  // equal bytes and equal checksums.
  std::array<std::uint8_t, COMMIT_SLOT_SIZE> out{};
  std::span<std::uint8_t> b(out);
  b[0] = version;
  write_root(b, 1, 8, user_root);
  write_root(b, 2, 32, system_root);
  write_root(b, 3, 56, freed_root);
  store_u64(b, 80, transaction_id.id);
  // Has to come last: b views out, and the hash covers what the lines above wrote.
  xxh3_checksum(b.first(SLOT_CHECKSUM_SPAN)).write_to(b.subspan(112, 16));
  return out;
}

std::pair<DatabaseHeader, HeaderCheck> DatabaseHeader::from_bytes(std::span<const std::uint8_t> b) {
  DatabaseHeader h;
  HeaderCheck check;
  check.invalid_magic_number = !std::equal(STORE_MAGIC.begin(), STORE_MAGIC.end(), b.begin());
  // Masking to one bit keeps the index at 0 or 1, which primary() and secondary() need to stay
  // inside slots.
  h.primary_slot = b[9] & 1;
  h.recovery_required = (b[9] & 2) != 0;
  h.page_size = load_u32(b, 12);
  h.region_header_pages = load_u32(b, 16);
  h.region_max_data_pages = load_u32(b, 20);
  h.full_region_count = load_u32(b, 24);
  h.trailing_region_data_pages = load_u32(b, 28);
  h.region_tracker = PageNumber::from_bytes(b.subspan(32, 8));
  auto [slot0, damaged0] = CommitSlot::from_bytes(b.subspan(kSlot0, COMMIT_SLOT_SIZE));
  auto [slot1, damaged1] = CommitSlot::from_bytes(b.subspan(kSlot1, COMMIT_SLOT_SIZE));
  h.slots = {std::move(slot0), std::move(slot1)};
  // Damage is found by position but reported by role: with primary_slot 1, damaged1 describes the
  // primary.
  check.primary_slot_damaged = h.primary_slot == 0 ? damaged0 : damaged1;
  check.secondary_slot_damaged = h.primary_slot == 0 ? damaged1 : damaged0;
  return {std::move(h), check};
}

std::array<std::uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic, bool swap_primary) const {
  std::array<std::uint8_t, DB_HEADER_SIZE> out{};
  std::span<std::uint8_t> b(out);
  if (include_magic) std::copy(STORE_MAGIC.begin(), STORE_MAGIC.end(), b.begin());
  // Primary slot 1 with recovery required gives 3, and 2 when swapped. Bits 2-7 are written as
  // zero.
  b[9] = static_cast<std::uint8_t>((primary_slot ^ (swap_primary ? 1 : 0)) | (recovery_required ? 2 : 0));
  store_u32(b, 12, page_size);
  store_u32(b, 16, region_header_pages);
  store_u32(b, 20, region_max_data_pages);
  store_u32(b, 24, full_region_count);
  store_u32(b, 28, trailing_region_data_pages);
  region_tracker.write_to(b.subspan(32, 8));
  const auto s0 = slots[0].to_bytes();
  const auto s1 = slots[1].to_bytes();
  std::copy(s0.begin(), s0.end(), b.begin() + kSlot0);
  std::copy(s1.begin(), s1.end(), b.begin() + kSlot1);
  return out;
}

base::Result<void, DatabaseError> DatabaseHeader::check_versions() const {
  for (const CommitSlot* slot : {&primary(), &secondary()}) {
    if (slot->version > FILE_FORMAT_VERSION) {
      return base::Err(DatabaseError(StorageError::corrupted(
          fmt::format("Expected file format version {}, found {}", FILE_FORMAT_VERSION, slot->version))));
    }
    if (slot->version == 0) return base::Err(DatabaseError(DatabaseError::UpgradeRequired{0}));
  }
  return {};
}

// An intact secondary with a higher transaction id is a commit whose flip did not reach storage,
// so it wins; equal ids keep the primary. A damaged primary gives the secondary whatever state
// that is in, so the result alone does not show that the chosen slot is intact.
std::uint8_t DatabaseHeader::choose_recovery_slot(const HeaderCheck& check) const {
  const std::uint8_t secondary_index = primary_slot ^ 1;
  if (check.primary_slot_damaged) return secondary_index;
  if (!check.secondary_slot_damaged && secondary().transaction_id.id > primary().transaction_id.id) {
    return secondary_index;
  }
  return primary_slot;
}

DatabaseLayout DatabaseHeader::layout() const {
  DatabaseLayout layout{RegionLayout::make(region_max_data_pages, region_header_pages, page_size), full_region_count,
                        std::nullopt};
  // A count of zero stands for no trailing region, matching what set_layout stores.
  if (trailing_region_data_pages != 0) {
    layout.trailing_region = RegionLayout::make(trailing_region_data_pages, region_header_pages, page_size);
  }
  return layout;
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout mine{region_max_data_pages, region_header_pages, page_size};
  assert_layout_eq(layout.full_region, mine);
  if (layout.trailing_region) {
    // The page count is taken from the argument itself, so only header pages and page size can
    // differ here; the count is what this call is meant to change.
    assert_layout_eq(RegionLayout{layout.trailing_region->num_pages, region_header_pages, page_size},
                     *layout.trailing_region);
  }
  trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  full_region_count = layout.full_region_count;
}

}  // namespace velk
