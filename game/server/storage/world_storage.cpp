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

WorldStorageBackend::WorldStorageBackend()
    : factory_([] { return std::make_unique<velk::InMemoryBackend>(); }) {}

WorldStorage::WorldStorage(Dependencies deps) {
  auto opened = velk::Database::open(deps.get<WorldStorageBackend>()->create(), world_store_settings());
  if (!opened) base::fatal(fmt::format("{} {}", kCouldNotCreateArchive, velk::display(opened.error())));
  database = std::move(opened).value();
}

}  // namespace storage
