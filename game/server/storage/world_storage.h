#pragma once
// The server's world store: a Velk database held in memory only, created empty when the server context is built and
// gone with it, with the tables of records.h reached through Tarnlock. Writers borrow DatabaseHandle mutably (and
// only while they begin a write transaction); readers borrow DatabaseReadHandle shared.
//
//   auto write = BR_TRY(tarnlock::Tarnlock::begin_write(deps_.get_mut<storage::DatabaseHandle>()->database));
//   BR_TRY(write.insert<storage::SavedChunk>(storage::chunk_key(position), tree));
//   BR_TRY(std::move(write).commit());
//
// The cache and buffer sizes are limits, not allocations: a fresh server takes only what it stores.

#include <atomic>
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

// The store's length in bytes, as its backend last reported it (the store lives in memory: this is what it costs).
using StoredBytes = std::shared_ptr<const std::atomic<std::uint64_t>>;

class WorldStorage {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WorldStorageBackend>>;
  // Stops with "Could not create archive." and the store's error when the store cannot be created.
  explicit WorldStorage(Dependencies deps);
  std::shared_ptr<velk::Database> database;
  StoredBytes stored_bytes;
};

class DatabaseHandle {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WorldStorage>>;
  explicit DatabaseHandle(Dependencies deps)
      : database(deps.get<WorldStorage>()->database), stored_bytes(deps.get<WorldStorage>()->stored_bytes) {}
  std::shared_ptr<velk::Database> database;
  StoredBytes stored_bytes;
};

class DatabaseReadHandle {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WorldStorage>>;
  explicit DatabaseReadHandle(Dependencies deps) : database(deps.get<WorldStorage>()->database) {}
  std::shared_ptr<velk::Database> database;
};

}  // namespace storage
