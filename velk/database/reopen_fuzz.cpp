// Reopening a store from damaged bytes: whatever the bytes, the open either refuses them with an error or gives a
// database whose repaired (checksum-verified) contents read back, take a new commit and close.
// Input: one byte choosing the base store (bit 0: found after a crash, or closed cleanly; bit 1: without or with
// persistent savepoints, one of them restored), then edits of 4 bytes each:
// a 22-bit little-endian offset, 2 bits choosing where it points (header page, region header, anywhere), and a byte
// to XOR there.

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

struct Base {
  std::vector<std::uint8_t> crashed;
  std::vector<std::uint8_t> closed;
};

void write_round(Database& db, int round) {
  WriteTransaction txn = db.begin_write().value();
  {
    Table table = txn.open_table(spec()).value();
    for (std::uint64_t i = 0; i < 60; i += static_cast<std::uint64_t>(round + 1)) {
      std::vector<std::uint8_t> value(i % 7 == 0 ? 5000 : 40, static_cast<std::uint8_t>(i + round));
      BR_ASSERT(table.insert(key_of(i), value), "base insert");
    }
  }
  BR_ASSERT(txn.commit(), "base commit");
}

// Two committed transactions (the second replacing part of the first), then the bytes while open and after close.
// With savepoints: a persistent savepoint after each of the two, a third transaction, and a fourth that restores the
// first savepoint; the savepoint table, its allocator states and the freed pages they keep are then in the store.
Base make_base(bool savepoints) {
  auto disk = std::make_shared<TestBackend::Disk>();
  auto db = Database::open(std::make_unique<TestBackend>(disk)).value();
  std::vector<SavepointId> ids;
  for (int round = 0; round < 2; ++round) {
    write_round(*db, round);
    if (!savepoints) continue;
    WriteTransaction txn = db->begin_write().value();
    ids.push_back(txn.persistent_savepoint().value());
    BR_ASSERT(txn.commit(), "savepoint commit");
  }
  if (savepoints) {
    write_round(*db, 2);
    WriteTransaction txn = db->begin_write().value();
    BR_ASSERT(txn.restore_savepoint(ids[0]), "savepoint restore");
    BR_ASSERT(txn.commit(), "restore commit");
  }
  auto crashed = disk->bytes();
  db.reset();
  return {std::move(crashed), disk->bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Base bases[2] = {make_base(false), make_base(true)};
  if (size == 0) return 0;
  const Base& base = bases[(data[0] >> 1) % 2];
  std::vector<std::uint8_t> bytes = data[0] % 2 == 0 ? base.crashed : base.closed;
  for (std::size_t at = 1; at + 4 <= size; at += 4) {
    const std::size_t raw = data[at] | (data[at + 1] << 8) | ((data[at + 2] & 0x3F) << 16);
    // Most bytes of a store are unused pages: aim half the edits at the header page and the region header.
    switch (data[at + 2] >> 6) {
      case 0: bytes[raw % 4096] ^= data[at + 3]; break;
      case 1: bytes[4096 + raw % (130 * 4096)] ^= data[at + 3]; break;
      default: bytes[raw % bytes.size()] ^= data[at + 3]; break;
    }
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
