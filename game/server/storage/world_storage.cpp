/*
 * Opens the world's database on the backend its factory makes, with fixed settings, and ends the
 * program if that fails. The size functions keep nothing: each call asks the database's page
 * manager again.
 */
#include "game/server/storage/world_storage.h"

#include <fmt/format.h>

#include "base/fatal.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/in_memory_backend.h"

namespace storage {

velk::OpenSettings world_store_settings() {
  velk::OpenSettings settings;
  settings.page_size = 4096;
  settings.write_buffer_bytes = 107374182;
  settings.read_cache_bytes = 966367638;
  return settings;
}

std::uint64_t store_length(velk::Database& database) {
  // A length the backend does not give is reported as 0, so 0 alone does not prove an empty store.
  return database.page_manager().cache().backend_len().value_or(0);
}

std::uint64_t store_in_use(velk::Database& database) { return database.page_manager().bytes_in_use(); }

StoreSize store_size(velk::Database& database) {
  // The three figures are read one after another, not as one snapshot.
  StoreSize size;
  size.length = store_length(database);
  size.in_use = store_in_use(database);
  size.resident = database.page_manager().cache().backend().resident_bytes().value_or(0);
  return size;
}

WorldStorageBackend::WorldStorageBackend()
    : factory_([] { return std::make_unique<velk::InMemoryBackend>(); }) {}

WorldStorage::WorldStorage(Dependencies deps) {
  auto opened = velk::Database::open(deps.get<WorldStorageBackend>()->create(), world_store_settings());
  if (!opened) base::fatal(fmt::format("{} {}", kCouldNotCreateArchive, velk::display(opened.error())));
  database = std::move(opened).value();
}

}  // namespace storage
