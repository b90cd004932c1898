#include "framework/peer_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory.h"

namespace network::on {
struct ChannelFlushed {};
}  // namespace network::on

namespace {

using framework::FromPeer;
using framework::Message;
using framework::MessageStream;
using framework::PeerHandle;
using framework::PeerId;
using testing::ElementsAre;

struct Chat {
  int value;
};
struct Other {
  std::string text;
};
// A message that carries a channel end, as the host hands a player's channel to the server.
struct AddPlayer {
  framework::TakeOnce<std::unique_ptr<MessageStream>> channel;
};

std::vector<std::string> journal;

struct Listener {
  using Dependencies = framework::Dependencies<framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(&Listener::on_chat, &Listener::on_other, &Listener::on_disconnected,
                               &Listener::on_connected);
  }
  explicit Listener(Dependencies) {}
  void on_chat(const FromPeer<Chat>& chat) {
    journal.push_back("chat " + std::to_string(chat.message->value) + " from " + framework::to_string(chat.sender));
  }
  void on_other(const FromPeer<Other>& other) {
    journal.push_back(other.message->text + " from " + framework::to_string(other.sender));
  }
  void on_disconnected(const framework::PeerDisconnected& gone) {
    journal.push_back("gone " + framework::to_string(gone.peer) + ": " + framework::display(gone.error));
  }
  void on_connected(const framework::PeerConnected&) { journal.push_back("connected"); }
};

class PeerPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    journal.clear();
    context.flush(framework::InstallSystem::of<Listener>());
  }
  // Adds one end of a new channel pair as a peer; returns the other end.
  std::unique_ptr<MessageStream> connect(PeerHandle& handle) {
    auto [ours, theirs] = framework::create_channel_pair();
    handle = context.get<framework::PeerPool>()->add_peer(std::move(ours));
    return std::move(theirs);
  }
  static void send(MessageStream& stream, Message message) {
    ASSERT_TRUE(stream.send(message));
    ASSERT_TRUE(stream.flush());
  }
  std::string id(const PeerHandle& handle) { return framework::to_string(handle.id()); }

  framework::Context context;
};

TEST_F(PeerPoolTest, ReceivesPerPeerInArrivalOrderTypedByMessage) {
  PeerHandle first, second;
  auto remote_first = connect(first);
  auto remote_second = connect(second);
  send(*remote_second, Message::make(Chat{3}));
  send(*remote_first, Message::make(Chat{1}));
  send(*remote_first, Message::make(Other{"hello"}));
  send(*remote_first, Message::make(Chat{2}));
  context.flush(framework::ReceiveFromPeers{});
  EXPECT_THAT(journal, ElementsAre("chat 1 from " + id(first), "hello from " + id(first), "chat 2 from " + id(first),
                                   "chat 3 from " + id(second)));
}

TEST_F(PeerPoolTest, SendsLeaveAtFlushAndSkipUnknownRecipients) {
  PeerHandle first, second;
  auto remote_first = connect(first);
  auto remote_second = connect(second);
  context.flush(framework::SendToPeer{Message::make(Chat{5}), {PeerId::create(), second.id(), first.id()}});
  auto before = remote_second->receive();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());
  context.flush(framework::FlushPeers{});
  for (auto* remote : {remote_first.get(), remote_second.get()}) {
    auto received = remote->receive();
    ASSERT_TRUE(received && received->has_value());
    EXPECT_EQ((*received)->message.get<Chat>()->value, 5);
  }
  EXPECT_TRUE(journal.empty());
}

