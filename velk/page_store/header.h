#pragma once
// The 320-byte super-header at byte 0 of every store and its two commit slots.
//
// Stored header (little-endian):                 Stored commit slot (128 bytes):
//   0   9  magic "velk" 1A 0A A9 0D 0A             0   1  version
//   9   1  state byte: bit 0 primary slot,          1   3  present bytes of user, system, freed root
//          bit 1 recovery required                  4   4  reserved
//   12  4  page_size                                8  24  user root (page number, checksum)
//   16  4  region_header_pages                      32 24  system root
//   20  4  region_max_data_pages                    56 24  freed root
//   24  4  full_region_count                        80  8  transaction id
//   28  4  trailing_region_data_pages               88 24  reserved
//   32  8  region tracker page number               112 16 XXH3-128 of bytes 0-111
//   64 128 slot 0, 192 128 slot 1
//
// A commit writes its state into the secondary slot and then flips the primary bit, so the slot that was primary
// stays intact on storage until the flip is durable.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/result.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/types.h"

namespace velk {

inline constexpr std::array<std::uint8_t, 9> STORE_MAGIC = {'v', 'e', 'l', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr std::size_t DB_HEADER_SIZE = 320;
inline constexpr std::size_t COMMIT_SLOT_SIZE = 128;
inline constexpr std::size_t SLOT_CHECKSUM_SPAN = 112;

struct DatabaseLayout;

struct CommitSlot {
  std::uint8_t version = FILE_FORMAT_VERSION;
  std::optional<BtreeRoot> user_root;
  std::optional<BtreeRoot> system_root;
  std::optional<BtreeRoot> freed_root;
  TransactionId transaction_id;

  // The slot and whether its stored checksum does not match its bytes. bytes: at least 128.
  static std::pair<CommitSlot, bool> from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;
  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct HeaderCheck {
  bool invalid_magic_number = false;
  bool primary_slot_damaged = false;
  bool secondary_slot_damaged = false;
  friend bool operator==(const HeaderCheck&, const HeaderCheck&) = default;
};

struct DatabaseHeader {
  std::array<CommitSlot, 2> slots;
  std::uint8_t primary_slot = 0;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t full_region_count = 0;
  std::uint32_t trailing_region_data_pages = 0;
  PageNumber region_tracker;
  bool recovery_required = false;

  // Never fails on content: a wrong magic and damaged slots are reported in the HeaderCheck. bytes: at least 320.
  static std::pair<DatabaseHeader, HeaderCheck> from_bytes(std::span<const std::uint8_t> bytes);
  // include_magic false writes nine zero bytes in place of the magic; swap_primary writes the state byte as if the
  // other slot were primary (the header itself is unchanged).
  std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic, bool swap_primary) const;

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }

  // The primary slot, then the secondary: a version above FILE_FORMAT_VERSION is Corrupted, version 0 needs an
  // upgrade. The first failing check decides.
  base::Result<void, DatabaseError> check_versions() const;
  // The slot to make primary when the open path recovers.
  std::uint8_t choose_recovery_slot(const HeaderCheck& check) const;

  DatabaseLayout layout() const;
  // Stores a layout's region counts; its geometry must equal the header's (a mismatch stops the program).
  void set_layout(const DatabaseLayout& layout);

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

}  // namespace velk
