/*
 * Checks the stored form of page numbers and checksums, then the header and commit slots built
 * from them. Several header tests encode sample_header, change chosen bytes and parse again, which
 * separates the bytes that count from those that are ignored. Others set versions, transaction ids
 * or layouts directly and check the decisions drawn from them. Fixed hashes and state bytes catch
 * an encoder and decoder that are wrong in the same way, which a round trip alone would let
 * through.
 */
#include "velk/page_store/header.h"

#include <gtest/gtest.h>

#include <vector>

#include "velk/page_store/layout.h"

namespace velk {
namespace {

TEST(PageNumberTest, StoredFormAndText) {
  const PageNumber p(3, 17, 2);
  // The third part starts at bit 59, the first at bit 20 and the second at bit 0, giving
  // 0x1000000000300011 here. All three values differ, so swapped parts would show.
  EXPECT_EQ(p.to_le_u64(), (std::uint64_t{2} << 59) | (std::uint64_t{3} << 20) | 17);
  EXPECT_EQ(to_string(p), "r3.17/2");
  EXPECT_EQ(to_string(PageNumber(0, 5, 0)), "r0.5/0");
  EXPECT_EQ(PageNumber::from_le_u64(p.to_le_u64()), p);
  // Bits 40-58 are ignored when read; index and region are masked to 20 bits when written.
  EXPECT_EQ(PageNumber::from_le_u64(p.to_le_u64() | (std::uint64_t{0x7FFFF} << 40)), p);
  // 0x1FFFFF has bit 20 set, which would spill into the region field if the index were not masked.
  EXPECT_EQ(PageNumber(0x123456, 0x1FFFFF, 0).to_le_u64(), (std::uint64_t{0x23456} << 20) | 0xFFFFF);
}

TEST(ChecksumTest, Xxh3Vectors) {
  // Input bytes i*31+7; lengths at every boundary of the hash's paths, a 4096-byte page on the long path, and a
  // length whose last stripe is partial after many blocks (the vector units' tail handling).
  std::vector<std::uint8_t> input(20003);
  // The cast keeps the low eight bits: at i = 9 the sum is 286, stored as 30.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 31 + 7);
  struct Case {
    std::size_t len;
    std::uint64_t low, high;
  };
  const Case cases[] = {
      {0, 0x6001C324468D497Full, 0x99AA06D3014798D8ull},    {1, 0x4C5CCA45D0F4811Full, 0x495B62073EF70CA4ull},
      {3, 0x15F7093B173D005Cull, 0x46F66CB935381565ull},    {4, 0xB987CA5D9241572Aull, 0x7FEFEEFFB4D0EAB3ull},
      {8, 0x56BB836CEB6D4BAAull, 0x803C675A846CC6C2ull},    {9, 0x4376673580310154ull, 0xD46556872D230F22ull},
      {16, 0xF853DD94614DFA07ull, 0x650FE308C566747Dull},   {17, 0x78C349FE81B2F26Cull, 0x18217300B5132D5Aull},
      {128, 0x1E04FAD9F0CACB4Dull, 0xB4F87B99D2DB8A51ull},  {129, 0xC51BC887976AEF63ull, 0x6881633650CD8924ull},
      {240, 0x93E173833F75AB66ull, 0xDE57AAB31E77A2FFull},  {241, 0x0B3B630948CE4A00ull, 0x92B991A7192F3F08ull},
      {1024, 0x23BC880EBF0D29C6ull, 0x4C17271C906DF792ull}, {1025, 0xC09FDFBC398C7D82ull, 0x70A4EB1B9691D77Full},
      {4096, 0xA3C19F8174CDE0BBull, 0x49D3842B33D51E8Aull}, {20003, 0x1773CC13FC7448D8ull, 0x878FA41763E75A74ull},
  };
  for (const Case& c : cases) {
    // The length is printed on failure because it tells which path of the hash went wrong.
    EXPECT_EQ(xxh3_checksum(std::span(input).first(c.len)), (Checksum{c.low, c.high})) << c.len;
  }
  // A page of zeros does not hash to zero, so a blank page beside a blank checksum does not match.
  const std::vector<std::uint8_t> zero_page(4096, 0);
  EXPECT_EQ(xxh3_checksum(zero_page), (Checksum{0x93D76FE148C689BAull, 0x3EE8DC4F9E7EE495ull}));
}

TEST(ChecksumTest, StoredLowHalfFirst) {
  std::array<std::uint8_t, 16> bytes{};
  // The constants are chosen so that byte i of the stored form is i + 1, which pins both the order
  // of the halves and the byte order inside each.
  const Checksum c{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull};
  c.write_to(bytes);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], i + 1);
  EXPECT_EQ(Checksum::from_bytes(bytes), c);
}