TEST_F(PeerPoolTest, ReleasedHandleClosesThePeerAtItsNextOperation) {
  struct Case {
    const char* name;
    void (*operation)(framework::Context&, const PeerId&);
  };
  const Case cases[] = {
      {"receive", [](framework::Context& c, const PeerId&) { c.flush(framework::ReceiveFromPeers{}); }},
      {"send",
       [](framework::Context& c, const PeerId& p) {
         c.flush(framework::SendToPeer{Message::make(Chat{1}), {p}});
       }},
      {"flush", [](framework::Context& c, const PeerId&) { c.flush(framework::FlushPeers{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    PeerHandle handle;
    auto remote = connect(handle);
    const PeerId peer = handle.id();
    const std::string number = framework::to_string(peer);
    handle = PeerHandle();  // letting go of the handle
    EXPECT_TRUE(context.get<framework::PeerPool>()->contains(peer));
    c.operation(context, peer);
    EXPECT_THAT(journal, ElementsAre("gone " + number + ": Connection aborted by local peer."));
    EXPECT_FALSE(context.get<framework::PeerPool>()->contains(peer));
  }
}

TEST_F(PeerPoolTest, StreamErrorsDisconnectAfterWhatWasAlreadyDelivered) {
  PeerHandle handle;
  auto remote = connect(handle);
  send(*remote, Message::make(Chat{9}));
  remote.reset();
  context.flush(framework::ReceiveFromPeers{});
  context.flush(framework::ReceiveFromPeers{});
  EXPECT_THAT(journal, ElementsAre("chat 9 from " + id(handle), "gone " + id(handle) + ": The channel was closed."));
}

TEST_F(PeerPoolTest, PerPeerLimitsShareAPass) {
  context.get_mut<framework::PeerPool>()->set_limits({.messages_per_pass = 2});
  PeerHandle busy, quiet;
  auto remote_busy = connect(busy);
  auto remote_quiet = connect(quiet);
  for (int i = 1; i <= 5; ++i) send(*remote_busy, Message::make(Chat{i}));
  send(*remote_quiet, Message::make(Chat{100}));
  std::vector<std::vector<std::string>> passes;
  for (int pass = 0; pass < 3; ++pass) {
    journal.clear();
    context.flush(framework::ReceiveFromPeers{});
    passes.push_back(journal);
  }
  const std::string b = " from " + id(busy);
  EXPECT_THAT(passes, ElementsAre(ElementsAre("chat 1" + b, "chat 2" + b, "chat 100 from " + id(quiet)),
                                  ElementsAre("chat 3" + b, "chat 4" + b), ElementsAre("chat 5" + b)));
}

// A stream that hands out scripted results and reports every message as 10 bytes.
class ScriptedStream final : public MessageStream {
 public:
  explicit ScriptedStream(std::vector<base::Result<std::optional<framework::Received>, framework::IoError>> script)
      : script_(std::move(script)) {}
  base::Result<std::optional<framework::Received>, framework::IoError> receive() override {
    if (next_ == script_.size()) return std::optional<framework::Received>();
    return script_[next_++];
  }
  base::Result<void, framework::IoError> send(const Message&) override { return {}; }
  base::Result<void, framework::IoError> flush() override {
    return base::Err(framework::IoError{framework::IoErrorKind::connection_reset, "Connection reset by peer."});
  }

 private:
  std::vector<base::Result<std::optional<framework::Received>, framework::IoError>> script_;
  std::size_t next_ = 0;
};

TEST_F(PeerPoolTest, ByteLimitsAndStreamErrors) {
  context.get_mut<framework::PeerPool>()->set_limits({.bytes_per_pass = 25});
  auto chat = [](int value) {
    return std::optional<framework::Received>(framework::Received{Message::make(Chat{value}), 10});
  };
  std::vector<base::Result<std::optional<framework::Received>, framework::IoError>> script;
  for (int i = 1; i <= 4; ++i) script.emplace_back(chat(i));
  script.emplace_back(base::Err(framework::IoError{framework::IoErrorKind::invalid_data, "Unknown message type."}));
  PeerHandle handle = context.get<framework::PeerPool>()->add_peer(std::make_unique<ScriptedStream>(script));
  const std::string from = " from " + id(handle);
  std::vector<std::vector<std::string>> passes;
  for (int pass = 0; pass < 2; ++pass) {
    journal.clear();
    context.flush(framework::ReceiveFromPeers{});
    passes.push_back(journal);
  }
  // A pass stops taking from a peer once it has reached a bound.
  EXPECT_THAT(passes, ElementsAre(ElementsAre("chat 1" + from, "chat 2" + from, "chat 3" + from),
                                  ElementsAre("chat 4" + from, "gone " + id(handle) + ": Unknown message type.")));

  journal.clear();
  PeerHandle failing = context.get<framework::PeerPool>()->add_peer(std::make_unique<ScriptedStream>(script));
  context.flush(framework::FlushPeers{});
  EXPECT_THAT(journal, ElementsAre("gone " + id(failing) + ": Connection reset by peer."));
}

// A peer that never stops sending: chats 1, 2, 3, ... each reported as `bytes` bytes.
class FloodingStream final : public MessageStream {
 public:
  explicit FloodingStream(std::size_t bytes) : bytes_(bytes) {}
  base::Result<std::optional<framework::Received>, framework::IoError> receive() override {
    return std::optional<framework::Received>(framework::Received{Message::make(Chat{++sent_}), bytes_});
  }
  base::Result<void, framework::IoError> send(const Message&) override { return {}; }
  base::Result<void, framework::IoError> flush() override { return {}; }

 private:
  std::size_t bytes_;
  int sent_ = 0;
};

TEST_F(PeerPoolTest, PassTotalIsSharedFairlyAmongFloodingPeers) {
  struct Case {
    const char* name;
    std::size_t flooders;
    std::size_t message_bytes;
  };
  // Messages well under a peer's share, and messages larger than the whole pass's bound.
  const Case cases[] = {{"small messages", 4, 10}, {"large messages", 3, 150}};
  constexpr std::size_t kTotal = 100;
  constexpr int kPasses = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    framework::Context pool_context;
    pool_context.flush(framework::InstallSystem::of<Listener>());
    // The per-peer bounds alone would let every flooder take 1000 messages a pass.
    pool_context.get_mut<framework::PeerPool>()->set_limits(
        {.messages_per_pass = 1000, .bytes_per_pass_total = kTotal});
    std::vector<PeerHandle> peers;
    for (std::size_t i = 0; i < c.flooders; ++i)
      peers.push_back(
          pool_context.get<framework::PeerPool>()->add_peer(std::make_unique<FloodingStream>(c.message_bytes)));
    // A sound peer with a few messages waiting behind the flood.
    std::vector<base::Result<std::optional<framework::Received>, framework::IoError>> script;
    for (int i = 1; i <= 3; ++i)
      script.emplace_back(std::optional<framework::Received>(framework::Received{Message::make(Chat{i}), 10}));
    peers.push_back(pool_context.get<framework::PeerPool>()->add_peer(std::make_unique<ScriptedStream>(script)));

    std::map<std::string, std::vector<int>> taken;  // by peer, over every pass
    for (int pass = 0; pass < kPasses; ++pass) {
      journal.clear();
      pool_context.flush(framework::ReceiveFromPeers{});
      std::size_t bytes = 0;
      for (const std::string& line : journal) {
        const std::size_t from = line.find(" from ");
        const std::string peer = line.substr(from + 6);
        taken[peer].push_back(std::stoi(line.substr(5, from - 5)));
        bytes += peer == id(peers.back()) ? 10 : c.message_bytes;
      }
      // The pass's bytes stay within the bound and one message.
      EXPECT_LE(bytes, kTotal + c.message_bytes) << "pass " << pass;
    }
    std::size_t fewest = SIZE_MAX, most = 0;
    for (std::size_t i = 0; i + 1 < peers.size(); ++i) {
      const std::vector<int>& values = taken[id(peers[i])];
      fewest = std::min(fewest, values.size());
      most = std::max(most, values.size());
      // Nothing of a peer is lost or reordered: what waits is taken at a later pass.
      for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(values[k], static_cast<int>(k) + 1);
    }
    EXPECT_GE(fewest, 1u);
    EXPECT_LE(most - fewest, 1u) << "the flooders are served in turn";
    EXPECT_THAT(taken[id(peers.back())], ElementsAre(1, 2, 3));
  }
}

// A player that reports once a tick: `report` leaves one message of `bytes` bytes waiting.
class ReportingStream final : public MessageStream {
 public:
  explicit ReportingStream(std::size_t bytes) : bytes_(bytes) {}
  void report() { ++waiting_; }
  base::Result<std::optional<framework::Received>, framework::IoError> receive() override {
    if (waiting_ == 0) return std::optional<framework::Received>();
    --waiting_;
    return std::optional<framework::Received>(framework::Received{Message::make(Chat{++sent_}), bytes_});
  }
  base::Result<void, framework::IoError> send(const Message&) override { return {}; }
  base::Result<void, framework::IoError> flush() override { return {}; }

 private:
  std::size_t bytes_;
  int waiting_ = 0;
  int sent_ = 0;
};

TEST_F(PeerPoolTest, SoundPeersAreHeardEveryPassWhilePeersBeforeThemFlood) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
  };
  // Flooders whose messages fit their share many times, about once, and cross the whole pass's bound alone.
  const Case cases[] = {{"small messages", 5}, {"messages near a share", 19}, {"messages past the pass", 150}};
  constexpr std::size_t kTotal = 100;
  constexpr std::size_t kFlooders = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    framework::Context pool_context;
    pool_context.flush(framework::InstallSystem::of<Listener>());
    pool_context.get_mut<framework::PeerPool>()->set_limits(
        {.messages_per_pass = 1000, .bytes_per_pass_total = kTotal});
    // The host's own player comes first (its messages cost nothing), a remote player after the flooders; its
    // reports are small beside its share, as a player's are.
    auto [host_end, host_remote] = framework::create_channel_pair();
    auto add = [&](std::unique_ptr<MessageStream> stream) {
      return pool_context.get<framework::PeerPool>()->add_peer(std::move(stream));
    };
    PeerHandle host = add(std::move(host_end));
    std::vector<PeerHandle> flooders;
    for (std::size_t i = 0; i < kFlooders; ++i)
      flooders.push_back(add(std::make_unique<FloodingStream>(c.message_bytes)));
    auto reporting = std::make_unique<ReportingStream>(2);
    ReportingStream& player_stream = *reporting;
    PeerHandle player = add(std::move(reporting));

    // A peer is first heard within one turn of the flooders.
    bool heard = false;
    int passes = 0;
    while (!heard && passes <= static_cast<int>(kFlooders) + 1) {
      send(*host_remote, Message::make(Chat{1000 + passes}));
      player_stream.report();
      journal.clear();
      pool_context.flush(framework::ReceiveFromPeers{});
      ++passes;
      for (const std::string& line : journal) heard = heard || line.ends_with(" from " + id(player));
    }
    ASSERT_TRUE(heard);
    // Once what waited meanwhile is taken, both players are heard at every pass, however the flooders' messages
    // cut the passes.
    constexpr int kCatchUp = static_cast<int>(kFlooders) + 2;
    for (int pass = 0; pass < kCatchUp + 12; ++pass) {
      send(*host_remote, Message::make(Chat{2000 + pass}));
      player_stream.report();
      journal.clear();
      pool_context.flush(framework::ReceiveFromPeers{});
      int player_lines = 0, host_lines = 0;
      for (const std::string& line : journal) {
        player_lines += line.ends_with(" from " + id(player));
        host_lines += line.ends_with(" from " + id(host));
      }
      if (pass < kCatchUp) continue;
      EXPECT_EQ(player_lines, 1) << "pass " << pass;
      EXPECT_EQ(host_lines, 1) << "pass " << pass;
    }
  }
}

