#pragma once
// The hostile-peer run's players: a raw peer that writes whatever bytes a row wants and decodes what the server
// sends, a sound player (a bot client) that keeps playing beside it, and one row's attack, which keeps the sound
// player going whenever the row waits. Nothing here blocks on a socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/sanitizers.h"
#include "game/network/bots/bot_client.h"
#include "game/network/bots/hosted_server_test_support.h"
#include "game/network/codec/chunk_records.h"
#include "game/network/codec/frame.h"
#include "game/network/tcp/socket.h"
#include "game/network/tcp/tcp_test_support.h"

namespace server::hostile {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using network::tcp::testing::frame_of;

template <class M>
constexpr std::size_t index_of = network::codec::kMessageIndex<M>;

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes; 0 where absent.
inline std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::size_t kib = 0;
    if (key == field + ":" && status >> kib) return kib << 10;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The process's peak resident bytes since it started, or since the peak was last restarted.
inline std::size_t peak_resident_bytes() { return status_bytes("VmHWM"); }

// Restarts the process's peak resident memory from what it holds now (the kernel brings the peak down to the resident
// bytes when 5 is written to /proc/self/clear_refs) and returns that: a peak read against the one an earlier row or
// test reached would show nothing of a smaller one. Fails the test where the peak cannot be restarted.
inline std::size_t restart_peak_resident() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  const bool restarted = fd >= 0 && ::write(fd, "5", 1) == 1;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(restarted) << "the peak resident memory could not be restarted: " << std::strerror(error);
  return peak_resident_bytes();
}

// How far the peak rose over `start` (what restart_peak_resident returned). The kernel counts resident pages per CPU
// and sums them when read, so a peak that never rose may read a few pages below where it started: that is none.
inline std::size_t peak_growth_since(std::size_t start) {
  const std::size_t peak = peak_resident_bytes();
  return peak > start ? peak - start : 0;
}

// The process's resident bytes now.
inline std::size_t resident_bytes() { return status_bytes("VmRSS"); }

// Every chunk within four of the spawn point's: the 257 the server keeps loaded around it among them.
inline ::chunk::RegionSet spawn_chunks() {
  ::chunk::RegionSet set;
  for (int x = -4; x <= 4; ++x)
    for (int y = -4; y <= 4; ++y)
      for (int z = -4; z <= 4; ++z) set.masks.set_chunk({x, y, z}, true);
  return set;
}

// Every level-8 cell within eight keys of the origin: as large a request as a client could make.
inline ::chunk::RegionSet level8_cells() {
  ::chunk::RegionSet set;
  for (int x = -8; x <= 8; x += 4)
    for (int y = -8; y <= 8; y += 4)
      for (int z = -8; z <= 8; z += 4) set.masks.insert_or_assign({x, y, z}, ~0ull);
  return set;
}

// Level-`level` cells around the spawn point, a different 4 x 4 x 4 group on each call `n`, all within the reach
// the region loader answers.
inline ::chunk::RegionSet fresh_cells(std::uint8_t level, int n) {
  const int reach = level == 8 ? 12 : level == 9 ? 8 : 4;  // in groups of four cells: 12 KiB voxels or so
  const int side = 2 * reach / 4;
  ::chunk::RegionSet set;
  set.masks.insert_or_assign(
      {(n % side) * 4 - reach, ((n / side) % side) * 4 - reach, ((n / side / side) % side) * 4 - reach},
      ~std::uint64_t{0});
  return set;
}

// A peer on a raw socket: it writes whatever bytes a row wants and decodes what the server sends with the client's
// limits, keeping for each type how many arrived, the largest frame and the most entries one message carried, and
// the keys of the regions it was sent.
class RawPeer {
 public:
  explicit RawPeer(network::tcp::Socket socket, bool reads)
      : socket_(std::move(socket)), reads_(reads), reader_(network::codec::DecodeLimits::client()) {}

