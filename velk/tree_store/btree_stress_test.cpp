// Readers of a committed tree run beside the writer that edits the same tree copy-on-write: the readers must keep
// seeing exactly the committed contents, whatever the writer allocates, frees and changes in place.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "velk/page_store/in_memory_backend.h"
#include "velk/tree_store/btree.h"
#include "velk/tree_store/btree_iters.h"
#include "velk/tree_store/btree_mutator.h"

namespace velk::tree_store {
namespace {

using Blob = std::vector<uint8_t>;

// The number fills the first four of 16 bytes and the rest stay zero, so distinct numbers give
// distinct keys.
Blob key_of(uint32_t i) {
  Blob key(16, 0);
  write_u32(key, 0, __builtin_bswap32(i));  // big-endian, so byte order is numeric order
  return key;
}

TEST(BtreeStress, SnapshotReadersBesideACopyOnWriteWriter) {
  auto manager = std::shared_ptr<PageManager>(
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release());
  ASSERT_TRUE(manager->mark_recovery_required());
  auto store = std::make_shared<PageManagerStore>(manager);
  auto slot = std::make_shared<RootSlot>();
  auto freed = std::make_shared<FreedPages>();
  MutableTree tree(store, slot, freed, std::make_shared<EditFailure>(), SAVED_REGION_TYPES);

  std::map<Blob, Blob> committed;
  // Only even numbers from 0 to 2998 are committed, with values of 20 to 319 bytes. Readers draw
  // from 0 to 2999, so about half their lookups must find nothing.
  for (uint32_t i = 0; i < 1500; ++i) {
    Blob value(20 + i % 300, static_cast<uint8_t>(i));
    ASSERT_TRUE(tree.insert(key_of(i * 2), value));
    committed[key_of(i * 2)] = value;
  }
  // Commit with placeholder checksums: nothing here verifies them.
  ASSERT_TRUE(manager->commit(slot->root, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  // Copied before the edits start, because slot->root follows the writer. The readers and the
  // final walk both need the committed root.
  const PageNumber root = slot->root->root;

  std::atomic<bool> failed{false};
  // Each thread builds its own Btree over the shared store. The committed map needs no lock, since
  // nothing changes it once the threads start.
  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    Btree snapshot(store, manager->get_page(root, PageHint::Clean).value(), true, SAVED_REGION_TYPES);
    for (int i = 0; i < 1500 && !failed; ++i) {
      uint32_t k = static_cast<uint32_t>(rng() % 3000);
      auto found = snapshot.get(key_of(k));
      auto it = committed.find(key_of(k));
      // A failed read, a key wrongly present or absent, and differing bytes all count as a
      // mismatch. The four-iterator std::equal also rejects values of unequal length.
      if (!found || found->has_value() != (it != committed.end()) ||
          (found->has_value() && !std::equal(it->second.begin(), it->second.end(), (*found)->value().begin(),
                                             (*found)->value().end()))) {
        failed = true;
      }
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t r = 0; r < 3; ++r) readers.emplace_back(reader, r + 1);

  std::mt19937_64 rng(99);
  for (int op = 0; op < 3000; ++op) {
    uint32_t k = static_cast<uint32_t>(rng() % 3000);
    if (rng() % 3 == 0) {
      ASSERT_TRUE(tree.remove(key_of(k)));
    } else {
      // Lengths run from 0 to 599, so empty values occur too. Odd keys are inserted as well, which
      // a reader must never see.
      Blob value(rng() % 600, static_cast<uint8_t>(op));
      ASSERT_TRUE(tree.insert(key_of(k), value));
    }
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed.load());

  // The readers have been joined by now. The rollback discards the writer's pages, so the slot has
  // to name the committed root again and the list of freed pages gathered by the abandoned edits
  // is emptied.
  manager->rollback_uncommitted();
  slot->root = BtreeRoot{root, PENDING_CHECKSUM};
  freed->pages.clear();
  TreeRange range = TreeRange::all(root, SAVED_REGION_TYPES, store).value();
  size_t count = 0;
  while (range.next().value()) ++count;
  EXPECT_EQ(count, committed.size());
  manager->close();
}

}  // namespace
}  // namespace velk::tree_store
