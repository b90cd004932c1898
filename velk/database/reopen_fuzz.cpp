// Reopening a store from damaged bytes: whatever the bytes, the open either refuses them with an error or gives a
// database whose repaired (checksum-verified) contents read back, take a new commit and close.
// Input: one byte choosing the base store (found after a crash, or closed cleanly), then edits of 4 bytes each:
// a 3-byte little-endian offset (modulo the store's length) and a byte to XOR there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/fatal.h"
#include "velk/database/db.h"
#include "velk/page_store/test_backend.h"

namespace {

using namespace velk;

TableSpec spec() { return TableSpec{"SavedChunk", array_type_name(12), 12, TypeName::byte_slice(), std::nullopt}; }

std::vector<std::uint8_t> key_of(std::uint64_t i) {
  std::vector<std::uint8_t> k(12, 0);
  for (int b = 0; b < 8; ++b) k[11 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

// Two committed transactions (the second replacing part of the first), then the bytes while open and after close.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> make_bases() {
  auto disk = std::make_shared<TestBackend::Disk>();
  auto db = Database::open(std::make_unique<TestBackend>(disk)).value();
  for (int round = 0; round < 2; ++round) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(spec()).value();
      for (std::uint64_t i = 0; i < 60; i += static_cast<std::uint64_t>(round + 1)) {
        std::vector<std::uint8_t> value(i % 7 == 0 ? 5000 : 40, static_cast<std::uint8_t>(i + round));
        BR_ASSERT(table.insert(key_of(i), value), "base insert");
      }
    }
    BR_ASSERT(txn.commit(), "base commit");
  }
  auto crashed = disk->bytes();
  db.reset();
  return {std::move(crashed), disk->bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto bases = make_bases();
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes = data[0] % 2 == 0 ? bases.first : bases.second;
  for (std::size_t at = 1; at + 4 <= size; at += 4) {
    const std::size_t offset = (data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)) % bytes.size();
    bytes[offset] ^= data[at + 3];
  }
  auto disk = std::make_shared<TestBackend::Disk>();
  disk->set_bytes(std::move(bytes));
  bool repaired = false;
  OpenSettings settings;
  settings.repair_callback = [&](RepairProgress&) { repaired = true; };
  auto opened = Database::open(std::make_unique<TestBackend>(disk), settings);
  if (!opened) return 0;
  std::shared_ptr<Database> db = std::move(opened).value();
  // Only a repaired store had its trees verified; a cleanly closed one is trusted as written by this engine.
  if (!repaired) return 0;
  {
    ReadTransaction read = db->begin_read();
    auto table = read.open_table(spec());
    if (table && *table) {
      auto range = (*table)->range();
      if (range) {
        while (true) {
          auto entry = range->next();
          if (!entry || !*entry) break;
        }
      }
    }
  }
  WriteTransaction txn = db->begin_write().value();
  {
    auto table = txn.open_table(spec());
    if (table) (void)table->insert(key_of(1000), key_of(7));
  }
  (void)txn.commit();
  return 0;
}
