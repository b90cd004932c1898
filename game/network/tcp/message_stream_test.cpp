// The TCP message stream and its channels over real loopback connections.

#include "game/network/tcp/message_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/tcp_test_support.h"

namespace network::tcp {
namespace {

using entity::player::notify::UpdatePlayer;
using framework::Message;
using network::on::ChannelFlushed;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Receives until something other than "nothing" comes, at most kWait.
ReceiveResult receive_something(framework::MessageStream& stream) {
  ReceiveResult last = std::optional<framework::Received>();
  eventually([&] {
    last = stream.receive();
    return !last || last->has_value();
  });
  return last;
}

// What a server sends in these tests: a provoking radius of n.
Message radius(int n) { return Message::make(::chunk::on::SetProvokingRadius{static_cast<std::uint32_t>(n)}); }
Bytes radius_frame(int n) { return frame_of(::chunk::on::SetProvokingRadius{static_cast<std::uint32_t>(n)}); }

int radius_of(const ReceiveResult& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  if (!r || !r->has_value()) return -1;
  return static_cast<int>((*r)->message.get<::chunk::on::SetProvokingRadius>()->radius);
}

void set_buffer(const Socket& socket, int option, int size) {
  ASSERT_EQ(setsockopt(socket.fd(), SOL_SOCKET, option, &size, sizeof(size)), 0);
}

// A socket that cannot take TCP options: the server drops only that connection, the client stops.
TEST(TcpMessageStreamDeathTest, SocketWithoutTcpOptionsFailsTheServerAndStopsTheClient) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket server(fds[0]), client(fds[1]);
  auto channel = create_server_channel(std::move(server));
  ASSERT_FALSE(channel.has_value());
  EXPECT_THAT(channel.error().text, ::testing::StartsWith(std::string(kNodelayFailed)));
  EXPECT_DEATH(TcpMessageStream::connect_client(std::move(client)), "Failed to set stream to nodelay mode. ");
}

TEST(TcpMessageStream, ServerFlushWritesTheFramesAndOneMarkerAndACleanFlushNothing) {
  Connection c = connect_pair();
  auto server = create_server_channel(std::move(c.server)).value();
  ASSERT_TRUE(server->flush());
  EXPECT_THAT(read_available(c.client), IsEmpty());

  ASSERT_TRUE(server->send(radius(1)));
  ASSERT_TRUE(server->flush());
  const Bytes expected = radius_frame(1) + frame_of(ChannelFlushed{});
  EXPECT_EQ(read_exactly(c.client, expected.size()), expected);
  ASSERT_TRUE(server->flush());
  EXPECT_THAT(read_available(c.client), IsEmpty());
  // The frames and the marker, as the socket took them.
  EXPECT_EQ(static_cast<const TcpMessageStream&>(server->stream()).bytes_written(), expected.size());
}

TEST(TcpMessageStream, FramesArrivingInPiecesComeWholeWithTheirSizeOnTheStream) {
  Connection c = connect_pair();
  auto stream = stream_over(std::move(c.client), codec::DecodeLimits::client());
  const Bytes frame = radius_frame(9);
  const std::size_t cuts[] = {1, 3, 2};  // the index split, then the length split
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    ASSERT_TRUE(write_all(c.server, Bytes(frame.begin() + at, frame.begin() + at + cut)));
    at += cut;
    auto r = stream->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  ASSERT_TRUE(write_all(c.server, Bytes(frame.begin() + at, frame.end())));
  auto r = receive_something(*stream);
  EXPECT_EQ(radius_of(r), 9);
  EXPECT_EQ((*r)->bytes, frame.size());
  EXPECT_EQ(stream->received_bytes(), 0u);
  EXPECT_EQ(stream->bytes_read(), frame.size());
  EXPECT_EQ(stream->bytes_written(), 0u);
}

// A peer's share of a server pass is counted in these sizes: a frame that inflates counts what it decoded to, one
// that does not its bytes on the stream (above).
TEST(TcpMessageStream, FrameThatInflatesCountsItsDecodedSize) {
  Connection c = connect_pair();
  auto stream = stream_over(std::move(c.server), codec::DecodeLimits::server());
  // A region request naming one block 40,000 times: a few hundred bytes on the wire, 800,009 decoded.
  Bytes payload = Bytes{9} + codec::testing::le64(40000);
  const Bytes entry = Bytes(12, 0) + codec::testing::le64(1);
  for (int i = 0; i < 40000; ++i) payload.insert(payload.end(), entry.begin(), entry.end());
  const Bytes frame = codec::testing::frame_around(2, payload);
  ASSERT_LT(frame.size(), 1000u);
  ASSERT_TRUE(write_all(c.client, frame));
  auto r = receive_something(*stream);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "nothing" : r.error().text);
  ASSERT_TRUE((*r)->message.is<::chunk::on::RequestRegions>());
  EXPECT_GE((*r)->bytes, payload.size());
}