  // Queues whole frames and writes what the socket takes now; a peer that floods faster than the server reads
  // skips sends while a few MiB still wait (the test thread never blocks on a hostile socket).
  void send(const Bytes& bytes) {
    if (closed_ || pending_.size() > kMaxPending) return;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    drain();
  }
  void send(const network::codec::Message& message) { send(frame_of(message)); }
  void drain() {
    while (!closed_ && written_ < pending_.size()) {
      const ssize_t n = ::send(socket_.fd(), pending_.data() + written_, pending_.size() - written_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      } else {
        closed_ = true;  // reset by the server
      }
    }
    if (written_ == pending_.size() || written_ > kMaxPending) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written_));
      written_ = 0;
    }
  }
  bool sending() const { return written_ < pending_.size(); }

  // Takes what has arrived, without waiting. A peer that does not read takes nothing until it is closed.
  void pump() {
    drain();
    if (closed_ || !reads_) return;
    std::uint8_t piece[65536];
    for (;;) {
      const ssize_t n = ::recv(socket_.fd(), piece, sizeof(piece), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        break;
      }
      if (n < 0) break;
      buffer_.append({piece, static_cast<std::size_t>(n)});
    }
    for (;;) {
      const std::size_t before = buffer_.size();
      auto message = reader_.read_message(buffer_);
      ASSERT_TRUE(message.has_value()) << "the server sent a frame its clients refuse: " << message.error().text;
      if (!message->has_value()) break;
      note(**message, before - buffer_.size());
    }
  }

  // Closes the peer's socket and notes it as closed (the server sees the end of its stream).
  void close() {
    socket_.close();
    closed_ = true;
  }
  // Aborts the connection: the server's next read or write fails with a reset.
  void reset() {
    const linger abort_on_close{1, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    close();
  }

  // A peer that did not read so far starts to: a close by the server reaches it only behind everything the server
  // had already sent it.
  void start_reading() { reads_ = true; }

  bool closed() const { return closed_; }
  bool reads() const { return reads_; }
  bool joined() const { return count(index_of<entity::player::on::PlayerEntered>) != 0; }
  std::uint64_t count(std::size_t index) const { return counts_[index]; }
  std::size_t largest_frame(std::size_t index) const { return largest_frame_[index]; }
  std::size_t most_entries(std::size_t index) const { return most_entries_[index]; }
  const network::tcp::Socket& socket() const { return socket_; }
  bool was_sent(const ::chunk::RegionKey& key) const { return regions_sent_.contains(key); }

 private:
  void note(const network::codec::Message& message, std::size_t frame_bytes) {
    const std::size_t index = message.index();
    ++counts_[index];
    largest_frame_[index] = std::max(largest_frame_[index], frame_bytes);
    std::size_t entries = 0;
    if (auto* m = std::get_if<network::chunk::on::ChunksResponse>(&message)) entries = m->updates.size();
    if (auto* m = std::get_if<::chunk::on::RegionsLoaded>(&message)) {
      entries = m->regions.size();
      for (const auto& [key, region] : m->regions) regions_sent_.insert(key);
    }
    if (auto* m = std::get_if<network::ecs::on::RefreshEntities>(&message)) entries = m->records.size();
    most_entries_[index] = std::max(most_entries_[index], entries);
  }

  static constexpr std::size_t kMaxPending = std::size_t{1} << 20;

  network::tcp::Socket socket_;
  bool reads_;
  Bytes pending_;
  std::size_t written_ = 0;
  bool closed_ = false;
  network::codec::ReceiveBuffer buffer_;
  network::codec::FrameReader reader_;
  std::array<std::uint64_t, network::codec::kMessageTypeCount> counts_{};
  std::array<std::size_t, network::codec::kMessageTypeCount> largest_frame_{};
  std::array<std::size_t, network::codec::kMessageTypeCount> most_entries_{};
  absl::flat_hash_set<::chunk::RegionKey> regions_sent_;
};

// Where the sound player stands (fixed point): above the flat ground, inside the chunk at the origin.
const game::world::Transform kStand{{2 * 256, 240 * 256, 2 * 256}, {}};
// Where it edits: in the air of its own chunk, where no row edits.
constexpr glm::ivec3 kEditCorner{40, 200, 40};

// The sound player: every step it reports its place, keeps its chunks requested, places or removes one brush at
// kEditCorner once the last edit was acknowledged, and takes what arrived.
class SoundPlayer {
 public:
  explicit SoundPlayer(network::bots::BotClient bot) : bot_(std::move(bot)) {}

  void step() {
    if (!bot_.connected()) return;
    const auto now = Clock::now();
    bool ok = bot_.send_move(kStand, {}).has_value();
    if (ok) {
      const auto requested = bot_.request_missing_chunks();
      ok = requested.has_value();
      holds_its_chunks_ = ok && !*requested && !bot_.chunk_request_in_flight() && bot_.provoking_radius().has_value();
    }
    const auto& counts = bot_.counts();
    if (ok && counts.edits_acknowledged == counts.edits_sent && now - last_edit_ > 200ms) {
      ok = (counts.edits_sent % 2 == 0 ? bot_.send_place(kEditCorner, 1) : bot_.send_destroy(kEditCorner)).has_value();
      last_edit_ = now;
    }
    ok = ok && bot_.flush().has_value();
    const std::uint64_t times_before = time_count();
    if (ok) {
      auto pumped = bot_.pump();
      if (!pumped) lost_ = pumped.error().text;
    } else {
      lost_ = "the connection failed while sending";
    }
    if (time_count() != times_before) {
      longest_silence_ = std::max(longest_silence_, now - last_time_);
      last_time_ = now;
    }
  }

  // Starts a row's measures: the silence is counted from now.
  void restart() {
    last_time_ = Clock::now();
    longest_silence_ = {};
  }
  // The silence so far, the current one included.
  Clock::duration longest_silence() const { return std::max(longest_silence_, Clock::now() - last_time_); }
  std::uint64_t time_count() const { return bot_.counts().received_by_type[index_of<timing::world::on::SetTime>]; }
  std::uint64_t updates_received() const {
    return bot_.counts().received_by_type[index_of<network::chunk::on::ChunksUpdated>];
  }
  const network::bots::BotCounts& counts() const { return bot_.counts(); }
  const std::string& lost() const { return lost_; }
  bool connected() const { return bot_.connected(); }
  // Whether it held every chunk of its surroundings at its last step: the server has loaded them all.
  bool holds_its_chunks() const { return holds_its_chunks_; }

