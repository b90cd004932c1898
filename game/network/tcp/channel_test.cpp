// The channel decisions over in-process channel ends, with a clock moved by hand.

#include "game/network/tcp/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/memory.h"
#include "base/sanitizers.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/tcp_test_support.h"

namespace network::tcp {
namespace {

using entity::player::notify::UpdatePlayer;
using framework::Message;
using framework::MessageStream;
using network::on::ChannelFlushed;
using timing::Duration;

constexpr Duration s(std::uint64_t secs) { return Duration::from_secs(secs); }
constexpr Duration s_1ns(std::uint64_t secs) { return Duration{secs, 1}; }

Message update_message(int n) { return Message::make(testing::update(n)); }
Message marker() { return Message::make(ChannelFlushed{}); }

// What a raw end receives now: the position x of each UpdatePlayer, -1 for a marker.
std::vector<int> drain(MessageStream& raw) {
  std::vector<int> got;
  for (;;) {
    auto r = raw.receive();
    EXPECT_TRUE(r.has_value());
    if (!r || !r->has_value()) return got;
    const Message& m = (*r)->message;
    got.push_back(m.is<ChannelFlushed>() ? -1 : m.get<UpdatePlayer>()->transform.position.x);
  }
}

void send_now(MessageStream& raw, std::initializer_list<Message> messages) {
  for (const Message& m : messages) ASSERT_TRUE(raw.send(m));
  ASSERT_TRUE(raw.flush());
}

// -1: nothing; else the delivered UpdatePlayer's x.
int next(MessageStream& channel) {
  auto r = channel.receive();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  if (!r || !r->has_value()) return -1;
  return (*r)->message.get<UpdatePlayer>()->transform.position.x;
}

TEST(ServerChannel, FlushAfterSendsEndsWithOneMarkerAndCleanFlushWritesNothing) {
  auto [ours, theirs] = framework::create_channel_pair();
  ServerChannel channel(std::move(ours));
  ASSERT_TRUE(channel.flush());
  EXPECT_THAT(drain(*theirs), ::testing::IsEmpty());

  ASSERT_TRUE(channel.send(update_message(1)));
  ASSERT_TRUE(channel.send(update_message(2)));
  ASSERT_TRUE(channel.flush());
  ASSERT_TRUE(channel.flush());
  EXPECT_THAT(drain(*theirs), ::testing::ElementsAre(1, 2, -1));
}

// A stream whose far end takes `taken_per_flush` of the bytes waiting at each flush; every send adds 100.
class SlowReader final : public MessageStream {
 public:
  explicit SlowReader(std::size_t& taken_per_flush) : taken_per_flush_(taken_per_flush) {}
  base::Result<std::optional<framework::Received>, IoError> receive() override {
    return std::optional<framework::Received>();
  }
  base::Result<void, IoError> send(const Message&) override {
    unsent_ += 100;
    return {};
  }
  base::Result<void, IoError> flush() override {
    unsent_ -= std::min(unsent_, taken_per_flush_);
    return {};
  }
  std::size_t unsent_bytes() const override { return unsent_; }

 private:
  std::size_t& taken_per_flush_;
  std::size_t unsent_ = 0;
};

// A peer that takes some of what waits for it, however slowly, or has nothing waiting, is kept; one that takes
// nothing of what waits for over three seconds is dropped at the next flush, however often it is sent to.
TEST(ServerChannel, APeerThatTakesNothingOfWhatWaitsIsDroppedAfterTheStallTimeOut) {
  auto clock = std::make_shared<timing::ManualClock>();
  std::size_t taken = 0;
  ServerChannel channel(std::make_unique<SlowReader>(taken), clock);
  const timing::Instant made = clock->now();
  const auto tick = [&](Duration at) {
    clock->set(made + at);
    EXPECT_TRUE(channel.send(update_message(1)));
    return channel.flush();
  };
  taken = 1;  // reads a byte a flush: never stalled
  for (std::uint64_t t = 1; t <= 10; ++t) ASSERT_TRUE(tick(s(t))) << t;
  taken = 0;  // took its last byte at 10 s
  ASSERT_TRUE(tick(s(12)));
  ASSERT_TRUE(tick(s(13)));
  auto dropped = tick(s_1ns(13));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, IoErrorKind::timed_out);
  EXPECT_THAT(dropped.error().text, ::testing::StartsWith("The peer read nothing for 3.0 s while "));
}

TEST(ServerChannel, NothingWaitingIsNoStall) {
  auto clock = std::make_shared<timing::ManualClock>();
  std::size_t taken = 1000;  // takes everything at once
  ServerChannel channel(std::make_unique<SlowReader>(taken), clock);
  for (std::uint64_t t = 0; t <= 10; ++t) {
    clock->advance(s(1));
    ASSERT_TRUE(channel.send(update_message(1)));
    ASSERT_TRUE(channel.flush()) << t;
  }
}

// ---- with send threads ----

// What a stream was sent, in the order its operations ran (an UpdatePlayer's x, -1 for a marker), how often it
// encoded a message itself, and whether two of its operations ever overlapped. Each operation dawdles a little so
// that overlapping ones would meet.
struct StreamLog {
  std::mutex mutex;
  std::vector<int> sent;
  int encodes = 0;
  bool overlapped = false;