TEST_F(PeerPoolTest, OneSendToSeveralPeersIsEncodedOnce) {
  // Streams that "encode" a message as the bytes of its chat value, counting how often that is done.
  struct Encodings {
    int count = 0;
    std::vector<std::vector<std::uint8_t>> sent;
  };
  class EncodingStream final : public MessageStream {
   public:
    explicit EncodingStream(Encodings& encodings) : encodings_(encodings) {}
    base::Result<std::optional<framework::Received>, framework::IoError> receive() override {
      return std::optional<framework::Received>();
    }
    base::Result<void, framework::IoError> send(const Message& message) override {
      return send_shared(message, std::make_shared<framework::SharedEncoding>());
    }
    base::Result<void, framework::IoError> send_shared(
        const Message& message, const std::shared_ptr<framework::SharedEncoding>& shared) override {
      auto bytes = BR_TRY(shared->bytes([&](std::vector<std::uint8_t>& out) -> base::Result<void, framework::IoError> {
        ++encodings_.count;
        out.push_back(static_cast<std::uint8_t>(message.get<Chat>()->value));
        return {};
      }));
      encodings_.sent.emplace_back(bytes.begin(), bytes.end());
      return {};
    }
    base::Result<void, framework::IoError> flush() override { return {}; }

   private:
    Encodings& encodings_;
  };

  Encodings encodings;
  std::vector<PeerHandle> peers;
  std::vector<PeerId> ids;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(context.get<framework::PeerPool>()->add_peer(std::make_unique<EncodingStream>(encodings)));
    ids.push_back(peers.back().id());
  }
  context.flush(framework::SendToPeer{Message::make(Chat{7}), ids});
  EXPECT_EQ(encodings.count, 1);
  EXPECT_THAT(encodings.sent, ElementsAre(ElementsAre(7), ElementsAre(7), ElementsAre(7)));
  // The next send is encoded anew, and a send to one peer alone as before.
  context.flush(framework::SendToPeer{Message::make(Chat{8}), ids},
                framework::SendToPeer{Message::make(Chat{9}), {ids[0]}});
  EXPECT_EQ(encodings.count, 3);
  EXPECT_EQ(encodings.sent.size(), 7u);
  EXPECT_THAT(encodings.sent.back(), ElementsAre(9));
}