 private:
  network::bots::BotClient bot_;
  Clock::time_point last_edit_{};
  Clock::time_point last_time_ = Clock::now();
  Clock::duration longest_silence_{};
  std::string lost_;
  bool holds_its_chunks_ = false;
};

// One row's run: the hostile peers it opened, and play that keeps the sound player going while the row waits.
class Attack {
 public:
  Attack(network::bots::testing::HostedServer& server, std::uint16_t port, SoundPlayer& player)
      : server_(server), port_(port), player_(player) {}

  // A new connection to the server; `reads` false makes a peer that never reads what the server sends.
  RawPeer& connect(bool reads = true) {
    auto socket = network::tcp::connect(network::tcp::SocketAddress::loopback(port_), 5000ms);
    EXPECT_TRUE(socket.has_value()) << socket.error().text;
    peers_.push_back(std::make_unique<RawPeer>(std::move(socket).value(), reads));
    return *peers_.back();
  }
  // `count` connections that never read, each with a small receive buffer, so that what the server sends them backs
  // up at once.
  std::vector<RawPeer*> connect_never_reading(int count) {
    std::vector<RawPeer*> peers;
    for (int i = 0; i < count; ++i) {
      RawPeer& peer = connect(/*reads=*/false);
      const int small = 4096;
      ::setsockopt(peer.socket().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      peers.push_back(&peer);
    }
    return peers;
  }
  // Plays while `peers` ask, every step, for the largest answers there are (the chunks around the spawn point and
  // level-8 regions) and read none, until every one of them has been dropped; false if one is still connected after
  // `limit` (a plain build's, as for play_until).
  bool ask_until_dropped(const std::vector<RawPeer*>& peers, Clock::duration limit) {
    const Bytes chunks = frame_of(network::chunk::on::RequestChunks{spawn_chunks()});
    const Bytes regions = frame_of(::chunk::on::RequestRegions{8, level8_cells()});
    return play_until(
        [&] {
          for (RawPeer* peer : peers) {
            peer->send(chunks);
            peer->send(regions);
          }
          return std::all_of(peers.begin(), peers.end(), [](RawPeer* p) { return p->closed(); });
        },
        limit);
  }
  // A connection the server has admitted as a player.
  RawPeer& join() {
    RawPeer& peer = connect();
    EXPECT_TRUE(play_until([&] { return peer.joined(); }, 10s)) << "the server did not admit the peer";
    return peer;
  }

  // One step of play: the sound player's, and every reading peer takes what arrived.
  void step() {
    player_.step();
    for (auto& peer : peers_) peer->pump();
    std::this_thread::sleep_for(3ms);
  }
  // `limit` is a plain build's; an instrumented build gets kTimeScale times as long.
  bool play_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit * base::kTimeScale;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      step();
    }
    return true;
  }
  // Plays until the server has run `count` more ticks, calling `each_tick` once for each of them: at the start, and
  // once for every tick the server ran since the last call (several calls at once when this thread was held), so
  // that what a row sends, and what it counts, goes by the server's ticks however busy the machine is. Fails the
  // test and returns false if the ticks did not come within `limit` (a plain build's, as for play_until).
  bool play_ticks(std::size_t count, Clock::duration limit, const std::function<void()>& each_tick) {
    const std::size_t first = ticks();
    const auto deadline = Clock::now() + limit * base::kTimeScale;
    std::size_t calls = 0;
    for (;;) {
      const std::size_t ran = ticks() - first;
      if (ran >= count) return true;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the server ran " << ran << " of " << count << " ticks in time";
        return false;
      }
      for (; calls <= ran; ++calls) each_tick();
      step();
    }
  }
  // Plays for `duration`, calling `each_tick` about every 25 ms (the server's tick).
  void play_for(Clock::duration duration, const std::function<void()>& each_tick = {}) {
    const auto end = Clock::now() + duration;
    auto next = Clock::now();
    while (Clock::now() < end) {
      if (each_tick && Clock::now() >= next) {
        each_tick();
        next += 25ms;
      }
      step();
    }
  }

  // Messages of one type the sound player has received.
  std::uint64_t sound_count(std::size_t index) const { return player_.counts().received_by_type[index]; }
  // Server ticks since the row began.
  std::size_t ticks() const { return server_.tick_count(); }
  std::vector<std::unique_ptr<RawPeer>>& peers() { return peers_; }

 private:
  network::bots::testing::HostedServer& server_;
  std::uint16_t port_;
  SoundPlayer& player_;
  std::vector<std::unique_ptr<RawPeer>> peers_;
};

}  // namespace server::hostile