// Differs from a default header in each field. Slot 0 has only a user root and slot 1 only the
// other two, so a round trip covers both the present and the absent form of each root.
DatabaseHeader sample_header() {
  DatabaseHeader h;
  h.primary_slot = 1;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1048576;
  h.full_region_count = 2;
  h.trailing_region_data_pages = 10;
  h.region_tracker = PageNumber(0, 256, 0);
  h.recovery_required = true;
  h.slots[0].user_root = BtreeRoot{PageNumber(1, 2, 3), Checksum{4, 5}};
  h.slots[0].transaction_id = TransactionId{41};
  h.slots[1].system_root = BtreeRoot{PageNumber(0, 9, 0), Checksum{0xFFFFFFFFFFFFFFFFull, 1}};
  // The pending checksum is stored and read back like any other value.
  h.slots[1].freed_root = BtreeRoot{PageNumber(2, 0, 20), PENDING_CHECKSUM};
  h.slots[1].transaction_id = TransactionId{42};
  return h;
}

TEST(HeaderTest, RoundTripsEveryField) {
  const DatabaseHeader h = sample_header();
  const auto bytes = h.to_bytes(true, false);
  EXPECT_TRUE(std::equal(STORE_MAGIC.begin(), STORE_MAGIC.end(), bytes.begin()));
  // Bit 0 for primary slot 1 plus bit 1 for recovery required.
  EXPECT_EQ(bytes[9], 0x03);
  const auto [parsed, check] = DatabaseHeader::from_bytes(bytes);
  EXPECT_EQ(parsed, h);
  // A default HeaderCheck has no flag set: the magic matched and both slots are intact.
  EXPECT_EQ(check, HeaderCheck{});
}

