#pragma once
// Server and client contexts for the chunk replication tests, stress test and benchmark: each side with its own
// Kestrine context served by a small worker pool, the chunk synchronisation system of that side, and a recorder of
// what the system raises. Chunks are made from compressed trees and read back as brick trees.

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/chunk/chunk_map.h"
#include "game/entity/player.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/network/chunk/client_chunk_receiver.h"
#include "game/server/server_network/server_chunk_sync.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "kestrine/kestrine.h"
#include "kestrine/worker_pool.h"

namespace network::chunk::testkit {

using voxel::brick::BrickTree;
using voxel::compression_as::CompressedBrickTreeInner;
using voxel::compression_as::CompressionAs;

// What the server's chunk synchronisation raises.
struct ServerRecorder {
  using Dependencies = framework::Dependencies<framework::Shared<ServerChunkSync>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::ChunksUpdated>([](ServerRecorder& r, const on::ChunksUpdated& e) { r.updated.push_back(e); }),
        framework::on<server_network::TargetedChunksResponse>(
            [](ServerRecorder& r, const server_network::TargetedChunksResponse& e) { r.responses.push_back(e); }),
        framework::on<server_network::TargetedSetProvokingRadius>(
            [](ServerRecorder& r, const server_network::TargetedSetProvokingRadius& e) { r.radii.push_back(e); }));
  }
  explicit ServerRecorder(Dependencies) {}
  std::vector<on::ChunksUpdated> updated;
  std::vector<server_network::TargetedChunksResponse> responses;
  std::vector<server_network::TargetedSetProvokingRadius> radii;
};

// What the client's receiver raises, and the link's hold flag written through a shared borrow, as the link does.
struct ClientRecorder {
  using Dependencies = framework::Dependencies<framework::Shared<ClientChunkReceiver>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::RequestChunks>(
            [](ClientRecorder& r, const on::RequestChunks& e) { r.requests.push_back(e); }),
        framework::on<::chunk::on::ChunkLoaded>(
            [](ClientRecorder& r, const ::chunk::on::ChunkLoaded& e) { r.loaded.push_back(e.position); }),
        framework::on<::chunk::on::ChunkUnloaded>(
            [](ClientRecorder& r, const ::chunk::on::ChunkUnloaded& e) { r.unloaded.push_back(e.position); }),
        framework::on<::chunk::on::ChunkChanged>(
            [](ClientRecorder& r, const ::chunk::on::ChunkChanged& e) { r.changed.push_back(e.position); }));
  }
  explicit ClientRecorder(Dependencies deps) : deps_(deps) {}
  void hold(bool held) const {
    deps_.get<ClientChunkReceiver>()->hold_chunk_updates.store(held, std::memory_order_relaxed);
  }
  std::vector<on::RequestChunks> requests;
  std::vector<glm::ivec3> loaded;
  std::vector<glm::ivec3> unloaded;
  std::vector<glm::ivec3> changed;

 private:
  Dependencies deps_;
};

// One side: a Kestrine context with workers and a framework context using it.
class Side {
 public:
  explicit Side(bool compressed_mirror, std::size_t workers = 2) {
    pool.add_context(data);
    pool.start(workers);
    context.flush(framework::InstallSystem::of<hal::GpuDataContext>());
    if (compressed_mirror) {
      context.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
    } else {
      context.get_mut<hal::GpuDataContext>()->set_context(data);
    }
  }

  kestrine::Object allocate() { return context.get<hal::GpuDataContext>()->allocate<BrickTree>(glm::uvec3(256)); }
  // Applies the carried cells of `compressed` to a chunk object.
  void write(const kestrine::Object& object, const CompressedBrickTree& compressed) {
    kestrine::CommandBuffer buffer("Test chunk write");
    voxel::compression_as::decompress_to_brick_tree(buffer, compressed, object.view<BrickTree>());
    data.submit(std::move(buffer));
  }
  BrickTree read(const kestrine::Object& object) {
    kestrine::CommandBuffer buffer("Test chunk read");
    auto mapping = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(object.view<BrickTree>()));
    data.submit(std::move(buffer));
    BrickTree copy;
    {
      auto tree = data.wait_mapping(mapping);
      copy = *tree;
    }
    return copy;
  }
  std::optional<BrickTree> read_chunk(const glm::ivec3& position) {
    const ::chunk::LoadedChunk* loaded = context.get<::chunk::ChunkMap>()->find(position);
    if (loaded == nullptr) return std::nullopt;
    return read(loaded->tree);
  }

  // Dropped in reverse: the systems (holding objects) first, then the workers, then the Kestrine context.
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context context;
};

