/*
 * Packs component records into an entity's byte buffer, finds them again, and carries entity
 * records and lists of them over the wire. append_component and component_at share one layout, in
 * which each record stores where it ends, so a reader can step over components it does not know.
 * Lists are encoded alike in both forms but always decode to the plain one.
 */
#include "game/network/codec/entity_records.h"

#include <algorithm>
#include <cstring>

#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

namespace network::ecs {

void append_component(EntityRecord::Bytes& bytes, std::uint16_t wire_index, std::span<const std::uint8_t> payload) {
  const std::size_t start = bytes.size();
  bytes.resize(start + 6 + payload.size());
  std::memcpy(bytes.data() + start + 4, &wire_index, 2);
  if (!payload.empty()) std::memcpy(bytes.data() + start + 6, payload.data(), payload.size());
  // The end counts from the start of the buffer, not of the record: a 3-byte payload in an empty
  // buffer ends at 9, and a 2-byte one after it at 17.
  const auto end = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(bytes.data() + start, &end, 4);
}

std::optional<std::pair<ComponentRecord, std::size_t>> component_at(std::span<const std::uint8_t> bytes,
                                                                    std::size_t offset) {
  // Testing the offset first keeps the subtraction from wrapping. An offset at the very end also
  // gives nothing, which ends a walk.
  if (offset > bytes.size() || bytes.size() - offset < 6) return std::nullopt;
  std::uint32_t end = 0;
  std::uint16_t wire_index = 0;
  std::memcpy(&end, bytes.data() + offset, 4);
  std::memcpy(&wire_index, bytes.data() + offset + 4, 2);
  // An end before the payload would make its length wrap. The check also moves every step at least
  // 6 bytes on, so a walk cannot loop.
  if (end < offset + 6 || end > bytes.size()) return std::nullopt;
  return std::pair{ComponentRecord{wire_index, bytes.subspan(offset + 6, end - offset - 6)}, std::size_t{end}};
}

RecordList RecordList::shared(std::vector<EntityRecord> records) {
  // Records with equal indices keep their given order.
  std::stable_sort(records.begin(), records.end(),
                   [](const EntityRecord& a, const EntityRecord& b) { return a.entity.index < b.entity.index; });
  RecordList list;
  list.shared_ = std::make_shared<const std::vector<EntityRecord>>(std::move(records));
  return list;
}

bool RecordList::operator==(const RecordList& other) const {
  const auto a = records();
  const auto b = other.records();
  // Compares contents and order, not the form, so a shared list equals a decoded one with the same
  // records.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace network::ecs

namespace network::codec {

namespace {
// Smallest record on the wire: L, entity, version, kind.
constexpr std::size_t kRecordMinWireSize = 28;
constexpr std::size_t kRecordReserveCap = kReserveBytes / sizeof(ecs::EntityRecord);
}  // namespace

void encode(PayloadEncoder& e, const ecs::EntityRecord& r) {
  // Bytes go first on the wire, unlike in the struct.
  e.byte_string({r.bytes.data(), r.bytes.size()});
  e.entity(r.entity);
  e.u64(r.version);
  e.variant(static_cast<std::uint32_t>(r.kind));
}

void decode(PayloadDecoder& d, ecs::EntityRecord& r) {
  if (!d.charge(sizeof(ecs::EntityRecord))) return;
  d.byte_string(r.bytes);
  r.entity = d.entity();
  r.version = d.u64();
  // Without a valid tag, kind keeps its earlier value.
  if (auto kind = d.variant(2)) r.kind = static_cast<ecs::RecordKind>(*kind);
}

void encode(PayloadEncoder& e, const ecs::RecordList& list) {
  const auto records = list.records();
  e.count(records.size());
  for (const ecs::EntityRecord& r : records) encode(e, r);
}

void decode(PayloadDecoder& d, ecs::RecordList& list) {
  const std::uint64_t n = d.count();
  std::vector<ecs::EntityRecord> records;
  // The count comes from the peer, so it is not used as the capacity directly.
  records.reserve(d.reserve_count(n, kRecordReserveCap, kRecordMinWireSize));
  const bool complete = d.for_each_counted(n, [&] { decode(d, records.emplace_back()); });
  // A failed record is already in the vector, so the whole list is dropped.
  list = complete ? ecs::RecordList(std::move(records)) : ecs::RecordList();
}

}  // namespace network::codec
