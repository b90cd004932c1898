#pragma once
// A headless player that speaks the wire protocol over loopback TCP, for load runs and tests against a real server:
// it connects, waits to be admitted, reports its position, asks for the chunks around it as the game's client does
// (one request in flight, the sphere of the server's provoking radius), edits the terrain, and counts what crosses
// its connection. It draws nothing and keeps no world: received chunks are only noted as held.
//
//   auto bot = network::bots::BotClient::connect(port).value();
//   auto player = bot.join(std::chrono::seconds(5));          // PlayerEntered's entity, or an error
//   bot.send_move(transform, velocity);                       // every frame
//   bot.send_destroy(corner);                                 // now and then
//   bot.request_missing_chunks();
//   bot.flush();
//   bot.pump();                                               // takes whatever arrived, without blocking
//   bot.counts();                                             // messages, edits, chunks, bytes both ways
//
// One bot belongs to one thread at a time; several bots on several threads share nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "framework/peer.h"
#include "game/chunk/chunk_mask_map.h"
#include "game/network/codec/entity.h"
#include "game/network/codec/limits.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/message_stream.h"
#include "game/world/components.h"

namespace network::bots {

using IoError = framework::IoError;

inline constexpr std::string_view kNotAdmitted = "The server did not admit the player in time.";
inline constexpr std::string_view kNotConnected = "The bot is not connected.";

struct BotCounts {
  std::uint64_t messages_received = 0;
  std::uint64_t messages_sent = 0;
  // Received messages by wire index (flush markers are taken by the channel and not counted here).
  std::array<std::uint64_t, codec::kMessageTypeCount> received_by_type{};
  std::uint64_t edits_sent = 0;
  std::uint64_t edits_acknowledged = 0;
  std::uint64_t chunk_requests = 0;
  std::uint64_t chunks_received = 0;  // entries of the server's chunk answers
  // What the socket moved, frame headers and flush markers included.
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
};

class BotClient {
 public:
  // Connects to 127.0.0.1:`port` as a client (the client's decode limits and silence time-out), from the loopback
  // address `from` (host order, 127.x.y.z) when one is given, as a player on a machine of its own would.
  static base::Result<BotClient, IoError> connect(std::uint16_t port,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                  std::optional<std::uint32_t> from = std::nullopt);

  // Takes messages until the server's PlayerEntered names this bot's entity; kNotAdmitted after `timeout`, or the
  // connection's own error.
  base::Result<codec::Entity, IoError> join(std::chrono::milliseconds timeout);

  // Queues the player's state, as the game's client does every frame; it also centres the chunk requests.
  base::Result<void, IoError> send_move(const game::world::Transform& transform,
                                        const game::world::Velocity& velocity);
  // Queues a terrain edit whose brush box starts at `corner` (voxels).
  base::Result<void, IoError> send_destroy(const glm::ivec3& corner);
  base::Result<void, IoError> send_place(const glm::ivec3& corner, std::uint32_t material);
  // Queues a RequestChunks for the chunks of the provoking sphere around the last reported position that are not
  // held, when the server has told its radius and no request is in flight; returns whether one was queued. Held
  // chunks outside the keep sphere are forgotten, as the client unloads them.
  base::Result<bool, IoError> request_missing_chunks();
  // Queues any message.
  base::Result<void, IoError> send(const framework::Message& message);
  // Writes out what was queued.
  base::Result<void, IoError> flush();

  // Takes every message that has arrived, without waiting; returns how many. An error ends the connection.
  base::Result<std::size_t, IoError> pump();

  // Closes the connection; the bot stays readable.
  void disconnect();
  bool connected() const { return channel_ != nullptr; }

  const BotCounts& counts() const { return counts_; }
  std::optional<codec::Entity> player() const { return player_; }
  std::optional<std::uint32_t> provoking_radius() const { return radius_; }
  const ::chunk::ChunkMaskMap& held_chunks() const { return held_; }
  bool chunk_request_in_flight() const { return request_in_flight_; }

 private:
  explicit BotClient(std::unique_ptr<tcp::ClientChannel> channel);
  base::Result<void, IoError> queue(const framework::Message& message);
  void take(const framework::Message& message);
  void sync_byte_counts();

  std::unique_ptr<tcp::ClientChannel> channel_;
  const tcp::TcpMessageStream* stream_ = nullptr;
  BotCounts counts_;
  std::optional<codec::Entity> player_;
  std::optional<glm::ivec3> position_;  // fixed point, 8 fractional bits
  std::optional<std::uint32_t> radius_;
  ::chunk::ChunkMaskMap request_offsets_;
  ::chunk::ChunkMaskMap keep_offsets_;
  ::chunk::ChunkMaskMap held_;
  bool request_in_flight_ = false;
};

}  // namespace network::bots
