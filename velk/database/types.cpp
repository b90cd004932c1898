/*
 * Turns table definitions, type names, freed-tree keys and freed-page lists into stored bytes and
 * back. The readers of definitions, type names and page lists return Corrupted for malformed
 * bytes, while values too large for the format fail an assertion on writing. A definition is a
 * fixed 48-byte part followed by two type names, so its reader checks the lengths before passing
 * the tail to the type name reader. A spec both creates a new table's definition and is compared
 * with a stored one.
 */
#include "velk/database/types.h"

#include <fmt/format.h>

#include "base/fatal.h"
#include "velk/page_store/bytes.h"

namespace velk {
namespace {

// Takes one sequence per turn: the lead byte gives the number n of continuation bytes and the top
// bits, and each continuation byte adds six bits. E2 82 AC gives n = 2 and cp 0x2, then 0x82, then
// 0x20AC. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a cut-off sequence is refused before the
    // loop could read past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point allowed for each n; a lower one is an overlong form, such as C1 BF,
    // which decodes to 0x7F. Entry 0 is filler, as ASCII bytes have already been skipped.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

StorageError bad_definition(std::string_view what) {
  return StorageError::corrupted(fmt::format("Table definition corrupted: {}", what));
}

// out must come zeroed: for an absent root just the presence byte is written, and bytes 2 to 25
// keep what they held.
void write_optional_root(std::span<std::uint8_t> out, const std::optional<BtreeRoot>& root) {
  out[1] = root ? 1 : 0;
  if (root) {
    root->root.write_to(out.subspan(2, 8));
    root->checksum.write_to(out.subspan(10, 16));
  }
}

}  // namespace

TypeName array_type_name(std::uint64_t n) { return TypeName::internal(fmt::format("[u8;{}]", n)); }

std::vector<std::uint8_t> type_name_to_bytes(const TypeName& name) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + name.name.size());
  out.push_back(static_cast<std::uint8_t>(name.classification));
  out.insert(out.end(), name.name.begin(), name.name.end());
  return out;
}

base::Result<TypeName, StorageError> type_name_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::Err(bad_definition("empty type name"));
  if (bytes[0] != 1 && bytes[0] != 2) return base::Err(bad_definition("type name classification"));
  const auto name = bytes.subspan(1);
  if (!valid_utf8(name)) return base::Err(bad_definition("type name is not UTF-8"));
  return TypeName{static_cast<TypeClassification>(bytes[0]), std::string(name.begin(), name.end())};
}

std::vector<std::uint8_t> TableDefinition::to_bytes() const {
  const auto key = type_name_to_bytes(key_type);
  const auto value = type_name_to_bytes(value_type);
  // Widths and alignments have 64 bits in memory but 32 in the record; without this check the
  // casts below would silently drop high bits.
  const auto fits = [](std::optional<std::uint64_t> v) { return !v || *v <= UINT32_MAX; };
  BR_ASSERT(fits(key_width) && fits(value_width) && key_alignment <= UINT32_MAX && value_alignment <= UINT32_MAX &&
                key.size() <= UINT32_MAX,
            "called `Result::unwrap()` on an `Err` value");
  std::vector<std::uint8_t> out(48 + key.size() + value.size(), 0);
  std::span<std::uint8_t> s(out);
  out[0] = static_cast<std::uint8_t>(table_type);
  write_optional_root(s, root);
  out[26] = key_width ? 1 : 0;
  store_u32(s, 27, static_cast<std::uint32_t>(key_width.value_or(0)));
  out[31] = value_width ? 1 : 0;
  store_u32(s, 32, static_cast<std::uint32_t>(value_width.value_or(0)));
  store_u32(s, 36, static_cast<std::uint32_t>(key_alignment));
  store_u32(s, 40, static_cast<std::uint32_t>(value_alignment));
  store_u32(s, 44, static_cast<std::uint32_t>(key.size()));
  std::copy(key.begin(), key.end(), out.begin() + 48);
  std::copy(value.begin(), value.end(), out.begin() + 48 + static_cast<std::ptrdiff_t>(key.size()));
  return out;
}