  std::vector<int> taken_sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

class Recorder final : public MessageStream {
 public:
  explicit Recorder(StreamLog& log, std::size_t bound = 0, std::optional<IoError> flush_error = std::nullopt)
      : log_(log), bound_(bound), flush_error_(std::move(flush_error)) {}

  base::Result<std::optional<framework::Received>, IoError> receive() override {
    return std::optional<framework::Received>();
  }
  base::Result<void, IoError> send(const Message& message) override {
    return send_shared(message, std::make_shared<framework::SharedEncoding>());
  }
  base::Result<void, IoError> send_shared(const Message& message,
                                          const std::shared_ptr<framework::SharedEncoding>& shared) override {
    Busy busy(*this);
    auto bytes = BR_TRY(shared->bytes([&](std::vector<std::uint8_t>& out) -> base::Result<void, IoError> {
      std::lock_guard lock(log_.mutex);
      ++log_.encodes;
      const int x = message.is<ChannelFlushed>() ? -1 : message.get<UpdatePlayer>()->transform.position.x;
      out.resize(sizeof(x));
      std::memcpy(out.data(), &x, sizeof(x));
      return {};
    }));
    int x = 0;
    std::memcpy(&x, bytes.data(), sizeof(x));
    std::lock_guard lock(log_.mutex);
    log_.sent.push_back(x);
    if (x != -1) unsent_ += bound_;
    return {};
  }
  base::Result<void, IoError> flush() override {
    Busy busy(*this);
    if (flush_error_) return base::Err(*flush_error_);
    return {};
  }
  base::Result<std::size_t, IoError> send_bound(const Message&) const override { return bound_; }
  std::size_t unsent_bytes() const override { return unsent_; }

 private:
  struct Busy {
    explicit Busy(Recorder& r) : recorder(r) {
      if (recorder.busy_.exchange(true)) {
        std::lock_guard lock(recorder.log_.mutex);
        recorder.log_.overlapped = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ~Busy() { recorder.busy_.store(false); }
    Recorder& recorder;
  };

  StreamLog& log_;
  std::size_t bound_;
  std::optional<IoError> flush_error_;
  std::size_t unsent_ = 0;
  std::atomic<bool> busy_{false};
};

std::unique_ptr<ServerChannel> threaded(std::unique_ptr<MessageStream> stream, std::shared_ptr<SendThreads> threads,
                                        std::shared_ptr<const timing::Clock> clock = timing::steady_clock()) {
  return std::make_unique<ServerChannel>(std::move(stream), std::move(clock), kConnectionTimeout, kSendStallTimeout,
                                         std::move(threads));
}

// Several channels flushed faster than four send threads write them out: each stream is sent its messages in the
// order they were sent to its channel, flush by flush, by one thread at a time.
TEST(ServerChannel, OnSendThreadsEachPeersFramesKeepTheirOrder) {
  constexpr int kChannels = 3;
  constexpr int kFlushes = 120;
  auto threads = std::make_shared<SendThreads>(4);
  std::vector<StreamLog> logs(kChannels);
  std::vector<std::unique_ptr<ServerChannel>> channels;
  for (StreamLog& log : logs) channels.push_back(threaded(std::make_unique<Recorder>(log), threads));
  std::vector<std::vector<int>> expected(kChannels);
  for (int f = 0; f < kFlushes; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i <= (f + c) % 4; ++i) {
        const int x = f * 10 + i;
        ASSERT_TRUE(channels[c]->send(update_message(x)));
        expected[c].push_back(x);
      }
      ASSERT_TRUE(channels[c]->flush());
      expected[c].push_back(-1);
    }
    // Now and then the send threads are caught halfway through a channel's earlier flushes.
    if (f % 6 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  threads->wait_idle();
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(logs[c].taken_sent(), expected[c]);
    EXPECT_FALSE(logs[c].overlapped);
    EXPECT_EQ(channels[c]->send_buffer_bytes(), 0u);
  }
}

// A broadcast through the pool to channels on send threads is encoded once, on whichever thread comes first, and
// every recipient is sent its bytes in order with what was sent to it alone.
TEST(ServerChannel, OnSendThreadsABroadcastIsEncodedOnceAndReachesEveryPeerInOrder) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>());
  auto threads = std::make_shared<SendThreads>(3);
  constexpr int kPeers = 3;
  std::vector<StreamLog> logs(kPeers);
  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  for (StreamLog& log : logs) {
    peers.push_back(context.get<framework::PeerPool>()->add_peer(threaded(std::make_unique<Recorder>(log), threads)));
    ids.push_back(peers.back().id());
  }
  context.flush(framework::SendToPeer{update_message(7), ids});
  for (int i = 0; i < kPeers; ++i) context.flush(framework::SendToPeer{update_message(i), {ids[i]}});
  context.flush(framework::SendToPeer{update_message(8), ids}, framework::FlushPeers{});
  threads->wait_idle();
  int encodes = 0;
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(logs[i].taken_sent(), ::testing::ElementsAre(7, i, 8, -1));
    std::lock_guard lock(logs[i].mutex);
    encodes += logs[i].encodes;
  }
  // Each broadcast once, each message to one peer once, each marker once.
  EXPECT_EQ(encodes, 2 + kPeers + kPeers);
}

