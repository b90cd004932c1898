// The client's entity synchronisation against arbitrary records from a server: each input is a short series of
// SynchronizeEntities and RefreshEntities messages applied to a fresh client. Nothing may crash, and every entity
// the client counts as known must be alive in its world afterwards.
//
// Input: a series of records, each [flags][index][version][length][length bytes of component records]; flags bit 0
// is the kind (Full), bits 1-2 the generation - 1, bit 3 ends the message (bit 4: it is a refresh), and the next
// message's watermark is the following byte.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "game/network/ecs/client_entity_sync.h"
#include "game/network/ecs/client_network_setup.h"

using namespace network::ecs;

namespace {

void send(framework::Context& client, std::vector<EntityRecord>& records, bool refresh, std::uint64_t watermark) {
  if (refresh) {
    client.flush(on::RefreshEntities{RecordList(std::move(records))});
  } else {
    client.flush(on::SynchronizeEntities{RecordList(std::move(records)), watermark});
  }
  records.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::set_filter(*logging::Filter::parse("off"));
    return true;
  }();
  (void)quiet;
  framework::Context client;
  client.flush(framework::InstallSystem::of<ClientNetworkSetup>(), framework::InstallSystem::of<ClientEntitySync>());

  std::vector<EntityRecord> records;
  std::uint64_t watermark = 0;
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::uint8_t flags = data[at];
    EntityRecord& record = records.emplace_back();
    record.kind = (flags & 1) != 0 ? RecordKind::Full : RecordKind::Delta;
    record.entity = Entity{data[at + 1], static_cast<std::uint32_t>(((flags >> 1) & 3) + 1)};
    record.version = data[at + 2];
    const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
    record.bytes.assign(data + at + 4, data + at + 4 + length);
    at += 4 + length;
    if ((flags & 8) != 0) {
      send(client, records, (flags & 16) != 0, watermark);
      watermark = at < size ? data[at++] : 0;
    }
  }
  send(client, records, false, watermark);

  const ClientEntitySync& sync = *client.get<ClientEntitySync>();
  const ::ecs::World& world = client.get<game::world::EntityWorld>()->world();
  sync.known().for_each([&](std::uint32_t, const SyncedEntity& synced) {
    if (!world.contains(synced.entity)) std::abort();
  });
  return 0;
}
