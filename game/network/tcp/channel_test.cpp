// The channel decisions over in-process channel ends, with a clock moved by hand.

#include "game/network/tcp/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