// What waits to be framed counts against the bound on unsent bytes from its send on, and so does what the stream
// holds once it was written out there; only the latter is the peer's to take (how far behind it is).
TEST(ServerChannel, OnSendThreadsWhatWaitsToBeFramedCountsAsUnsent) {
  auto threads = std::make_shared<SendThreads>(1);
  StreamLog log;
  constexpr std::size_t kBound = std::size_t{24} << 20;  // each send may take 24 MiB and stays unsent
  auto channel = threaded(std::make_unique<Recorder>(log, kBound), threads);
  ASSERT_TRUE(channel->send(update_message(1)));
  ASSERT_TRUE(channel->send(update_message(2)));
  EXPECT_GE(channel->unsent_bytes(), 2 * kBound);
  auto refused = channel->send(update_message(3));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::HasSubstr("not reading"));

  auto fresh = threaded(std::make_unique<Recorder>(log, kBound), threads);
  ASSERT_TRUE(fresh->send(update_message(1)));
  ASSERT_TRUE(fresh->send(update_message(2)));
  EXPECT_EQ(fresh->untaken_bytes(), 0u);
  ASSERT_TRUE(fresh->flush());
  threads->wait_idle();
  EXPECT_EQ(fresh->unsent_bytes(), 2 * kBound);  // now the stream's own count, the marker's nothing
  EXPECT_EQ(fresh->untaken_bytes(), 2 * kBound);
  ASSERT_FALSE(fresh->send(update_message(3)));
}

// A failure on the send thread is returned by the channel's next send or flush.
TEST(ServerChannel, OnSendThreadsAFailureIsReturnedByTheNextSendOrFlush) {
  auto threads = std::make_shared<SendThreads>(1);
  StreamLog log;
  const IoError reset{IoErrorKind::connection_reset, "reset by the peer"};
  auto channel = threaded(std::make_unique<Recorder>(log, 0, reset), threads);
  ASSERT_TRUE(channel->send(update_message(1)));
  ASSERT_TRUE(channel->flush());
  threads->wait_idle();
  auto flushed = channel->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), reset);
  auto sent = channel->send(update_message(2));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), reset);
}

// The stall rule holds on send threads too: counted at the time of each flush, found at the next one.
TEST(ServerChannel, OnSendThreadsAPeerThatTakesNothingIsDroppedAfterTheStallTimeOut) {
  auto threads = std::make_shared<SendThreads>(1);
  auto clock = std::make_shared<timing::ManualClock>();
  std::size_t taken = 0;
  auto channel = threaded(std::make_unique<SlowReader>(taken), threads, clock);
  const timing::Instant made = clock->now();
  const auto tick = [&](Duration at) {
    clock->set(made + at);
    EXPECT_TRUE(channel->send(update_message(1)));
    EXPECT_TRUE(channel->flush());
    threads->wait_idle();
    return channel->flush();
  };
  taken = 1;
  for (std::uint64_t t = 1; t <= 10; ++t) ASSERT_TRUE(tick(s(t))) << t;
  threads->wait_idle();
  taken = 0;
  ASSERT_TRUE(tick(s(13)));
  auto dropped = tick(s_1ns(13));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, IoErrorKind::timed_out);
  EXPECT_THAT(dropped.error().text, ::testing::StartsWith("The peer read nothing for 3.0 s while "));
}