TEST_F(PeerPoolTest, UntakenPeerConnectedReleasesItsPeer) {
  PeerHandle handle;
  auto remote = connect(handle);
  const std::string number = id(handle);
  context.flush(framework::PeerConnected{framework::TakeOnce<PeerHandle>(std::move(handle))});
  context.flush(framework::ReceiveFromPeers{});
  EXPECT_THAT(journal, ElementsAre("connected", "gone " + number + ": Connection aborted by local peer."));
}

TEST_F(PeerPoolTest, MessagesCarryTheirTypeAndCanOwnAChannelEnd) {
  const Message flushed = Message::make(network::on::ChannelFlushed{});
  EXPECT_EQ(flushed.type_name(), "network::on::ChannelFlushed");
  EXPECT_TRUE(flushed.as_event().is<network::on::ChannelFlushed>());
  EXPECT_TRUE(flushed.from_peer(PeerId::create()).is<FromPeer<network::on::ChannelFlushed>>());
  EXPECT_EQ(flushed.get<Chat>(), nullptr);

  auto [host, server] = framework::create_channel_pair();
  auto [player_client, player_server] = framework::create_channel_pair();
  send(*host, Message::make(AddPlayer{framework::TakeOnce<std::unique_ptr<MessageStream>>(std::move(player_server))}));
  auto received = server->receive();
  ASSERT_TRUE(received && received->has_value());
  auto add = (*received)->message.get<AddPlayer>();
  ASSERT_NE(add, nullptr);
  auto channel = add->channel.take("The player channel was already taken.");
  send(*channel, Message::make(Chat{42}));
  auto greeting = player_client->receive();
  ASSERT_TRUE(greeting && greeting->has_value());
  EXPECT_EQ((*greeting)->message.get<Chat>()->value, 42);
}

