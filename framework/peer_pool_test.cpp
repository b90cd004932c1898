#include "framework/peer_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"send", [](framework::Context& c, const PeerId& p) { c.flush(framework::SendToPeer{Message::make(Chat{1}), {p}}); }},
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

TEST(PeerHandles, IdentityEqualityAndPrinting) {
  const PeerId a = PeerId::create();
  const PeerId b = PeerId::create();
  const PeerId a_again = a;
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  EXPECT_EQ(framework::to_string(b), std::to_string(a.number() + 1));
  EXPECT_EQ(fmt::format("{}", b), framework::to_string(b));
}

}  // namespace
