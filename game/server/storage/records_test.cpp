/*
 * Pins down the stored format: exact key bytes, table names and widths, and the text of a decoding
 * error. A failure here means that data already written under the old layout may no longer be
 * found or read.
 */
#include "game/server/storage/records.h"

#include <gtest/gtest.h>

#include <vector>

#include "tarnlock/record_type.h"

namespace storage {
namespace {

static_assert(tarnlock::RecordType<SavedChunk>);
static_assert(tarnlock::RecordType<SavedRegion>);
static_assert(tarnlock::RecordType<SavedRegionDirtiness>);

TEST(StorageKeys, ChunkKeyIsThreeLittleEndianI32) {
  const ChunkKey key = chunk_key({1, -1, 0x12345678});
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}));
}

// Traces one negative corner: -512 is 0xFFFFFE00, stored as 00 FE FF FF. The level 9 lands at byte
// 12.
TEST(StorageKeys, RegionKeyIsCornerLevelAndThreeZeroBytes) {
  const RegionKeyBytes key = region_key({-512, 256, 1024}, 9);
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()),
            (std::vector<std::uint8_t>{0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x01, 0, 0, 0x00, 0x04, 0, 0, 9, 0, 0, 0}));
}

TEST(StorageRecords, TableLayouts) {
  // Records with equal key widths, or with the same value type and codec, must still count as
  // different types.
  EXPECT_NE(tarnlock::type_identity<SavedRegion>(), tarnlock::type_identity<SavedRegionDirtiness>());
  EXPECT_NE(tarnlock::type_identity<SavedRegion>(), tarnlock::type_identity<SavedChunk>());
  EXPECT_EQ(tarnlock::layout_of<SavedChunk>(), (tarnlock::TableLayout{"SavedChunk", 12, std::nullopt}));
  EXPECT_EQ(tarnlock::layout_of<SavedRegion>(), (tarnlock::TableLayout{"SavedRegion", 16, std::nullopt}));
  EXPECT_EQ(tarnlock::layout_of<SavedRegionDirtiness>(), (tarnlock::TableLayout{"SavedRegionDirtiness", 16, 1}));
  EXPECT_EQ(tarnlock::layout_of<SavedRegionDirtiness>().spec().value_type.name, "[u8;1]");
}

TEST(StorageRecords, DecoderErrorDebugText) {
  // 0xC1 is the one byte MessagePack never uses, so decoding has to fail.
  const auto result = SavedChunk::decode(std::vector<std::uint8_t>{0xC1});
  ASSERT_FALSE(result.has_value());
  // The expected text takes the message from the error itself, so only the wrapping is fixed, not
  // the decoder's wording.
  EXPECT_EQ(voxel::compression_as::debug(result.error()),
            "MessagePackError { message: " + velk::debug_string(result.error().message) + " }");
}

}  // namespace
}  // namespace storage
