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

namespace {

// Passes everything to the real backend and keeps the length it reaches. Its bytes are lent and new pages written
// where it holds them, as the real backend offers: a read of a committed page through a wrapper that did not offer
// them would copy the page into the store's read cache, up to that cache's whole budget, beside the page itself.
class MeasuredBackend final : public velk::StorageBackend {
 public:
  MeasuredBackend(std::unique_ptr<velk::StorageBackend> inner, std::shared_ptr<std::atomic<std::uint64_t>> length)
      : inner_(std::move(inner)), length_(std::move(length)) {}
  base::Result<std::uint64_t, velk::IoError> len() const override { return inner_->len(); }
  base::Result<std::vector<std::uint8_t>, velk::IoError> read(std::uint64_t offset,
                                                             std::uint64_t length) const override {
    return inner_->read(offset, length);
  }
  base::Result<void, velk::IoError> read_with(
      std::uint64_t offset, std::uint64_t length,
      const std::function<void(std::span<const std::uint8_t>)>& use) const override {
    return inner_->read_with(offset, length, use);
  }
  const std::uint8_t* lend(std::uint64_t offset, std::uint64_t length) const override {
    return inner_->lend(offset, length);
  }
  velk::LentWindow lent_window() const override { return inner_->lent_window(); }
  std::uint8_t* zeroed_in_place(std::uint64_t offset, std::uint64_t length, std::uint64_t written) override {
    return inner_->zeroed_in_place(offset, length, written);
  }
  base::Result<void, velk::IoError> set_len(std::uint64_t length) override {
    auto result = inner_->set_len(length);
    if (result) length_->store(length, std::memory_order_relaxed);
    return result;
  }
  base::Result<void, velk::IoError> sync_data(bool eventual) override { return inner_->sync_data(eventual); }
  base::Result<void, velk::IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    auto result = inner_->write(offset, bytes);
    if (result) {
      const std::uint64_t end = offset + bytes.size();
      std::uint64_t seen = length_->load(std::memory_order_relaxed);
      while (end > seen && !length_->compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
      }
    }
    return result;
  }
  std::string debug() const override { return inner_->debug(); }

 private:
  std::unique_ptr<velk::StorageBackend> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> length_;
};

}  // namespace

WorldStorageBackend::WorldStorageBackend()
    : factory_([] { return std::make_unique<velk::InMemoryBackend>(); }) {}

WorldStorage::WorldStorage(Dependencies deps) {
  auto length = std::make_shared<std::atomic<std::uint64_t>>(0);
  stored_bytes = length;
  auto opened = velk::Database::open(
      std::make_unique<MeasuredBackend>(deps.get<WorldStorageBackend>()->create(), std::move(length)),
      world_store_settings());
  if (!opened) base::fatal(fmt::format("{} {}", kCouldNotCreateArchive, velk::display(opened.error())));
  database = std::move(opened).value();
}

}  // namespace storage