// Where a released channel's stream and its buffers end, and where the allocator was asked to give back memory.
struct ReleaseLog {
  // Counting only around the release: an idle send thread also gives back what the process asked for before.
  std::atomic<bool> counting{false};
  std::atomic<bool> stream_gone{false};
  std::thread::id stream_thread;
  std::atomic<int> gives_where_it_ended{0};  // on the thread that freed the stream, after it
};
ReleaseLog* release_log = nullptr;

// A stream that holds `bytes` of send buffers and notes where it ends.
class HeldBuffers final : public MessageStream {
 public:
  explicit HeldBuffers(std::size_t bytes) : bytes_(bytes) {}
  ~HeldBuffers() override {
    release_log->stream_thread = std::this_thread::get_id();
    release_log->stream_gone.store(true);
  }
  ReceiveResult receive() override { return std::optional<framework::Received>(); }
  base::Result<void, IoError> send(const Message&) override { return {}; }
  base::Result<void, IoError> flush() override { return {}; }
  std::size_t send_buffer_bytes() const override { return bytes_; }

 private:
  std::size_t bytes_;
};

// The allocator keeps what a thread frees for that thread: the buffers a send thread grew for a released channel
// are freed there, and given back there when they were worth it.
TEST(ServerChannel, OnSendThreadsAReleasedChannelsLargeBuffersAreGivenBackWhereTheyEnd) {
  for (const std::size_t bytes : {framework::kGiveBackAfterDropBytes - 1, framework::kGiveBackAfterDropBytes}) {
    SCOPED_TRACE(bytes);
    ReleaseLog log;
    release_log = &log;
    const base::FreeMemoryGiver before = base::set_free_memory_giver([](std::chrono::steady_clock::time_point) {
      if (!release_log->counting.load()) return;
      if (release_log->stream_gone.load() && release_log->stream_thread == std::this_thread::get_id()) {
        ++release_log->gives_where_it_ended;
      }
    });
    auto threads = std::make_shared<SendThreads>(1);
    // A new thread's first look answers what earlier tests of this process asked: let it look before counting.
    std::this_thread::sleep_for(2 * base::kIdleLookPeriod);
    auto channel = threaded(std::make_unique<HeldBuffers>(bytes), threads);
    ASSERT_TRUE(channel->send(update_message(1)));
    ASSERT_TRUE(channel->flush());
    threads->wait_idle();
    log.counting = true;
    channel.reset();
    threads->wait_idle();
    log.counting = false;
    base::set_free_memory_giver(before);
    EXPECT_TRUE(log.stream_gone.load());
    const int wanted = bytes >= framework::kGiveBackAfterDropBytes ? 1 : 0;
    // Only the ending thread's gives are told apart: other threads of the process answer the ask as they look.
    EXPECT_EQ(log.gives_where_it_ended.load(), wanted);
    if (wanted) {
      EXPECT_NE(log.stream_thread, std::this_thread::get_id());
    }
  }
}

// Holds a send thread until let go (at the latest when it goes), so that what is handed over meanwhile waits.
class Gate {
 public:
  explicit Gate(SendThreads& threads) {
    threads.post([opened = opened_.get_future().share()] { opened.wait(); });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }
  void open() {
    if (!std::exchange(open_, true)) opened_.set_value();
  }

 private:
  std::promise<void> opened_;
  bool open_ = false;
};

// The peers the pool dropped, and why.
std::vector<std::pair<framework::PeerId, std::string>> dropped_peers;
struct DropLog {
  static constexpr auto handlers() { return framework::handlers(&DropLog::on_dropped); }
  void on_dropped(const framework::PeerDisconnected& gone) {
    dropped_peers.emplace_back(gone.peer, framework::display(gone.error));
  }
};

// Little fits in a connection: the server's send buffer and the peer's receive buffer are kept small, not grown by
// the system, so that what a peer has not read soon waits in the server's stream.
void keep_little(const testing::Connection& c) {
  const int bytes = 64 << 10;
  ASSERT_EQ(::setsockopt(c.server.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)), 0);
  ASSERT_EQ(::setsockopt(c.client.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)), 0);
}

// A message's number as the tests below send it: a bulky update's seed, an update's x; -1 for a marker.
int number_of(const Message& message) {
  if (message.is<ChannelFlushed>()) return -1;
  if (auto chunks = message.get<network::chunk::on::ChunksUpdated>()) return chunks->updates.at(0).position.x;
  return message.get<UpdatePlayer>()->transform.position.x;
}