struct ServerSide : Side {
  ServerSide() : Side(true) { context.flush(framework::InstallSystem::of<ServerRecorder>()); }
  // A chunk holding `compressed`, loaded (ChunkLoaded noted).
  kestrine::Object load(const glm::ivec3& position, const CompressedBrickTree& compressed) {
    kestrine::Object object = allocate();
    write(object, compressed);
    context.get_mut<::chunk::ChunkMap>()->load_chunk(position, object, false);
    context.run();
    return object;
  }
  // Writes into a loaded chunk and reports the change, as terrain edits do.
  void edit(const glm::ivec3& position, const CompressedBrickTree& compressed) {
    write(context.get<::chunk::ChunkMap>()->find(position)->tree, compressed);
    context.flush(::chunk::on::ChunkChanged{position});
  }
  void unload(const glm::ivec3& position) {
    context.get_mut<::chunk::ChunkMap>()->unload_chunk(position);
    context.run();
  }
  // One tick's broadcast; the readings it submits are taken at once by a second pass once they are ready (a tick of
  // the server would take them at a later tick).
  void tick() {
    context.flush(server_network::SyncChunks{});
    if (sync().pending_readings() == 0) return;
    while (!sync().readings_ready()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    context.flush(server_network::SyncChunks{});
  }
  ecs::Entity spawn_player(const glm::ivec3& position) {
    return context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Provoker{},
                                                                          game::world::Transform{position});
  }
  ServerRecorder& recorder() { return *context.get_mut<ServerRecorder>(); }
  const ServerChunkSync& sync() { return *context.get<ServerChunkSync>(); }
};

struct ClientSide : Side {
  ClientSide() : Side(false) { context.flush(framework::InstallSystem::of<ClientRecorder>()); }
  ecs::Entity spawn_player(const glm::ivec3& position) {
    player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{position});
    return player;
  }
  void move_player(const glm::ivec3& position) {
    context.get_mut<game::world::EntityWorld>()->world_mut().get<game::world::Transform>(player)->position = position;
  }
  // One frame of the link: the provoking entity, then the chunk synchronisation.
  void frame() { context.flush(framework::EventBatch(SetProvokingEntity{player}, SyncChunks{})); }
  void set_radius(std::uint32_t radius) { context.flush(::chunk::on::SetProvokingRadius{radius}); }
  void hold(bool held) { context.get<ClientRecorder>()->hold(held); }
  ClientRecorder& recorder() { return *context.get_mut<ClientRecorder>(); }
  const ClientChunkReceiver& receiver() { return *context.get<ClientChunkReceiver>(); }
  ecs::Entity player;
};

// The part of the client link the receiver needs: relays the server's messages as local events, sends the
// receiver's requests to `server`, and clears the hold flag on an edit acknowledgement.
struct StubLink {
  using Dependencies =
      framework::Dependencies<framework::Shared<ClientChunkReceiver>, framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<framework::FromPeer<::chunk::on::SetProvokingRadius>>(
            [](StubLink& l, const framework::FromPeer<::chunk::on::SetProvokingRadius>& e) {
              l.context_.raise(*e.message);
            }),
        framework::on<framework::FromPeer<on::ChunksResponse>>(
            [](StubLink& l, const framework::FromPeer<on::ChunksResponse>& e) { l.context_.raise(*e.message); }),
        framework::on<framework::FromPeer<on::ChunksUpdated>>(
            [](StubLink& l, const framework::FromPeer<on::ChunksUpdated>& e) { l.context_.raise(*e.message); }),
        framework::on<framework::FromPeer<entity::player::on::PlayerAttemptEditTerrain>>(
            [](StubLink& l, const framework::FromPeer<entity::player::on::PlayerAttemptEditTerrain>&) {
              l.deps_.get<ClientChunkReceiver>()->hold_chunk_updates.store(false, std::memory_order_relaxed);
            }),
        framework::on<on::RequestChunks>([](StubLink& l, const on::RequestChunks& e) {
          l.context_.raise(framework::SendToPeer{framework::Message::make(e), {l.server.id()}});
        }));
  }
  StubLink(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}
  framework::PeerHandle server;

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
};

// Compressed test chunks.
inline const CompressedBrickTree& terrain() {
  static const CompressedBrickTree tree =
      voxel::compression_as::compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 0);
  return tree;
}
inline CompressedBrickTree random_chunk(std::uint32_t seed, unsigned occupied_cells = 12) {
  return voxel::compression_as::compress_tree(voxel::testkit::random_tree(seed, occupied_cells), {256, 256, 256}, 0);
}
// Only root cell `cell`, set to one voxel word.
inline CompressedBrickTree one_cell(unsigned cell, std::uint32_t word) {
  CompressedBrickTreeInner inner;
  inner.contents[cell] = voxel::compression_as::Homogenous{word};
  inner.mask = std::uint64_t{1} << cell;
  inner.extents = {256, 256, 256};
  return CompressedBrickTree(std::move(inner));
}

}  // namespace network::chunk::testkit