// A peer whose stream holds what the test sets unsent, of which `untaken` (all unless given) was framed for the
// other end and not taken.
class Holding final : public MessageStream {
 public:
  explicit Holding(std::shared_ptr<std::size_t> unsent, std::optional<std::size_t> untaken = std::nullopt)
      : unsent_(std::move(unsent)), untaken_(untaken) {}
  base::Result<std::optional<framework::Received>, framework::IoError> receive() override {
    return std::optional<framework::Received>();
  }
  base::Result<void, framework::IoError> send(const Message&) override { return {}; }
  base::Result<void, framework::IoError> flush() override { return {}; }
  std::size_t unsent_bytes() const override { return *unsent_; }
  std::size_t send_buffer_bytes() const override { return *unsent_; }
  std::size_t untaken_bytes() const override { return untaken_.value_or(*unsent_); }

 private:
  std::shared_ptr<std::size_t> unsent_;
  std::optional<std::size_t> untaken_;
};

int memory_given_back = 0;

// Past the bound over all peers, those holding the most are dropped first, only until the rest fit; the memory a
// dropped peer held much of is handed back once the flush is over.
TEST_F(PeerPoolTest, PeersFurthestBehindAreDroppedFirstPastTheUnsentBound) {
  const base::FreeMemoryGiver before =
      base::set_free_memory_giver([](std::chrono::steady_clock::time_point) { ++memory_given_back; });
  memory_given_back = 0;
  constexpr std::size_t MiB = std::size_t{1} << 20;
  std::vector<std::shared_ptr<std::size_t>> unsent;
  std::vector<PeerHandle> handles;
  for (std::size_t held : {10 * MiB, 40 * MiB, 30 * MiB, 20 * MiB}) {
    unsent.push_back(std::make_shared<std::size_t>(held));
    handles.push_back(context.get<framework::PeerPool>()->add_peer(std::make_unique<Holding>(unsent.back())));
  }
  context.get<framework::PeerPool>()->set_unsent_bound(100 * MiB);
  context.flush(framework::FlushPeers{});
  EXPECT_THAT(journal, testing::IsEmpty());  // exactly at the bound
  EXPECT_EQ(memory_given_back, 0);

  *unsent[0] = 35 * MiB;  // 125 MiB in all: the 40 MiB peer alone goes
  context.flush(framework::FlushPeers{});
  EXPECT_THAT(journal, ElementsAre("gone " + id(handles[1]) + ": send buffer overflow"));
  EXPECT_EQ(memory_given_back, 1);

  journal.clear();
  context.get<framework::PeerPool>()->set_unsent_bound(30 * MiB);  // 85 MiB left: 35 and 30 go, 20 stays
  context.flush(framework::FlushPeers{});
  EXPECT_THAT(journal, ElementsAre("gone " + id(handles[0]) + ": send buffer overflow",
                                   "gone " + id(handles[2]) + ": send buffer overflow"));
  EXPECT_EQ(memory_given_back, 2);  // once a flush
  EXPECT_EQ(context.get<framework::PeerPool>()->peer_count(), 1u);

  // A peer that held little gives nothing back.
  journal.clear();
  *unsent[3] = 100;
  handles[3].release();
  context.flush(framework::FlushPeers{});
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_EQ(memory_given_back, 2);
  base::set_free_memory_giver(before);
}