// Reads what a reader's stream has until the marker of the flush it waits for, at most testing::kWait.
std::vector<int> read_flush(MessageStream& reader) {
  std::vector<int> got;
  testing::eventually([&] {
    for (;;) {
      auto received = reader.receive();
      if (!received || !received->has_value()) return false;
      got.push_back(number_of((*received)->message));
      if (got.back() == -1) return true;
    }
  });
  return got;
}

// What waits for the send thread counts in full against each peer's own bound, but a broadcast's encoding only once
// against the bound over all peers: eight sound peers are not dropped for a broadcast whose frame, counted for each,
// would pass that bound twice over, beside answers of their own. A peer that never reads still is, once what really
// waits for it passes the bound.
TEST(ServerChannel, OnSendThreadsABroadcastWaitingCountsOnceAgainstTheBoundOverAllPeers) {
  constexpr int kSound = 8;
  constexpr std::size_t MiB = std::size_t{1} << 20;
  dropped_peers.clear();
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>(), framework::InstallSystem::of<DropLog>());
  context.get<framework::PeerPool>()->set_unsent_bound(2 * MiB);
  auto threads = std::make_shared<SendThreads>(1);
  auto clock = std::make_shared<timing::ManualClock>();  // only the bound drops a peer here
  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  std::vector<std::unique_ptr<TcpMessageStream>> readers;
  Socket silent;
  for (int p = 0; p <= kSound; ++p) {
    testing::Connection c = testing::connect_pair();
    if (p < kSound) {
      readers.push_back(testing::stream_over(std::move(c.client), codec::DecodeLimits::unbounded()));
    } else {
      keep_little(c);
      silent = std::move(c.client);
    }
    peers.push_back(context.get<framework::PeerPool>()->add_peer(
        create_server_channel(std::move(c.server), clock, threads).value()));
    ids.push_back(peers.back().id());
  }

  {
    Gate gate(*threads);
    context.flush(framework::SendToPeer{Message::make(testing::bulky(MiB / 2, 1)), ids});
    for (int p = 0; p < kSound; ++p) {
      context.flush(framework::SendToPeer{Message::make(testing::bulky(MiB / 8, 100 + p)), {ids[p]}});
    }
    context.flush(framework::FlushPeers{});
    EXPECT_THAT(dropped_peers, ::testing::IsEmpty());
  }
  for (int p = 0; p < kSound; ++p) EXPECT_THAT(read_flush(*readers[p]), ::testing::ElementsAre(1, 100 + p, -1)) << p;

  // A quarter megabyte a tick to everyone: the sound peers take theirs, what waits for the silent one grows until
  // it goes.
  const Message quarter = Message::make(testing::bulky(MiB / 4, 2));
  for (int tick = 0; tick < 40 && dropped_peers.empty(); ++tick) {
    context.flush(framework::SendToPeer{quarter, ids}, framework::FlushPeers{});
    if (!dropped_peers.empty()) break;
    for (int p = 0; p < kSound; ++p) ASSERT_THAT(read_flush(*readers[p]), ::testing::ElementsAre(2, -1)) << p;
    threads->wait_idle();
  }
  ASSERT_EQ(dropped_peers.size(), 1u);
  EXPECT_EQ(dropped_peers[0].first, ids[kSound]);
  EXPECT_EQ(dropped_peers[0].second, framework::kSendBufferOverflow);
}