TEST(TcpMessageStream, ReadsOnlyUntilAWholeFrameIsThere) {
  Connection c = connect_pair();
  auto stream = stream_over(std::move(c.server), codec::DecodeLimits::server());
  Bytes many;
  for (int i = 0; i < 2000; ++i) many = many + frame_of(update(i));
  ASSERT_TRUE(write_all(c.client, many));
  for (int i = 0; i < 2000; ++i) {
    auto r = receive_something(*stream);
    ASSERT_TRUE(r.has_value() && r->has_value()) << i;
    ASSERT_EQ((*r)->message.get<UpdatePlayer>()->transform.position.x, i);
    ASSERT_LE(stream->received_bytes(), kReceivePieceSize);
  }
}

TEST(TcpMessageStream, PeerClosingHandsOutItsWholeFramesThenEndsTheConnection) {
  Connection c = connect_pair();
  auto client = TcpMessageStream::connect_client(std::move(c.client));
  const Bytes half = radius_frame(3);
  ASSERT_TRUE(write_all(c.server, radius_frame(1) + radius_frame(2) + frame_of(ChannelFlushed{}) +
                                      Bytes(half.begin(), half.begin() + 5)));
  c.server.close();
  EXPECT_EQ(radius_of(receive_something(*client)), 1);
  EXPECT_EQ(radius_of(client->receive()), 2);
  auto end = receive_something(*client);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), (IoError{IoErrorKind::unexpected_eof, std::string(kPeerClosed)}));
}

TEST(TcpMessageStream, ResetEndsReceivingAndSendingWithErrorsNotASignal) {
  // Both ways bytes reach the socket: sent at once, and drained from the pending-send buffer.
  for (const bool bytes_waiting : {false, true}) {
    SCOPED_TRACE(bytes_waiting ? "bytes waiting" : "nothing waiting");
    Connection c = connect_pair();
    if (bytes_waiting) set_buffer(c.server, SO_SNDBUF, 4096);
    auto stream = stream_over(std::move(c.server), codec::DecodeLimits::server());
    for (int i = 0; bytes_waiting && stream->pending_send_bytes() == 0 && i < 100; ++i) {
      for (int j = 0; j < 1000; ++j) ASSERT_TRUE(stream->send(radius(j)));
      ASSERT_TRUE(stream->flush());
    }
    ASSERT_EQ(stream->pending_send_bytes() > 0, bytes_waiting);
    const linger abort_on_close{1, 0};
    ASSERT_EQ(setsockopt(c.client.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)), 0);
    c.client.close();

    auto r = receive_something(*stream);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::connection_reset);
    // SIGPIPE is not ignored here: a send that raised it would end the test.
    bool failed = eventually([&] {
      if (!stream->send(Message::make(::chunk::on::SetProvokingRadius{3}))) return true;
      return !stream->flush();
    });
    EXPECT_TRUE(failed);
  }
}

