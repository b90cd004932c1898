/*
 * Exercises the administration inside a framework context, with a recorder system beside it that
 * notes the events it raises. The fixture adds one administrator over an in-process channel pair
 * and learns its peer id from a message sent through that channel. The tests then raise peer
 * messages directly with a chosen sender, so one request can be tried as a stranger and as the
 * administrator. The last test needs no context: it drives the host's player channel on a clock
 * moved by hand.
 */
#include "game/server/administration/administration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace administration {
namespace {

using framework::FromPeer;
using framework::PeerId;

// Writes down what the administration raises.
struct Recorder {
  using Dependencies = framework::Dependencies<framework::Shared<Administration>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<framework::PeerConnected>([](Recorder& r, const framework::PeerConnected& e) {
          r.lines.push_back("connected");
          // The handle is kept because a test later asks the pool whether the player is still
          // there.
          r.players.push_back(e.peer.take("taken"));
        }),
        framework::on<notify::StopServer>([](Recorder& r, const notify::StopServer&) { r.lines.push_back("stop"); }),
        framework::on<FromPeer<notify::StopServer>>(
            [](Recorder& r, const FromPeer<notify::StopServer>& e) { r.last_sender = e.sender; }),
        framework::on<framework::SendToPeer>([](Recorder& r, const framework::SendToPeer& e) {
          r.lines.push_back(std::string("send ") + std::string(e.message.type_name()) + " to " +
                            std::to_string(e.recipients.size()));
        }));
  }
  explicit Recorder(Dependencies) {}
  std::vector<std::string> lines;
  std::vector<framework::PeerHandle> players;
  PeerId last_sender;
};

class AdministrationTest : public testing::Test {
 protected:
  AdministrationTest() {
    // Installing the recorder also brings in Administration, which it names as a dependency;
    // nothing else here installs it.
    side.flush(framework::InstallSystem::of<Recorder>());
    auto [host, server_end] = framework::create_channel_pair();
    host_ = std::move(host);
    // Created before the flush, so that the log line written during it is captured.
    logging::Capture capture;
    side.flush(AddAdministrator{framework::TakeOnce<Channel>(std::move(server_end))});
    EXPECT_TRUE(capture.contains("Administrator added. (Channel: "));
    // The administrator's identity, learnt from a message it sends.
    (void)host_->send(framework::Message::make(notify::StopServer{}));
    (void)host_->flush();
    side.flush(framework::ReceiveFromPeers{});
    admin = side.get<Recorder>()->last_sender;
    // The message sent to learn the id was a real stop request and left a "stop" line; dropping it
    // lets each test start with an empty list.
    take();
  }
  void add_player_from(const PeerId& sender) {
    auto [far, near] = framework::create_channel_pair();
    // Kept for the life of the fixture, so that the player channels do not lose their other end.
    far_ends.push_back(std::move(far));
    side.flush(FromPeer<notify::AddPlayer>{
        std::make_shared<const notify::AddPlayer>(notify::AddPlayer{framework::TakeOnce<Channel>(std::move(near))}),
        sender});
  }
  // Empties the list as it reads it, so each expectation sees only what was raised since the last
  // call.
  std::vector<std::string> take() { return std::exchange(side.get_mut<Recorder>()->lines, {}); }

  framework::Context side;
  std::unique_ptr<framework::MessageStream> host_;
  std::vector<std::unique_ptr<framework::MessageStream>> far_ends;
  PeerId admin;
};

TEST_F(AdministrationTest, OnlyTheAdministratorAddsPlayersAndStopsTheServer) {
  ASSERT_TRUE(side.get<Administration>()->is_administrator(admin));
  auto [stranger_far, stranger_near] = framework::create_channel_pair();
  // The stranger is registered in the pool like any peer, which shows that being connected is not
  // enough to be obeyed.
  const framework::PeerHandle stranger = side.get<framework::PeerPool>()->add_peer(std::move(stranger_near));
  add_player_from(stranger.id());
  side.flush(FromPeer<notify::StopServer>{std::make_shared<const notify::StopServer>(), stranger.id()});
  EXPECT_THAT(take(), testing::IsEmpty());

  add_player_from(admin);
  add_player_from(admin);
  side.flush(FromPeer<notify::StopServer>{std::make_shared<const notify::StopServer>(), admin});
  EXPECT_THAT(take(), testing::ElementsAre("connected", "connected", "stop"));
  const auto& players = side.get<Recorder>()->players;
  ASSERT_EQ(players.size(), 2u);
  EXPECT_NE(players[0].id(), players[1].id());
  EXPECT_TRUE(side.get<framework::PeerPool>()->contains(players[1].id()));
}

TEST_F(AdministrationTest, TheStopIsAnnouncedToTheAdministratorsLeft) {
  side.flush(on::ServerStopped{});
  EXPECT_THAT(take(), testing::ElementsAre("send administration::on::ServerStopped to 1"));
  logging::Capture capture;
  // Raised by hand while the host's end is still open: the event alone must remove the
  // administrator.
  side.flush(framework::PeerDisconnected{admin, {framework::IoErrorKind::other, "The channel was closed."}});
  EXPECT_TRUE(capture.contains("Administrator removed. (Reason: The channel was closed.)"));
  EXPECT_EQ(side.get<Administration>()->administrator_count(), 0u);
  side.flush(on::ServerStopped{});
  // The announcement is still raised with nobody left, only with an empty recipient list.
  EXPECT_THAT(take(), testing::ElementsAre("send administration::on::ServerStopped to 0"));
}

// The host's player channel keeps the flush markers of a server channel but never times out: a client busy for
// minutes still gets its messages and is still heard.
TEST(HostPlayerChannel, MarksFlushesAndNeverTimesOut) {
  auto clock = std::make_shared<timing::ManualClock>();
  auto [client_end, server_end] = framework::create_channel_pair();
  std::unique_ptr<framework::MessageStream> channel = host_player_channel(std::move(server_end), clock);
  clock->advance(timing::Duration::from_secs(600));
  // After 600 silent seconds the result must be a success holding no message, not an error.
  auto silent = channel->receive();
  ASSERT_TRUE(silent.has_value()) << silent.error().text;
  EXPECT_FALSE(silent->has_value());

  ASSERT_TRUE(channel->send(framework::Message::make(notify::StopServer{})).has_value());
  ASSERT_TRUE(channel->flush().has_value());
  std::vector<std::string> received;
  for (;;) {
    auto next = client_end->receive();
    ASSERT_TRUE(next.has_value());
    if (!next->has_value()) break;
    received.emplace_back((*next)->message.type_name());
  }
  // One message was sent but two arrive: the flush adds its marker after the message.
  EXPECT_THAT(received, testing::ElementsAre("administration::notify::StopServer", "network::on::ChannelFlushed"));

  ASSERT_TRUE(client_end->send(framework::Message::make(notify::StopServer{})).has_value());
  ASSERT_TRUE(client_end->flush().has_value());
  // The clock moves between the client's flush and the server's read, 1200 seconds in all, so a
  // late reader must still get the message.
  clock->advance(timing::Duration::from_secs(600));
  auto heard = channel->receive();
  ASSERT_TRUE(heard.has_value()) << heard.error().text;
  EXPECT_TRUE(heard->has_value());
}

}  // namespace
}  // namespace administration