// Sends waiting for a send thread that is behind hold their values until it frames them: they count against the
// bound over all peers from their send on, a broadcast's once however many wait for it. Past the bound the peers
// furthest behind go first (among equals the later ones), each freeing only what it held alone, until the rest fit.
TEST(ServerChannel, OnSendThreadsSendsWaitingForTheSendThreadCountAgainstTheBoundOverAllPeers) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Send {
    std::size_t bytes;
    std::vector<int> to;
  };
  struct Case {
    const char* what;
    int peers;
    std::vector<Send> sends;
    std::vector<int> dropped;
  };
  const Case cases[] = {
      {"answers of their own, four passing the bound",
       8,
       {{MiB / 2 + MiB / 4, {0}}, {MiB / 2, {1}}, {MiB / 2, {2}}, {MiB / 2, {3}}, {MiB / 2, {4}}, {MiB / 2, {5}},
        {MiB / 2, {6}}, {MiB / 2, {7}}},
       {0, 7, 6, 5, 4}},
      {"a broadcast, once, beside answers: the one furthest behind goes",
       4,
       {{MiB, {0, 1, 2, 3}}, {MiB / 2, {2}}, {MiB / 2 + MiB / 4, {3}}},
       {3}},
      {"a broadcast past the bound alone: a recipient's drop frees none of it",
       2,
       {{3 * MiB, {0, 1}}},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dropped_peers.clear();
    framework::Context context;
    context.flush(framework::InstallSystem::of<framework::PeerPool>(), framework::InstallSystem::of<DropLog>());
    context.get<framework::PeerPool>()->set_unsent_bound(2 * MiB);
    auto threads = std::make_shared<SendThreads>(1);
    auto clock = std::make_shared<timing::ManualClock>();
    std::vector<framework::PeerHandle> peers;
    std::vector<framework::PeerId> ids;
    std::vector<testing::Connection> connections;
    for (int p = 0; p < c.peers; ++p) {
      connections.push_back(testing::connect_pair());
      peers.push_back(context.get<framework::PeerPool>()->add_peer(
          create_server_channel(std::move(connections.back().server), clock, threads).value()));
      ids.push_back(peers.back().id());
    }
    Gate gate(*threads);
    for (int s = 0; s < static_cast<int>(c.sends.size()); ++s) {
      std::vector<framework::PeerId> to;
      for (int p : c.sends[s].to) to.push_back(ids[p]);
      context.flush(framework::SendToPeer{Message::make(testing::bulky(c.sends[s].bytes, s)), std::move(to)});
    }
    context.flush(framework::FlushPeers{});
    std::vector<framework::PeerId> dropped;
    for (const auto& [peer, reason] : dropped_peers) {
      EXPECT_EQ(reason, framework::kSendBufferOverflow);
      dropped.push_back(peer);
    }
    std::vector<framework::PeerId> expected;
    for (int p : c.dropped) expected.push_back(ids[p]);
    EXPECT_EQ(dropped, expected);
  }
}