// A flush the socket refuses returns the error and keeps the frames it could not write in the write buffer.
TEST(TcpMessageStream, AFailedFlushKeepsTheWriteBuffer) {
  Connection c = connect_pair();
  auto stream = stream_over(std::move(c.server), codec::DecodeLimits::server());
  ASSERT_TRUE(stream->send(radius(1)));
  ASSERT_TRUE(stream->send(radius(2)));
  const std::size_t framed = (radius_frame(1) + radius_frame(2)).size();
  ASSERT_EQ(stream->unsent_bytes(), framed);
  ASSERT_EQ(::shutdown(stream->socket().fd(), SHUT_WR), 0);  // every send fails from now on: a broken pipe
  auto flushed = stream->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), system_error(EPIPE));
  EXPECT_EQ(stream->unsent_bytes(), framed);
  EXPECT_EQ(stream->pending_send_bytes(), 0u);
  EXPECT_EQ(stream->bytes_written(), 0u);
}

TEST(TcpMessageStream, AnnouncedLengthPastTheLimitIsRefusedBeforeItIsBuffered) {
  Connection c = connect_pair();
  auto stream = stream_over(std::move(c.server), codec::DecodeLimits::server());
  ASSERT_TRUE(write_all(c.client, Bytes{7, 0, 0xFF, 0xFF, 0xFF, 0xFF} + Bytes(200000, 0xAB)));
  auto r = receive_something(*stream);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_LE(stream->received_bytes(), kReceivePieceSize);
}

TEST(TcpMessageStream, FullSocketKeepsOrderAcrossFlushesThenAPeerThatNeverReadsHitsTheCap) {
  Connection c = connect_pair();
  set_buffer(c.server, SO_SNDBUF, 4096);
  auto server = create_server_channel(std::move(c.server)).value();
  auto& stream = static_cast<TcpMessageStream&>(server->stream());

  // Five flushes while the peer does not read: the socket fills and the rest waits in order. The first is large
  // and the socket takes only its head: the rest of that very buffer waits, behind nothing, with what was sent of it
  // skipped; the smaller ones after it are gathered behind.
  int sent = 0;
  int flushes = 0;
  for (; flushes < 5; ++flushes) {
    for (int i = 0; i < (flushes == 0 ? 200000 : 40000); ++i) ASSERT_TRUE(server->send(radius(sent++)));
    ASSERT_TRUE(server->flush());
    if (flushes == 0) {
      ASSERT_GT(stream.pending_send_bytes(), std::size_t{1} << 20);
    }
  }
  EXPECT_GT(stream.pending_send_bytes(), std::size_t{1} << 20);
  EXPECT_GE(stream.send_buffer_bytes(), stream.pending_send_bytes());

  // The peer reads until the socket is empty; a flush with nothing sent since the last one still leaves what waits
  // untouched.
  Bytes received = read_available(c.client);
  const std::size_t waiting = stream.pending_send_bytes();
  ASSERT_TRUE(server->flush());
  EXPECT_EQ(stream.pending_send_bytes(), waiting);

  // Each further flush after a send drains what waits before its own frames.
  for (int round = 0; round < 2000 && (stream.pending_send_bytes() > 0 || round == 0); ++round) {
    received = received + read_available(c.client, std::chrono::milliseconds(2));
    ASSERT_TRUE(server->send(radius(sent++)));
    ASSERT_TRUE(server->flush());
    ++flushes;
  }
  ASSERT_EQ(stream.pending_send_bytes(), 0u);
  // Drained, the buffer that grew while the peer lagged gives its memory back.
  EXPECT_LE(stream.send_buffer_bytes(), std::size_t{1} << 20);
  std::size_t total = static_cast<std::size_t>(flushes) * frame_of(ChannelFlushed{}).size();
  for (int n = 0; n < sent; ++n) total += radius_frame(n).size();
  ASSERT_LE(received.size(), total);
  received = received + read_exactly(c.client, total - received.size());
  const auto all = codec::testing::read_all(received, codec::DecodeLimits::client());
  ASSERT_FALSE(all.error.has_value());
  int next = 0, markers = 0;
  for (const codec::Message& m : all.messages) {
    if (std::holds_alternative<ChannelFlushed>(m)) {
      ++markers;
      continue;
    }
    ASSERT_EQ(std::get<::chunk::on::SetProvokingRadius>(m).radius, static_cast<std::uint32_t>(next++));
  }
  EXPECT_EQ(next, sent);
  EXPECT_EQ(markers, flushes);
  // Bytes that waited count once, when the socket took them.
  EXPECT_EQ(stream.bytes_written(), total);

  // Now the peer stops reading for good: past 64 MiB waiting, sending fails and the peer can be dropped.
  const Message big = Message::make(bulky(std::size_t{1} << 20));
  std::optional<IoError> error;
  for (int i = 0; i < 80 && !error; ++i) {
    if (auto r = server->send(big); !r)
      error = r.error();
    else if (auto f = server->flush(); !f)
      error = f.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->text, HasSubstr("not reading"));
  EXPECT_LE(stream.unsent_bytes(), kMaxUnsentBytes + (std::size_t{2} << 20));
  // What it holds in memory for the peer counts the room its buffers keep, not only the bytes waiting.
  EXPECT_GE(stream.send_buffer_bytes(), stream.unsent_bytes());
  EXPECT_GT(stream.send_buffer_bytes(), stream.pending_send_bytes());
}

