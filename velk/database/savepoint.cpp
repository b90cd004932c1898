/*
 * Turns a savepoint record into its stored bytes and back, gives the shapes of the two system
 * tables, and maps savepoint and table errors to text or storage errors. to_bytes and from_bytes
 * mirror each other over the same fixed offsets, so a change to one needs the matching change in
 * the other. Reading checks the total size and the region count before it uses them, and reports
 * damage as a Corrupted storage error.
 */
#include "velk/database/savepoint.h"

#include "velk/page_store/bytes.h"

namespace velk {
namespace {

// Each root takes 1 + 8 + 16 = 25 bytes, so the starts are 17, 42 and 67, and the last root ends
// at 92, where the region count begins.
constexpr std::size_t kRootOffsets[3] = {17, 42, 67};

}  // namespace

TableSpec savepoint_table_spec() {
  // The value width is nullopt because a record grows with the number of regions and the size of
  // their states.
  return TableSpec{std::string(SAVEPOINT_TABLE),
                   TypeName::internal("velk::SavepointId"),
                   8,
                   TypeName::internal("velk::SerializedSavepoint"),
                   std::nullopt,
                   tree_store::KeyOrder::U64};
}

TableSpec next_savepoint_table_spec() {
  // A key of width 0 has a single possible value, so the table holds at most one entry.
  return TableSpec{std::string(NEXT_SAVEPOINT_TABLE), TypeName::internal("()"), 0,
                   TypeName::internal("velk::SavepointId"), 8, tree_store::KeyOrder::Bytes};
}

std::string display(const SavepointError& e) {
  if (const auto* storage = std::get_if<StorageError>(&e.value)) return display(*storage);
  return "Savepoint is invalid or cannot be created.";
}

StorageError system_table_error(const TableError& error, std::string_view context) {
  if (const auto* storage = std::get_if<StorageError>(&error.value)) return *storage;
  return StorageError::corrupted(std::string(context) + ": " + display(error));
}

std::vector<std::uint8_t> SavepointRecord::to_bytes() const {
  // The format stores one length for all regions, so every state must be as long as the first.
  // Three states of 40 bytes give 100 + 3 * 40 = 220 bytes; with no regions the length is 0 and
  // the record is exactly 100.
  const std::size_t state_len = regional_allocators.empty() ? 0 : regional_allocators[0].size();
  std::vector<std::uint8_t> out(100 + regional_allocators.size() * state_len, 0);
  std::span<std::uint8_t> s(out);
  out[0] = version;
  store_u64(s, 1, id);
  store_u64(s, 9, transaction_id.id);
  const std::optional<BtreeRoot>* roots[3] = {&user_root, &system_root, &freed_root};
  for (int r = 0; r < 3; ++r) {
    const std::size_t at = kRootOffsets[r];
    // The buffer starts zeroed, so an absent root needs no write: its present byte is already 0.
    if (*roots[r]) {
      out[at] = 1;
      (*roots[r])->root.write_to(s.subspan(at + 1, 8));
      (*roots[r])->checksum.write_to(s.subspan(at + 9, 16));
    }
  }
  store_u32(s, 92, static_cast<std::uint32_t>(regional_allocators.size()));
  store_u32(s, 96, static_cast<std::uint32_t>(state_len));
  std::size_t at = 100;
  for (const auto& state : regional_allocators) {
    std::copy(state.begin(), state.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += state_len;
  }
  return out;
}

base::Result<SavepointRecord, StorageError> SavepointRecord::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto bad = [](std::string_view what) {
    return base::Err(StorageError::corrupted(std::string("Savepoint record corrupted: ") + std::string(what)));
  };
  if (bytes.size() < 100) return bad("record too short");
  SavepointRecord record;
  record.version = bytes[0];
  record.id = load_u64(bytes, 1);
  record.transaction_id = TransactionId{load_u64(bytes, 9)};
  std::optional<BtreeRoot>* roots[3] = {&record.user_root, &record.system_root, &record.freed_root};
  for (int r = 0; r < 3; ++r) {
    const std::size_t at = kRootOffsets[r];
    if (bytes[at] > 1) return bad("root present byte");
    // With a present byte of 0 the root stays nullopt and the 24 bytes after it are not looked at.
    if (bytes[at] == 1) {
      *roots[r] = BtreeRoot{PageNumber::from_bytes(bytes.subspan(at + 1, 8)),
                            Checksum::from_bytes(bytes.subspan(at + 9, 16))};
    }
  }
  const std::uint64_t n = load_u32(bytes, 92);
  const std::uint64_t len = load_u32(bytes, 96);
  // Region numbers have 20 bits, so no store has more regions; and every stored allocator state takes at least one
  // byte, so a count beyond the bytes that follow is damage (it would reserve room for states that are not there).
  if (n > (std::uint64_t{1} << 20) || n > bytes.size() - 100) return bad("region count");
  // Both factors are 64 bits wide and n is at most 2^20 here, so the product stays below 2^52 and
  // cannot wrap. An exact match also keeps every subspan below within the record.
  if (100 + n * len != bytes.size()) return bad("length");
  record.regional_allocators.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto state = bytes.subspan(100 + i * len, len);
    record.regional_allocators.emplace_back(state.begin(), state.end());
  }
  return record;
}

}  // namespace velk
