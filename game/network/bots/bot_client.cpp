/*
 * Plays one client's side of the protocol without a thread of its own: the caller drives it by
 * queueing messages, flushing and pumping. Sends go through queue, arrivals through pump into
 * take, which records the admission, the radius and the held chunks that later requests are
 * computed from. A channel error in queue, flush or pump drops the channel, after which these
 * calls answer kNotConnected while counts and recorded state stay readable.
 */
#include "game/network/bots/bot_client.h"

#include <string>
#include <thread>
#include <utility>

#include "game/network/codec/frame.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/socket.h"

namespace network::bots {

namespace {

// 8 fractional bits and 256 voxels a chunk.
glm::ivec3 chunk_of(const glm::ivec3& position) { return position >> 16; }

IoError not_connected() { return IoError{framework::IoErrorKind::connection_aborted, std::string(kNotConnected)}; }

}  // namespace

// The downcast holds because connect, which builds the channel around a TcpMessageStream, is the
// one caller. stream_ does not own anything; it points into the channel and must be cleared with
// it.
BotClient::BotClient(std::unique_ptr<tcp::ClientChannel> channel)
    : channel_(std::move(channel)), stream_(static_cast<const tcp::TcpMessageStream*>(&channel_->stream())) {}

base::Result<BotClient, IoError> BotClient::connect(std::uint16_t port, std::chrono::milliseconds timeout,
                                                   std::optional<std::uint32_t> from) {
  std::optional<tcp::SocketAddress> local;
  // Port 0 lets the system choose a free local port; only the address is fixed.
  if (from) local = tcp::SocketAddress::ipv4(*from, 0);
  auto socket = tcp::connect(tcp::SocketAddress::loopback(port), timeout, local);
  if (!socket) return base::Err(std::move(socket).error());
  auto stream = tcp::TcpMessageStream::create(std::move(socket).value(), codec::DecodeLimits::client());
  if (!stream) return base::Err(std::move(stream).error());
  return BotClient(std::make_unique<tcp::ClientChannel>(std::move(stream).value()));
}

// Pumps at least once even with a zero timeout, and returns at once if the player is already
// known. It does not flush, and a time-out leaves the connection open.
base::Result<codec::Entity, IoError> BotClient::join(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!player_) {
    BR_TRY(pump());
    // An admission taken by the last pump counts even if the deadline has passed meanwhile.
    if (player_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Err(IoError{framework::IoErrorKind::timed_out, std::string(kNotAdmitted)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return *player_;
}

base::Result<void, IoError> BotClient::send_move(const game::world::Transform& transform,
                                                 const game::world::Velocity& velocity) {
  position_ = transform.position;
  return queue(framework::Message::make(entity::player::notify::UpdatePlayer{transform, velocity}));
}

base::Result<void, IoError> BotClient::send_destroy(const glm::ivec3& corner) {
  // BR_TRY returns early on failure, so edits_sent counts only edits the channel accepted.
  BR_TRY(queue(framework::Message::make(entity::player::notify::PlayerDestroyVolume{corner})));
  ++counts_.edits_sent;
  return {};
}

base::Result<void, IoError> BotClient::send_place(const glm::ivec3& corner, std::uint32_t material) {
  BR_TRY(queue(framework::Message::make(entity::player::notify::PlayerPlaceVolume{corner, material})));
  ++counts_.edits_sent;
  return {};
}

// Needs both the radius and a reported position. The position has 8 fractional bits and a chunk
// spans 256 voxels: voxel 300 is stored as 76800, and 76800 >> 16 is chunk 1; voxel -1 gives chunk
// -1.
base::Result<bool, IoError> BotClient::request_missing_chunks() {
  if (!radius_ || !position_) return false;
  const glm::ivec3 centre = chunk_of(*position_);
  // Comes before the in-flight test so that chunks left behind are forgotten even while an answer
  // is pending.
  held_.intersect(keep_offsets_.translated(centre));
  if (request_in_flight_) return false;
  ::chunk::ChunkMaskMap missing = request_offsets_.translated(centre);
  missing.subtract(held_);
  if (missing.empty()) return false;
  BR_TRY(queue(framework::Message::make(network::chunk::on::RequestChunks{::chunk::RegionSet{std::move(missing)}})));
  // Set only after queueing succeeded; otherwise a failed send would leave the bot waiting for an
  // answer to a request never made.
  request_in_flight_ = true;
  ++counts_.chunk_requests;
  return true;
}

base::Result<void, IoError> BotClient::send(const framework::Message& message) { return queue(message); }

base::Result<void, IoError> BotClient::queue(const framework::Message& message) {
  if (!channel_) return base::Err(not_connected());
  // messages_sent counts what the channel took; the bytes may not leave before flush.
  if (auto sent = channel_->send(message); !sent) {
    disconnect();
    return sent;
  }
  ++counts_.messages_sent;
  return {};
}

base::Result<void, IoError> BotClient::flush() {
  if (!channel_) return base::Err(not_connected());
  auto flushed = channel_->flush();
  // Done on failure too, so bytes written before the error are counted.
  sync_byte_counts();
  if (!flushed) disconnect();
  return flushed;
}

base::Result<std::size_t, IoError> BotClient::pump() {
  if (!channel_) return base::Err(not_connected());
  std::size_t taken = 0;
  for (;;) {
    auto received = channel_->receive();
    sync_byte_counts();
    if (!received) {
      disconnect();
      return base::Err(std::move(received).error());
    }
    // The outer result carries a connection error, the inner empty value means nothing more is
    // waiting. Messages taken before an error have already been applied, though their number is
    // not returned.
    if (!*received) return taken;
    take((*received)->message);
    ++taken;
  }
}

void BotClient::take(const framework::Message& message) {
  ++counts_.messages_received;
  if (auto index = codec::MessageRegistry::instance().index_of(message.type_id())) {
    ++counts_.received_by_type[*index];
  }
  if (auto entered = message.get<entity::player::on::PlayerEntered>()) {
    // The first PlayerEntered fixes the entity; later ones do not change it.
    if (!player_) player_ = entered->entity;
  } else if (auto radius = message.get<::chunk::on::SetProvokingRadius>()) {
    radius_ = radius->radius;
    // Both regions are kept relative to chunk zero and translated to the player's chunk at each
    // request, so moving does not rebuild them.
    auto [request, keep] = ::chunk::regions_in_radius(radius->radius);
    request_offsets_ = std::move(request);
    keep_offsets_ = std::move(keep);
  } else if (auto response = message.get<network::chunk::on::ChunksResponse>()) {
    for (const auto& entry : response->updates) held_.set_chunk(entry.position, true);
    counts_.chunks_received += response->updates.size();
    // Any ChunksResponse, even an empty one, allows the next request.
    request_in_flight_ = false;
  } else if (message.is<entity::player::on::PlayerAttemptEditTerrain>()) {
    ++counts_.edits_acknowledged;
  }
}

void BotClient::sync_byte_counts() {
  if (stream_ == nullptr) return;
  // The stream keeps running totals, so these are assigned, not added.
  counts_.bytes_received = stream_->bytes_read();
  counts_.bytes_sent = stream_->bytes_written();
}

void BotClient::disconnect() {
  // The order matters: the final totals are read while the stream still exists, then the pointer
  // is cleared before the channel is destroyed. A second call finds both null and does nothing.
  sync_byte_counts();
  stream_ = nullptr;
  channel_.reset();
}

}  // namespace network::bots