// What waits for a lagging peer is freed as the socket takes it, not only once all of it is sent: a peer catching up
// slowly holds less and less of the server's memory (and of its bound over all peers).
TEST(TcpMessageStream, WhatWaitsIsFreedAsItIsSent) {
  Connection c = connect_pair();
  set_buffer(c.server, SO_SNDBUF, 4096);
  auto server = create_server_channel(std::move(c.server)).value();
  auto& stream = static_cast<TcpMessageStream&>(server->stream());
  int sent = 0;
  for (int flushes = 0; flushes < 8; ++flushes) {
    for (int i = 0; i < 40000; ++i) ASSERT_TRUE(server->send(radius(sent++)));
    ASSERT_TRUE(server->flush());
  }
  const std::size_t waiting = stream.pending_send_bytes();
  const std::size_t held = stream.send_buffer_bytes();
  ASSERT_GT(waiting, std::size_t{1} << 20);
  for (int round = 0; round < 2000 && stream.pending_send_bytes() > waiting / 2; ++round) {
    (void)read_available(c.client, std::chrono::milliseconds(1));
    ASSERT_TRUE(server->send(radius(sent++)));  // a flush with nothing sent since the last leaves what waits
    ASSERT_TRUE(server->flush());
  }
  ASSERT_LE(stream.pending_send_bytes(), waiting / 2);
  EXPECT_LT(stream.send_buffer_bytes(), held * 3 / 4) << "held " << held << " bytes for " << waiting << " waiting";
}