TEST(HeaderTest, StateByte) {
  auto bytes = sample_header().to_bytes(true, false);
  bytes[9] = 0xFD;  // bit 0 set, bit 1 clear, bits 2-7 ignored
  auto [h, check] = DatabaseHeader::from_bytes(bytes);
  EXPECT_EQ(h.primary_slot, 1);
  EXPECT_FALSE(h.recovery_required);
  // Writing the header again drops the ignored bits, so 0xFD comes back as 0x01.
  EXPECT_EQ(h.to_bytes(true, false)[9], 0x01);
  // swap_primary names the other slot without changing the header.
  const auto swapped = h.to_bytes(true, true);
  EXPECT_EQ(swapped[9], 0x00);
  EXPECT_EQ(h.primary_slot, 1);
  EXPECT_EQ(DatabaseHeader::from_bytes(swapped).first.primary_slot, 0);
  // Without the magic the first nine bytes are zero and the magic is reported invalid.
  const auto bare = h.to_bytes(false, false);
  EXPECT_TRUE(std::all_of(bare.begin(), bare.begin() + 9, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(DatabaseHeader::from_bytes(bare).second.invalid_magic_number);
}

TEST(HeaderTest, PresentByteAndAbsentRoot) {
  CommitSlot slot;
  slot.user_root = BtreeRoot{PageNumber(0, 1, 0), Checksum{1, 2}};
  auto bytes = slot.to_bytes();
  EXPECT_EQ(bytes[1], 1);
  // An absent root: present byte 0 and 24 zero bytes.
  EXPECT_EQ(bytes[2], 0);
  EXPECT_TRUE(std::all_of(bytes.begin() + 32, bytes.begin() + 56, [](std::uint8_t b) { return b == 0; }));
  // Nonzero but not 1: the root is still read, and only the checksum notices the change.
  bytes[1] = 7;
  auto [read, damaged] = CommitSlot::from_bytes(bytes);
  EXPECT_TRUE(damaged);  // the present byte is covered by the checksum
  EXPECT_EQ(read.user_root, slot.user_root);
  // Encoding writes the present byte as 1 and computes a new checksum, so the result equals the
  // slot before the change.
  const auto rewritten = read.to_bytes();
  EXPECT_EQ(rewritten[1], 1);
  EXPECT_EQ(rewritten, slot.to_bytes());
}

TEST(HeaderTest, EveryCoveredSlotByteIsChecked) {
  const DatabaseHeader h = sample_header();
  const auto clean = h.to_bytes(true, false);
  for (std::size_t slot_at : {std::size_t{64}, std::size_t{192}}) {
    for (std::size_t i = 0; i < 128; ++i) {
      auto bytes = clean;
      // Flips a single bit. For i from 112 the flip hits the stored checksum instead of the hashed
      // bytes, and the comparison fails just the same.
      bytes[slot_at + i] ^= 0x10;
      const auto [parsed, check] = DatabaseHeader::from_bytes(bytes);
      // Offset 192 is slot 1. With primary_slot 1 that makes it the primary and offset 64 the
      // secondary; the slot that was not touched must stay undamaged.
      const bool primary = (slot_at == 192) == (h.primary_slot == 1);
      EXPECT_EQ(check.primary_slot_damaged, primary) << slot_at + i;
      EXPECT_EQ(check.secondary_slot_damaged, !primary) << slot_at + i;
    }
  }
}

TEST(HeaderTest, UncoveredHeaderBytesAreIgnored) {
  const DatabaseHeader h = sample_header();
  const auto clean = h.to_bytes(true, false);
  // The gaps between fields: 10-11 lie between the state byte and page_size, 40-63 between the
  // tracker page number and slot 0.
  std::vector<std::size_t> positions{10, 11};
  for (std::size_t i = 40; i < 64; ++i) positions.push_back(i);
  for (const std::size_t at : positions) {
    auto bytes = clean;
    bytes[at] = 0x5A;
    // Compares the header and the check together, so neither a field nor a damage flag may change.
    EXPECT_EQ(DatabaseHeader::from_bytes(bytes), DatabaseHeader::from_bytes(clean)) << at;
  }
  auto bytes = clean;
  bytes[9] |= 0xFC;  // state byte bits 2-7
  // The tracker is little-endian from byte 32, so bits 40-47 are byte 37 and bits 56-58 the low
  // three bits of byte 39. The mask 0x07 stops there because the bits from 59 up are part of the
  // page number.
  bytes[37] |= 0x70;  // tracker page number bits 40-58
  bytes[38] = 0xFF;
  bytes[39] |= 0x07;
  EXPECT_EQ(DatabaseHeader::from_bytes(bytes), DatabaseHeader::from_bytes(clean));
}

TEST(HeaderTest, VersionChecks) {
  struct Case {
    std::uint8_t primary, secondary;
    std::optional<DatabaseError> expected;
  };
  const auto corrupted = [](int v) {
    return DatabaseError(StorageError::corrupted("Expected file format version 1, found " + std::to_string(v)));
  };
  const Case cases[] = {
      {1, 1, std::nullopt},
      {0, 1, DatabaseError(DatabaseError::UpgradeRequired{0})},
      {2, 1, corrupted(2)},
      {1, 0, DatabaseError(DatabaseError::UpgradeRequired{0})},
      {1, 9, corrupted(9)},
      {0, 2, DatabaseError(DatabaseError::UpgradeRequired{0})},  // the primary slot decides first
      {2, 0, corrupted(2)},
  };
  for (const Case& c : cases) {
    DatabaseHeader h;
    // Set before the versions, because primary() and secondary() look up their slot through it.
    h.primary_slot = 1;
    h.primary().version = c.primary;
    h.secondary().version = c.secondary;
    const auto result = h.check_versions();
    if (c.expected) {
      // Fatal, because the next line reads an error that exists only on failure.
      ASSERT_FALSE(result);
      // Cast to int, since a uint8_t would be printed as a character.
      EXPECT_EQ(result.error(), *c.expected) << int(c.primary) << " " << int(c.secondary);
    } else {
      EXPECT_TRUE(result);
    }
  }
  DatabaseHeader h;
  h.primary().version = 2;
  EXPECT_EQ(display(h.check_versions().error()), "DB corrupted: Expected file format version 1, found 2");
}

TEST(HeaderTest, RecoverySlotChoice) {
  struct Case {
    bool primary_damaged, secondary_damaged;
    std::uint64_t primary_id, secondary_id;
    bool choose_secondary;
  };
  // In the first row the damaged primary loses despite its higher id. Rows three to five compare
  // ids with both slots intact, where a tie keeps the primary. In the last row the damaged
  // secondary is passed over although its id 5 is above 1.
  const Case cases[] = {
      {true, false, 9, 1, true},   {true, true, 9, 1, true},     {false, false, 1, 2, true},
      {false, false, 2, 2, false}, {false, false, 3, 2, false},  {false, true, 1, 5, false},
  };
  for (const Case& c : cases) {
    DatabaseHeader h;
    h.primary_slot = 1;
    h.primary().transaction_id = TransactionId{c.primary_id};
    h.secondary().transaction_id = TransactionId{c.secondary_id};
    const HeaderCheck check{false, c.primary_damaged, c.secondary_damaged};
    // Slot 1 is the primary here, so choosing the secondary means index 0.
    EXPECT_EQ(h.choose_recovery_slot(check), c.choose_secondary ? 0 : 1);
  }
}

TEST(HeaderTest, SetLayoutChangesOnlyRegionCounts) {
  DatabaseHeader h = sample_header();
  // 3 << 32 is 12 GiB, and a region of 1048576 pages of 4096 bytes holds 4 GiB, so this is three
  // full regions and no trailing one. The sample has 2 and 10, so both counts must change.
  const DatabaseLayout layout = DatabaseLayout::calculate(3ull << 32, 1048576, 4096);
  DatabaseHeader expected = h;
  expected.full_region_count = 3;
  expected.trailing_region_data_pages = 0;
  h.set_layout(layout);
  EXPECT_EQ(h, expected);
  // Reading the layout back also shows that a trailing count of zero becomes an absent region
  // again.
  EXPECT_EQ(h.layout(), layout);
}

TEST(HeaderDeathTest, SetLayoutOfAnotherGeometryStops) {
  DatabaseHeader h = sample_header();
  DatabaseLayout layout = h.layout();
  // One page fewer than the header's 130. The layout passed in is the left side of the comparison,
  // so 129 is what the message shows.
  layout.full_region.header_pages = 129;
  EXPECT_DEATH(h.set_layout(layout),
               "left: RegionLayout \\{ num_pages: 1048576, header_pages: 129, page_size: 4096 \\}");
}

}  // namespace
}  // namespace velk
