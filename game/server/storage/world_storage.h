#pragma once
// The server's world store: a Velk database held in memory only, created empty when the server context is built and
// gone with it, with the tables of records.h reached through Tarnlock. Writers borrow DatabaseHandle mutably (and
// only while they begin a write transaction); readers borrow DatabaseReadHandle shared.
//
//   auto write = BR_TRY(tarnlock::Tarnlock::begin_write(deps_.get_mut<storage::DatabaseHandle>()->database));
//   BR_TRY(write.insert<storage::SavedChunk>(storage::chunk_key(position), tree));
//   BR_TRY(std::move(write).commit());
//
// The cache and buffer sizes are limits, not allocations: a fresh server takes only what it stores. The handles tell
// what the store takes (StoreSize): its length, what it holds, and the memory it is in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/context.h"
#include "velk/database/db.h"
#include "velk/page_store/storage_backend.h"

namespace storage {

// A store failure (or another failure of the game itself): the server logs its text and stops in order.
struct FatalServerError {
  std::string text;
};

inline constexpr const char* kCouldNotCreateArchive = "Could not create archive.";

// The store's settings: 4 KiB pages, a read cache of 966,367,638 bytes, nine times the 107,374,182-byte write buffer.
velk::OpenSettings world_store_settings();

// Where the world store keeps its bytes: a fresh in-memory backend unless a test installs this first and sets
// another factory (a failing backend, say).
class WorldStorageBackend {
 public:
  using Factory = std::function<std::unique_ptr<velk::StorageBackend>()>;
  WorldStorageBackend();
  void set_factory(Factory factory) { factory_ = std::move(factory); }
  std::unique_ptr<velk::StorageBackend> create() const { return factory_(); }

 private:
  Factory factory_;
};

// What the world store takes, three ways, in bytes.
struct StoreSize {
  // Its length: the address space its backend has laid out, which grows in large steps (doubling until it spans
  // a whole region of 4 GiB) and counts room never used.
  std::uint64_t length = 0;
  // Its pages in use: its header pages and every block it has handed out and not yet freed (those a commit freed
  // that an older snapshot may still read included). What it holds: ServerSettings::max_store_bytes bounds this.
  std::uint64_t in_use = 0;
  // The memory its backend holds for it: pages touched and not given back, in use or free (a freed block stays
  // resident and is handed out again, lowest first, before the store grows).
  std::uint64_t resident = 0;
};

// Each figure of StoreSize. The length and the pages in use cost next to nothing (the pages in use are read without a
// lock, an open transaction's blocks counted); the resident bytes take a look at every page of the store, so
// store_size, which gives all three, is for reports, not for every tick.
std::uint64_t store_length(velk::Database& database);
std::uint64_t store_in_use(velk::Database& database);
StoreSize store_size(velk::Database& database);

class WorldStorage {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WorldStorageBackend>>;
  // Stops with "Could not create archive." and the store's error when the store cannot be created.
  explicit WorldStorage(Dependencies deps);
  std::uint64_t length() const { return store_length(*database); }
  std::uint64_t in_use() const { return store_in_use(*database); }
  StoreSize size() const { return store_size(*database); }
  std::shared_ptr<velk::Database> database;
};

class DatabaseHandle {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WorldStorage>>;
  explicit DatabaseHandle(Dependencies deps) : database(deps.get<WorldStorage>()->database) {}
  std::uint64_t length() const { return store_length(*database); }
  std::uint64_t in_use() const { return store_in_use(*database); }
  StoreSize size() const { return store_size(*database); }
  std::shared_ptr<velk::Database> database;
};

class DatabaseReadHandle {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WorldStorage>>;
  explicit DatabaseReadHandle(Dependencies deps) : database(deps.get<WorldStorage>()->database) {}
  std::shared_ptr<velk::Database> database;
};

}  // namespace storage