// Players that took everything sent to them hold nothing against the bound over all peers, however large the write
// buffers their answers left behind for the next flush; a peer that never reads still passes the bound and goes.
TEST(TcpMessageStream, SoundPeersWithRoomKeptAreNotDroppedPastTheBoundOverAllPeersANeverReadingPeerIs) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>());
  const auto holds = [&](const framework::PeerId& id) { return context.get<framework::PeerPool>()->contains(id); };
  context.get<framework::PeerPool>()->set_unsent_bound(std::size_t{32} << 20);
  auto threads = std::make_shared<SendThreads>(2);
  // Each sound peer's buffer keeps about 1 MiB of room: together well past the bound.
  constexpr int kSound = 48;
  std::vector<Socket> clients;
  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  for (int i = 0; i <= kSound; ++i) {
    Connection c = connect_pair();
    if (i == kSound) {
      set_buffer(c.server, SO_SNDBUF, 4096);
      set_buffer(c.client, SO_RCVBUF, 4096);
    }
    clients.push_back(std::move(c.client));
    peers.push_back(context.get<framework::PeerPool>()->add_peer(
        create_server_channel(std::move(c.server), timing::steady_clock(), threads).value()));
    ids.push_back(peers.back().id());
  }
  const Message answer = Message::make(bulky(500000));
  const std::size_t expected = frame_of(bulky(500000)).size() + frame_of(ChannelFlushed{}).size();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kSound; ++i) context.flush(framework::SendToPeer{answer, {ids[i]}});
    context.flush(framework::FlushPeers{});
    for (int i = 0; i < kSound; ++i) ASSERT_EQ(read_exactly(clients[i], expected).size(), expected) << i;
  }
  // Every byte taken; the pool looks again at each flush.
  for (int i = 0; i < 10; ++i) {
    context.flush(framework::FlushPeers{});
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < kSound; ++i) EXPECT_TRUE(holds(ids[i])) << "sound peer " << i << " was dropped";

  // The last peer never reads: what waits for it passes the bound, and it alone goes.
  const Message big = Message::make(bulky(std::size_t{2} << 20, 7));
  EXPECT_TRUE(eventually([&] {
    context.flush(framework::SendToPeer{big, {ids[kSound]}}, framework::FlushPeers{});
    return !holds(ids[kSound]);
  })) << "a peer that never reads was kept";
  for (int i = 0; i < kSound; ++i) EXPECT_TRUE(holds(ids[i])) << "sound peer " << i << " was dropped";
}

// A broadcast is framed once for all its recipients; each still receives exactly the bytes its own framing gives,
// in order with what was sent to it alone, whether the channels frame on the sending thread or on send threads.
class Broadcast : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Broadcast, EveryRecipientReceivesTheBytesOfItsOwnFraming) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>());
  auto threads = GetParam() == 0 ? nullptr : std::make_shared<SendThreads>(GetParam());
  constexpr int kPeers = 3;
  std::vector<Socket> clients;
  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  for (int i = 0; i < kPeers; ++i) {
    Connection c = connect_pair();
    clients.push_back(std::move(c.client));
    peers.push_back(context.get<framework::PeerPool>()->add_peer(
        create_server_channel(std::move(c.server), timing::steady_clock(), threads).value()));
    ids.push_back(peers.back().id());
  }
  const Message chunks = Message::make(bulky(20000, 3));
  const Message radius = Message::make(::chunk::on::SetProvokingRadius{6});
  const std::vector<Message> alone{Message::make(UpdatePlayer{}), Message::make(update(2)), Message::make(update(3))};
  context.flush(framework::SendToPeer{chunks, ids});
  for (int i = 0; i < kPeers; ++i) context.flush(framework::SendToPeer{alone[i], {ids[i]}});
  context.flush(framework::SendToPeer{radius, {ids[2], ids[0]}}, framework::SendToPeer{chunks, ids},
                framework::FlushPeers{});

  const auto frame = [](const Message& message) {
    Bytes out;
    EXPECT_TRUE(codec::MessageRegistry::instance().serialize(message, out));
    return out;
  };
  const Bytes flushed = frame(Message::make(ChannelFlushed{}));
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    const Bytes radius_if_sent = i == 1 ? Bytes{} : frame(radius);
    const Bytes expected = frame(chunks) + frame(alone[i]) + radius_if_sent + frame(chunks) + flushed;
    EXPECT_EQ(read_exactly(clients[i], expected.size()), expected);
    EXPECT_THAT(read_available(clients[i], 20ms), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(SendThreads, Broadcast, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("OnTheSendingThread")
                                                  : std::to_string(info.param) + "SendThreads";
                         });

}  // namespace
}  // namespace network::tcp