// What the send threads have yet to frame is held for a prompt reader as much as for a slow one: past the bound, the
// peers that left the most of what they were sent untaken go first, however much more waits to be framed for others.
TEST_F(PeerPoolTest, PastTheUnsentBoundThePeersThatTookLeastOfWhatTheyWereSentGoFirst) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Peer {
    std::size_t unsent, untaken;
  };
  const Peer peers[] = {
      {40 * MiB, 0},         // a prompt reader with a large answer waiting for the send threads
      {20 * MiB, 20 * MiB},  // a reader far behind
      {30 * MiB, 5 * MiB},   // a reader a little behind
      {10 * MiB, 0},
  };
  std::vector<PeerHandle> handles;
  for (const Peer& p : peers)
    handles.push_back(
        context.get<framework::PeerPool>()->add_peer(std::make_unique<Holding>(std::make_shared<std::size_t>(p.unsent), p.untaken)));
  context.get<framework::PeerPool>()->set_unsent_bound(60 * MiB);  // 100 MiB held: 40 to free
  context.flush(framework::FlushPeers{});
  EXPECT_THAT(journal, ElementsAre("gone " + id(handles[1]) + ": send buffer overflow",
                                   "gone " + id(handles[2]) + ": send buffer overflow"));
  EXPECT_EQ(context.get<framework::PeerPool>()->peer_count(), 2u);
}

TEST(PeerHandles, IdentityEqualityAndPrinting) {
  const PeerId a = PeerId::create();
  const PeerId b = PeerId::create();
  const PeerId a_again = a;
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  EXPECT_EQ(framework::to_string(b), std::to_string(a.number() + 1));
  EXPECT_EQ(fmt::format("{}", b), framework::to_string(b));
  EXPECT_EQ(std::hash<PeerId>{}(a), std::hash<PeerId>{}(a_again));
}

}  // namespace
