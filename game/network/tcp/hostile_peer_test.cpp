// Hostile peers over real loopback sockets: each is dropped alone, a well-behaved peer beside it keeps being served,
// and the server's memory stays bounded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "game/network/codec/codec_test_support.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/listener_test_support.h"

namespace network::tcp {
namespace {

using ::testing::HasSubstr;
using namespace testing;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

Bytes update_frame(int n) { return frame_of(update(n)); }

TEST(HostilePeers, FastSenderGetsItsShareOfEachPassAndTheOthersTheirs) {
  ServerHarness server;
  Socket fast = server.connect();
  Socket other = server.connect();
  server.tick();
  ASSERT_EQ(journal.peers.size(), 2u);
  Bytes flood;
  const int count = 2000;
  for (int i = 0; i < count; ++i) {
    const Bytes frame = update_frame(i);
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(write_all(fast, flood));
  ASSERT_TRUE(write_all(other, update_frame(7)));
  ASSERT_TRUE(eventually([&] {
    server.tick();
    return !journal.updates[journal.peers[1].id().number()].empty();
  }));
  EXPECT_LE(journal.updates[journal.peers[0].id().number()].size(), 4 * kServerPassLimits.messages_per_pass);
  ASSERT_TRUE(eventually([&] {
    server.tick();
    return journal.updates[journal.peers[0].id().number()].size() == static_cast<std::size_t>(count);
  }));
  EXPECT_EQ(journal.updates[journal.peers[0].id().number()], [&] {
    std::vector<int> all;
    for (int i = 0; i < count; ++i) all.push_back(i);
    return all;
  }());
}

TEST(HostilePeers, ConnectionFloodIsTakenSixteenPerTickUpToTheCap) {
  ServerHarness server;
  std::vector<Socket> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(server.connect());
  server.tick();
  EXPECT_EQ(server.peer_count(), kMaxAcceptsPerTick);
  EXPECT_TRUE(eventually([&] {
    const std::size_t before = server.peer_count();
    server.tick();
    EXPECT_LE(server.peer_count() - before, kMaxAcceptsPerTick);
    return server.peer_count() == 40u;
  }));

  // Past the cap, connections are closed as they are taken.
  while (flood.size() < kMaxConnections + 4) {
    for (std::size_t i = 0; i < kMaxAcceptsPerTick && flood.size() < kMaxConnections + 4; ++i) {
      flood.push_back(server.connect());
    }
    server.tick();
  }
  for (int i = 0; i < 4; ++i) server.tick();
  EXPECT_EQ(server.peer_count(), kMaxConnections);
  for (std::size_t i = kMaxConnections; i < flood.size(); ++i) EXPECT_TRUE(closed_by_peer(flood[i])) << i;
}

struct HostileCase {
  const char* name;
  // What the hostile peer does at tick t, on its own socket.
  std::function<void(Socket& hostile, int t)> act;
  bool server_sends_bulk = false;  // the server sends the hostile peer 1 MiB per tick
  timing::Duration clock_step{};   // the server clock moves this much per tick
  int max_ticks = 20;
  IoErrorKind kind = IoErrorKind::other;
  const char* text = "";  // a fragment of the drop's text
};

void write_or_fail(Socket& socket, const Bytes& bytes) { ASSERT_TRUE(write_all(socket, bytes)); }

const HostileCase kCases[] = {
    {"announces_a_4_GiB_frame",
     [](Socket& h, int t) {
       if (t == 0) write_or_fail(h, Bytes{7, 0, 0xFF, 0xFF, 0xFF, 0xFF});
     },
     false,
     {},
     20,
     IoErrorKind::invalid_data,
     "exceeds the limit"},
    {"sends_a_type_only_servers_send",
     [](Socket& h, int t) {
       if (t == 0) write_or_fail(h, frame_of(network::ecs::on::SynchronizeEntities{{}, 1}));
     },
     false,
     {},
     20,
     IoErrorKind::invalid_data,
     "Unexpected deserialization type 16"},
    {"sends_an_unknown_type",
     [](Socket& h, int t) {
       if (t == 0) write_or_fail(h, Bytes{0x40, 0, 0, 0, 0, 0});
     },
     false,
     {},
     20,
     IoErrorKind::invalid_data,
     "Unrecognized deserialization type"},
    {"sends_a_decompression_bomb",
     [](Socket& h, int t) {
       if (t == 0) write_or_fail(h, codec::testing::frame_around(2, Bytes(std::size_t{16} << 20, 0)));
     },
     false,
     {},
     20,
     IoErrorKind::invalid_data,
     ""},
    {"stays_idle_after_connecting", [](Socket&, int) {}, false, timing::Duration::from_secs(1), 20,
     IoErrorKind::connection_aborted, "The connection timed out."},
    {"stops_half_way_through_a_frame",
     [](Socket& h, int t) {
       const Bytes frame = update_frame(1);
       if (t == 0) write_or_fail(h, Bytes(frame.begin(), frame.begin() + 9));
     },
     false, timing::Duration::from_secs(1), 20, IoErrorKind::connection_aborted, "The connection timed out."},
    {"closes_its_side",
     [](Socket& h, int t) {
       if (t != 0) return;
       write_or_fail(h, update_frame(1));
       shutdown(h.fd(), SHUT_WR);
     },
     false,
     {},
     20,
     IoErrorKind::unexpected_eof,
     "closed the connection"},
    {"resets_the_connection",
     [](Socket& h, int t) {
       if (t != 0) return;
       const linger abort_on_close{1, 0};
       setsockopt(h.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
       h.close();
     },
     false,
     {},
     20,
     IoErrorKind::connection_reset,
     ""},
    {"never_reads", [](Socket&, int) {}, true, {}, 200, IoErrorKind::other, "not reading"},
};

// Radii of the SetProvokingRadius messages in `bytes`, markers skipped.
std::vector<int> radii(const Bytes& bytes) {
  const auto all = codec::testing::read_all(bytes, codec::DecodeLimits::client());
  EXPECT_FALSE(all.error.has_value());
  std::vector<int> out;
  for (const auto& m : all.messages) {
    if (const auto* r = std::get_if<::chunk::on::SetProvokingRadius>(&m)) out.push_back(static_cast<int>(r->radius));
  }
  return out;
}

std::vector<int> count_to(int n) {
  std::vector<int> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i;
  return out;
}

class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, IsDroppedAloneWhileTheOtherPeerIsServed) {
  const HostileCase& c = GetParam();
  const std::size_t resident_before = resident_bytes();
  ServerHarness server;
  Socket good = server.connect();
  server.tick();
  Socket hostile = server.connect();
  server.tick();
  ASSERT_EQ(journal.peers.size(), 2u);
  const framework::PeerId good_id = journal.peers[0].id();
  const framework::PeerId hostile_id = journal.peers[1].id();
  const framework::Message bulk = framework::Message::make(bulky(std::size_t{1} << 20));

  // Each tick the good peer sends one update and is sent one radius; the hostile peer does its thing.
  int ticks = 0;
  Bytes good_received;
  auto tick = [&] {
    ASSERT_TRUE(write_all(good, update_frame(ticks)));
    if (!journal.gone.contains(hostile_id.number())) c.act(hostile, ticks);
    server.context.handle().raise(framework::SendToPeer{
        framework::Message::make(::chunk::on::SetProvokingRadius{static_cast<std::uint32_t>(ticks)}), {good_id}});
    if (c.server_sends_bulk) server.context.handle().raise(framework::SendToPeer{bulk, {hostile_id}});
    // The good peer's update crosses a real socket, and on a busy machine it may reach the server ticks after it
    // was written; the clock, moved by hand a second a tick, would count that as seconds of silence. So the server
    // ticks on the same instant until it has read this tick's update, and only then does the clock move.
    const auto read_so_far = [&] { return journal.updates[good_id.number()].size(); };
    const bool read = eventually([&] {
      server.tick();
      return read_so_far() > static_cast<std::size_t>(ticks);
    });
    ASSERT_TRUE(read) << "the server read " << read_so_far() << " of the good peer's " << ticks + 1 << " updates";
    server.clock->advance(c.clock_step);
    server.tick();
    const Bytes got = read_available(good, std::chrono::milliseconds(0));
    good_received.insert(good_received.end(), got.begin(), got.end());
    ++ticks;
  };
  while (ticks < c.max_ticks && !journal.gone.contains(hostile_id.number()) && !HasFatalFailure()) tick();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(journal.gone.contains(hostile_id.number())) << "still connected after " << ticks << " ticks";
  const framework::IoError& error = journal.gone.at(hostile_id.number());
  EXPECT_EQ(error.kind, c.kind) << error.text;
  EXPECT_THAT(error.text, HasSubstr(c.text));

  // The good peer is still there; everything it sent arrives in order and everything sent to it reaches it.
  for (int more = 0; more < 3 && !HasFatalFailure(); ++more) tick();
  if (HasFatalFailure()) return;
  EXPECT_EQ(journal.updates[good_id.number()], count_to(ticks));
  EXPECT_TRUE(eventually([&] {
    const Bytes rest = read_available(good, std::chrono::milliseconds(0));
    good_received.insert(good_received.end(), rest.begin(), rest.end());
    return radii(good_received).size() >= static_cast<std::size_t>(ticks);
  }));
  EXPECT_EQ(radii(good_received), count_to(ticks));
  EXPECT_FALSE(journal.gone.contains(good_id.number()));
  EXPECT_EQ(server.peer_count(), 1u);
  // The process allocator keeps freed pages resident, so this bounds the peak of the pass, not what is still live:
  // a 64 MiB unsent cap, the write buffer's growth and the frames in flight stay well below it (a peer that is never
  // dropped fails the check above instead).
  const std::size_t resident_after = resident_bytes();
  EXPECT_LT(resident_after, resident_before + (std::size_t{384} << 20));
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePeer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace network::tcp