// When the server's pool goes away with its peers (the server stops), what its last tick flushed still goes out,
// though the send thread had not begun it: a reading peer gets all of it. A peer that reads nothing is given up
// the stall time-out after the release, so the stop does not wait on it for longer.
TEST(ServerChannel, OnSendThreadsAStoppingServersLastFlushReachesItsPeersWithinTheStallTimeOut) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  constexpr Duration kStall = Duration::from_secs(base::kTimeScale);
  constexpr int kSilentQuarters = 8;
  auto threads = std::make_shared<SendThreads>(1);
  auto context = std::make_unique<framework::Context>();
  context->flush(framework::InstallSystem::of<framework::PeerPool>());
  const auto add = [&](Socket server) {
    return context->get<framework::PeerPool>()->add_peer(std::make_unique<ServerChannel>(
        testing::stream_over(std::move(server), codec::DecodeLimits::server()), timing::steady_clock(),
        kConnectionTimeout, kStall, threads));
  };
  testing::Connection reading = testing::connect_pair();
  testing::Connection silent = testing::connect_pair();
  keep_little(silent);
  keep_little(reading);
  framework::PeerHandle reader = add(std::move(reading.server));
  framework::PeerHandle quiet = add(std::move(silent.server));
  // More than the silent peer's connection takes: what is left can only wait for it.
  const Message quarter = Message::make(testing::bulky(MiB / 4, 1));
  for (int i = 0; i < kSilentQuarters; ++i) context->flush(framework::SendToPeer{quarter, {quiet.id()}});
  context->flush(framework::FlushPeers{});
  threads->wait_idle();

  {
    Gate gate(*threads);
    // The last tick: more for the reading peer than its socket takes at once, and a word for each.
    context->flush(framework::SendToPeer{Message::make(testing::bulky(MiB, 500)), {reader.id()}},
                   framework::SendToPeer{update_message(99), {reader.id(), quiet.id()}}, framework::FlushPeers{});
    context.reset();
  }
  std::vector<int> got;
  std::string end;
  std::thread reading_peer([&] {
    auto stream = testing::stream_over(std::move(reading.client), codec::DecodeLimits::unbounded());
    testing::eventually([&] {
      auto received = stream->receive();
      if (!received) end = received.error().text;
      if (!received) return true;
      if (received->has_value()) got.push_back(number_of((*received)->message));
      return false;
    });
  });
  // The stop's end: every finish done or given up, the stall time-out after the release. Waited for on a thread of
  // its own, so that a finish that ignores its deadline fails here, within seconds, instead of hanging the run.
  std::promise<void> stopped;
  std::future<void> stop_done = stopped.get_future();
  std::thread stopping([&] {
    threads.reset();
    stopped.set_value();
  });
  const auto bound = std::chrono::seconds(5 * base::kTimeScale);
  const bool in_time =
      stop_done.wait_for(std::chrono::duration<double>(kStall.as_secs_f64()) + bound) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the stop still waits " << bound.count()
                       << " s past the stall time-out: a finish missed its deadline";
  if (!in_time) {
    // Ends the finish that waits on the silent peer (its writes fail once the peer resets), so the test can end.
    const linger abort_on_close{1, 0};
    ::setsockopt(silent.client.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    silent.client.close();
    // A finish that also tries again what failed never ends. The stopping thread holds the send threads, which
    // cannot be left running behind the test nor unwound: the process stops, saying what the test saw.
    if (stop_done.wait_for(bound) != std::future_status::ready) {
      reading_peer.join();
      ADD_FAILURE() << "the stop still waits " << bound.count()
                    << " s after the silent peer was reset: a finish ignores its deadline and tries again what "
                       "failed; the reading peer got "
                    << ::testing::PrintToString(got) << " and ended with \"" << end << "\"";
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  stopping.join();
  reading_peer.join();
  if (!in_time) return;
  EXPECT_THAT(got, ::testing::ElementsAre(500, 99, -1));
  EXPECT_EQ(end, kPeerClosed);

  // The silent peer's connection was closed with part of what waited for it still unsent.
  auto stream = testing::stream_over(std::move(silent.client), codec::DecodeLimits::unbounded());
  std::vector<int> silent_got;
  testing::eventually([&] {
    auto received = stream->receive();
    if (received && received->has_value()) silent_got.push_back(number_of((*received)->message));
    return !received;
  });
  EXPECT_LT(silent_got.size(), static_cast<std::size_t>(kSilentQuarters));
  EXPECT_THAT(silent_got, ::testing::Not(::testing::Contains(99)));
}

TEST(ClientChannel, HoldsUntilTheMarkerThenHandsOutOnePerCallBeforeReadingAgain) {
  auto [ours, theirs] = framework::create_channel_pair();
  ClientChannel channel(std::move(ours));
  send_now(*theirs, {update_message(1), update_message(2), update_message(3)});
  EXPECT_EQ(next(channel), -1);
  EXPECT_EQ(channel.held_messages(), 3u);

  // The next flush's messages arrive with the marker; they stay unread until the first three are out.
  send_now(*theirs, {marker(), update_message(4), marker()});
  EXPECT_EQ(next(channel), 1);
  EXPECT_EQ(next(channel), 2);
  EXPECT_EQ(next(channel), 3);
  EXPECT_EQ(next(channel), 4);
  EXPECT_EQ(next(channel), -1);

  // Once a flush has been handed out, the next message waits for its own marker again, however often it is asked.
  send_now(*theirs, {update_message(5)});
  EXPECT_EQ(next(channel), -1);
  EXPECT_EQ(next(channel), -1);
  EXPECT_EQ(channel.held_messages(), 1u);
  send_now(*theirs, {marker()});
  EXPECT_EQ(next(channel), 5);
}

TEST(ClientChannel, ALoneMarkerDeliversNothingAndAnErrorPassesThrough) {
  auto [ours, theirs] = framework::create_channel_pair();
  ClientChannel channel(std::move(ours));
  send_now(*theirs, {marker()});
  EXPECT_EQ(next(channel), -1);
  theirs.reset();
  auto r = channel.receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, framework::kChannelClosed);
}

TEST(ClientChannel, ServerThatNeverFlushesIsDroppedAtTheHeldCap) {
  auto [ours, theirs] = framework::create_channel_pair();
  ClientChannel channel(std::move(ours));
  for (std::size_t i = 0; i <= kMaxHeldMessages; ++i) ASSERT_TRUE(theirs->send(update_message(0)));
  ASSERT_TRUE(theirs->flush());
  auto r = channel.receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
}

// A server that sends message after message, never a marker, each taking `bytes` on the stream.
class NeverFlushing final : public MessageStream {
 public:
  explicit NeverFlushing(std::size_t bytes) : bytes_(bytes) {}
  ReceiveResult receive() override {
    ++given;
    return std::optional<framework::Received>(framework::Received{update_message(0), bytes_});
  }
  base::Result<void, IoError> send(const Message&) override { return {}; }
  base::Result<void, IoError> flush() override { return {}; }

  std::size_t given = 0;

 private:
  std::size_t bytes_;
};

TEST(ClientChannel, ServerThatNeverFlushesIsDroppedOnceItsHeldBytesPassTheCap) {
  auto stream = std::make_unique<NeverFlushing>(kMaxHeldBytes / 4);
  const NeverFlushing& server = *stream;
  ClientChannel channel(std::move(stream));
  auto r = channel.receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(server.given, 5u);  // four fill the cap exactly; the fifth would pass it
  EXPECT_EQ(channel.held_messages(), 4u);
}

TEST(Channels, HostedPairDeliversAFlushWholeWithoutTheMarker) {
  auto [server_end, client_end] = framework::create_channel_pair();
  ServerChannel server(std::move(server_end));
  ClientChannel client(std::move(client_end));
  ASSERT_TRUE(server.send(update_message(5)));
  ASSERT_TRUE(server.send(update_message(6)));
  EXPECT_EQ(next(client), -1);  // not flushed yet
  ASSERT_TRUE(server.flush());
  EXPECT_EQ(next(client), 5);
  EXPECT_EQ(next(client), 6);
  EXPECT_EQ(next(client), -1);
}

// ---- silence ----

enum class Side { server, client };
enum class Arrival { none, message, lone_marker };

struct SilenceCase {
  const char* name;
  Side side;
  Arrival arrival;  // what arrives at `arrives_at` after the channel was made
  Duration arrives_at;
  Duration checked_at;  // when receive is called last
  bool timed_out;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, TimesOutOnlyStrictlyAfterFiveSecondsOfNoActivity) {
  const SilenceCase& c = GetParam();
  auto clock = std::make_shared<timing::ManualClock>();
  const timing::Instant made = clock->now();
  auto [ours, theirs] = framework::create_channel_pair();
  std::unique_ptr<MessageStream> channel;
  if (c.side == Side::server) {
    channel = std::make_unique<ServerChannel>(std::move(ours), clock);
  } else {
    channel = std::make_unique<ClientChannel>(std::move(ours), clock);
  }
  if (c.arrival != Arrival::none) {
    clock->set(made + c.arrives_at);
    if (c.arrival == Arrival::message) send_now(*theirs, {update_message(1)});
    if (c.arrival == Arrival::message && c.side == Side::client) send_now(*theirs, {marker()});
    if (c.arrival == Arrival::lone_marker) send_now(*theirs, {marker()});
    auto first = channel->receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->has_value(), c.arrival == Arrival::message);
    clock->set(made + c.checked_at);
  } else {
    clock->set(made + c.checked_at);
  }
  auto r = channel->receive();
  if (c.timed_out) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::connection_aborted, std::string(kTimedOut)}));
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_FALSE(r->has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Silence,
    ::testing::Values(
        SilenceCase{"server_silent_from_making_5s", Side::server, Arrival::none, s(0), s(5), false},
        SilenceCase{"server_silent_from_making_5s_1ns", Side::server, Arrival::none, s(0), s_1ns(5), true},
        SilenceCase{"server_message_then_5s", Side::server, Arrival::message, s(2), s(7), false},
        SilenceCase{"server_message_then_5s_1ns", Side::server, Arrival::message, s(2), s_1ns(7), true},
        SilenceCase{"client_silent_from_making_5s_1ns", Side::client, Arrival::none, s(0), s_1ns(5), true},
        SilenceCase{"client_delivery_then_5s", Side::client, Arrival::message, s(3), s(8), false},
        SilenceCase{"client_delivery_then_5s_1ns", Side::client, Arrival::message, s(3), s_1ns(8), true},
        SilenceCase{"client_lone_marker_is_no_activity", Side::client, Arrival::lone_marker, s(3), s_1ns(5), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer whose end fails once it has gone quiet: its own error until the silence is longer than the time-out,
// then the time-out in its place.
TEST(Silence, TheTimeOutReplacesTheErrorOfAPeerSilentTooLong) {
  for (const Side side : {Side::server, Side::client}) {
    SCOPED_TRACE(side == Side::server ? "server" : "client");
    auto clock = std::make_shared<timing::ManualClock>();
    const timing::Instant made = clock->now();
    auto [ours, theirs] = framework::create_channel_pair();
    std::unique_ptr<MessageStream> channel;
    if (side == Side::server) {
      channel = std::make_unique<ServerChannel>(std::move(ours), clock);
    } else {
      channel = std::make_unique<ClientChannel>(std::move(ours), clock);
    }
    theirs.reset();
    clock->set(made + s(5));
    auto closed = channel->receive();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().text, framework::kChannelClosed);
    clock->set(made + s_1ns(5));
    auto timed_out = channel->receive();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), (IoError{IoErrorKind::connection_aborted, std::string(kTimedOut)}));
  }
}

TEST(Silence, NoTimeOutKeepsAQuietChannelOpen) {
  auto clock = std::make_shared<timing::ManualClock>();
  auto [ours, theirs] = framework::create_channel_pair();
  ServerChannel channel(std::move(ours), clock, std::nullopt);
  clock->advance(s(3600));
  auto r = channel.receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace network::tcp