base::Result<TableDefinition, StorageError> TableDefinition::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 48) return base::Err(bad_definition("record too short"));
  TableDefinition d;
  if (bytes[0] != 1 && bytes[0] != 2) return base::Err(bad_definition("table type"));
  d.table_type = static_cast<TableType>(bytes[0]);
  if (bytes[1] != 0) d.root = BtreeRoot{PageNumber::from_bytes(bytes.subspan(2, 8)), Checksum::from_bytes(bytes.subspan(10, 16))};
  if (bytes[26] != 0) d.key_width = load_u32(bytes, 27);
  if (bytes[31] != 0) d.value_width = load_u32(bytes, 32);
  d.key_alignment = load_u32(bytes, 36);
  d.value_alignment = load_u32(bytes, 40);
  // Held in 64 bits so that 48 + n + 1 can't wrap. The 1 is the value type's classification byte:
  // with n = 8, a 56-byte record is refused and a 57-byte one passes.
  const std::uint64_t n = load_u32(bytes, 44);
  if (n == 0 || 48 + n + 1 > bytes.size()) return base::Err(bad_definition("type names out of range"));
  d.key_type = BR_TRY(type_name_from_bytes(bytes.subspan(48, n)));
  // The value name has no stored length: it takes everything after the key name, so extra trailing
  // bytes would become part of it.
  d.value_type = BR_TRY(type_name_from_bytes(bytes.subspan(48 + n)));
  return d;
}

TableDefinition TableSpec::new_definition() const {
  return TableDefinition{TableType::Normal, std::nullopt, key_width, value_width, 1, 1, key_type, value_type};
}

// Alignments and the table type aren't compared here; the stored alignment is just reported. A
// width error carries the stored width, not the one the opener expected.
base::Result<void, TableError> check_table_definition(const TableSpec& spec, const TableDefinition& d) {
  if (d.key_type != spec.key_type || d.value_type != spec.value_type) {
    return base::Err(TableError(TableError::TableTypeMismatch{spec.name, d.key_type, d.value_type}));
  }
  if (d.key_width != spec.key_width) {
    return base::Err(TableError(TableError::TypeDefinitionChanged{spec.key_type, d.key_alignment, d.key_width}));
  }
  if (d.value_width != spec.value_width) {
    return base::Err(
        TableError(TableError::TypeDefinitionChanged{spec.value_type, d.value_alignment, d.value_width}));
  }
  return {};
}

std::array<std::uint8_t, FREED_TREE_KEY_SIZE> FreedTreeKey::to_bytes() const {
  std::array<std::uint8_t, FREED_TREE_KEY_SIZE> out{};
  store_u64(out, 0, transaction_id);
  store_u64(out, 8, page_list_index);
  return out;
}

FreedTreeKey FreedTreeKey::from_bytes(std::span<const std::uint8_t> bytes) {
  BR_ASSERT(bytes.size() == FREED_TREE_KEY_SIZE, "A freed-tree key is not 16 bytes long.");
  return {load_u64(bytes, 0), load_u64(bytes, 8)};
}

base::Result<std::vector<PageNumber>, StorageError> freed_pages_from_value(std::span<const std::uint8_t> value) {
  if (value.size() < 2) return base::Err(StorageError::corrupted("Freed-page entry too short"));
  const std::uint64_t n = load_u16(value, 0);
  // n comes from 16 bits, so this sum can't overflow. A count of 2 needs 18 bytes; bytes beyond
  // the counted pages are ignored, which lets a padded value read back.
  if (2 + 8 * n > value.size()) return base::Err(StorageError::corrupted("Freed-page entry count beyond its bytes"));
  std::vector<PageNumber> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(PageNumber::from_bytes(value.subspan(2 + 8 * i, 8)));
  return out;
}

// The value has its full size whatever the count: unused slots stay zero, and the reader stops at
// the count.
std::vector<std::uint8_t> freed_pages_value(std::span<const PageNumber> pages) {
  BR_ASSERT(pages.size() <= FREED_PAGES_PER_ENTRY, "A freed-page entry holds at most 100 pages.");
  std::vector<std::uint8_t> out(FREED_TREE_VALUE_SIZE, 0);
  store_u16(out, 0, static_cast<std::uint16_t>(pages.size()));
  for (std::size_t k = 0; k < pages.size(); ++k) pages[k].write_to(std::span<std::uint8_t>(out).subspan(2 + 8 * k, 8));
  return out;
}

}  // namespace velk
