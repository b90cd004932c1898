#pragma once
// Entity records: an entity's component records (u32 end offset, u16 wire index, payload; one after another) with
// the entity, a version and the record's kind. Record lists come in two forms: shared (built once by the server,
// in ascending entity index, shared by every copy of a message) and decoded (a plain list in wire order).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "game/network/codec/entity.h"

namespace network::codec {
class PayloadEncoder;
class PayloadDecoder;
}  // namespace network::codec

namespace network::ecs {

using codec::Entity;

enum class RecordKind : std::uint32_t { Delta = 0, Full = 1 };

struct EntityRecord {
  using Bytes = absl::InlinedVector<std::uint8_t, 128>;

  Entity entity;
  Bytes bytes;
  std::uint64_t version = 0;
  RecordKind kind = RecordKind::Delta;

  bool operator==(const EntityRecord&) const = default;
};

// Appends one component record: the six header bytes, the payload, then the end offset patched in.
void append_component(EntityRecord::Bytes& bytes, std::uint16_t wire_index, std::span<const std::uint8_t> payload);

struct ComponentRecord {
  std::uint16_t wire_index;
  std::span<const std::uint8_t> payload;
};

// The component record at `offset` and the offset of the next one; nothing when the header or its end offset does
// not fit inside `bytes` (a record from a peer is checked before its payload is read).
std::optional<std::pair<ComponentRecord, std::size_t>> component_at(std::span<const std::uint8_t> bytes,
                                                                    std::size_t offset);

class RecordList {
 public:
  RecordList() = default;
  // The decoded form.
  explicit RecordList(std::vector<EntityRecord> records) : decoded_(std::move(records)) {}
  // The shared form: put in ascending entity index, then shared read-only.
  static RecordList shared(std::vector<EntityRecord> records);

  std::span<const EntityRecord> records() const {
    return shared_ ? std::span<const EntityRecord>(*shared_) : std::span<const EntityRecord>(decoded_);
  }
  bool is_shared() const { return shared_ != nullptr; }
  std::size_t size() const { return records().size(); }

  bool operator==(const RecordList& other) const;

 private:
  std::shared_ptr<const std::vector<EntityRecord>> shared_;
  std::vector<EntityRecord> decoded_;
};

}  // namespace network::ecs

namespace network::codec {
void encode(PayloadEncoder& e, const ecs::EntityRecord& r);
void decode(PayloadDecoder& d, ecs::EntityRecord& r);
void encode(PayloadEncoder& e, const ecs::RecordList& list);
void decode(PayloadDecoder& d, ecs::RecordList& list);
}  // namespace network::codec
