#pragma once
// The peer pool: the only way systems reach peers. A stream added to the pool becomes a peer; the pool's events
// receive from, send to and flush its peers.
//
//   auto [ours, theirs] = framework::create_channel_pair();
//   framework::PeerHandle server = deps_.get<framework::PeerPool>()->add_peer(std::move(ours));
//   context_.raise(framework::SendToPeer{framework::Message::make(StopServer{}), {server.id()}});
//   // ... FlushPeers writes it out; ReceiveFromPeers raises FromPeer<ServerStopped>{message, sender}.
//
// Events handled: ReceiveFromPeers (per peer, in the order peers were added, except under bounds, see
// PeerPoolLimits: receive until nothing, an error or a bound, raising one FromPeer<T> per message in arrival order),
// SendToPeer (recipients the pool no longer holds are skipped), FlushPeers. A peer whose stream fails, or whose handle was let go, is dropped and reported with
// PeerDisconnected (the latter with "Connection aborted by local peer.").
//
// What the peers' streams hold for sending is bounded over all of them (set_unsent_bound, counted in the memory
// their send buffers take, a broadcast's shared encoding once however many streams still hold it): after a flush
// that leaves more than the bound, the peers furthest behind are dropped first with "send buffer overflow", until
// the rest fit. Furthest behind is what a peer was sent and has not taken (MessageStream::untaken_bytes), then what
// is held for it: what the server's send threads have yet to frame is held for every peer alike, a prompt reader's
// as much as a slow one's, and a reader that keeps up is not to pay for their backlog. After a drop of a peer that held much, the pool hands the freed memory back to the
// system. A pool that goes away with its peers (its context ends) lets each stream finish what was flushed to it
// (MessageStream::finish_on_release).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/peer.h"

namespace framework {

struct ReceiveFromPeers {};
struct FlushPeers {};

struct SendToPeer {
  Message message;
  std::vector<PeerId> recipients;
};

// A newly connected peer; the admitting handler takes the handle out. Left untaken, it is released with the event.
struct PeerConnected {
  TakeOnce<PeerHandle> peer;
  // Opened by the hosting process for its own player, not by outside input: limits on outside peers do not apply.
  bool from_host = false;
  // The network address the peer connected from, without its port; empty for a peer reached in-process.
  std::string address{};
};

// Raised after the pool has dropped the peer.
struct PeerDisconnected {
  PeerId peer;
  IoError error;
};

// Bounds on a ReceiveFromPeers pass: the pass stops taking from a peer once it has reached either of its own
// bounds (so the last message may cross the byte bound); the rest waits, in order, for the next pass. Unbounded by
// default, so that a flush's messages arrive in one pass.
//
// `bytes_per_pass_total` bounds the bytes of the whole pass over every peer (what the streams count: the decoding
// work their messages cost), so a pass stays bounded however many peers flood it. It is shared fairly: each peer's
// share is an even part of it (at most its own `bytes_per_pass`), and once the pass's total reaches it no peer
// takes more; the next pass then begins with the first peer that was left out, so every peer is served in turn.
// Whatever a pass crosses it by is at most one message. Peers whose last turn ended within their own bounds are
// served before those that reached them (and before peers not yet served), each kind in its own turn: a sound
// player, or the host's own, is heard at every pass however large the messages of the peers that flood.
inline constexpr std::string_view kSendBufferOverflow = "send buffer overflow";
// A dropped peer whose stream's send buffers held at least this much leaves memory worth handing back.
inline constexpr std::size_t kGiveBackAfterDropBytes = std::size_t{1} << 20;

struct PeerPoolLimits {
  std::size_t messages_per_pass = std::numeric_limits<std::size_t>::max();
  std::size_t bytes_per_pass = std::numeric_limits<std::size_t>::max();
  std::size_t bytes_per_pass_total = std::numeric_limits<std::size_t>::max();
};

class PeerPool {
 public:
  static constexpr auto handlers() {
    return framework::handlers(&PeerPool::on_receive, &PeerPool::on_send, &PeerPool::on_flush);
  }

  explicit PeerPool(ContextHandle context) : context_(std::move(context)) {}
  PeerPool(const PeerPool&) = delete;
  PeerPool& operator=(const PeerPool&) = delete;
  ~PeerPool();

  // Callable through a shared borrow.
  PeerHandle add_peer(std::unique_ptr<MessageStream> stream) const;
  std::size_t peer_count() const;
  bool contains(const PeerId& peer) const;

  void set_limits(PeerPoolLimits limits) { limits_ = limits; }
  // The bound on the bytes all peers' streams hold unsent together; unbounded until set. Callable through a shared
  // borrow.
  void set_unsent_bound(std::size_t bytes) const;
  std::size_t unsent_bound() const;

  void on_receive(const ReceiveFromPeers&);
  void on_send(const SendToPeer&);
  void on_flush(const FlushPeers&);

 private:
  struct Peer {
    PeerId id;
    std::shared_ptr<std::atomic<bool>> released;
    std::unique_ptr<MessageStream> stream;
    // Whether the peer's last turn ended before its own bounds (it had nothing more, or the pass's total ran out).
    bool within_share = false;
    std::uint64_t last_pass = 0;  // the pass that last took from the peer
  };
  using Peers = std::map<std::uint64_t, Peer>;

  // Drops the peer when its handle was let go; returns whether it did.
  bool drop_if_released(Peers::iterator& it);
  // Takes the peer's messages of this pass, at most `share` bytes of them (and the pass's total bound); false when
  // the peer was dropped (`it` then names the next peer).
  bool receive_from(Peers::iterator& it, std::size_t share, std::size_t& pass_bytes);
  // Takes from the peers of one kind (within their share last time or not) not yet taken from in this pass, in
  // turn from `next`; false when the pass's total ran out, `next` then naming the first of them left out.
  bool receive_in_turn(bool within_share, std::uint64_t& next, std::size_t share, std::size_t& pass_bytes);
  void drop(Peers::iterator& it, IoError error);
  // Drops the peers holding the most unsent bytes until the rest hold no more than the bound.
  void drop_past_unsent_bound();

  ContextHandle context_;
  PeerPoolLimits limits_;
  mutable std::mutex mutex_;  // guards peers_ against add_peer through shared borrows
  mutable Peers peers_;       // by peer number: the order peers were added
  // Where each kind's turn begins: the first peer of that kind the last pass's total bound left out, else 0.
  std::uint64_t next_within_share_ = 0;
  std::uint64_t next_past_share_ = 0;
  std::uint64_t pass_ = 0;
  mutable std::size_t unsent_bound_ = std::numeric_limits<std::size_t>::max();  // guarded by mutex_
  // The encodings of broadcasts that streams still held after their sends, while a bound is set: each counted once.
  std::vector<std::weak_ptr<SharedEncoding>> shared_held_;
  bool give_back_ = false;  // a dropped peer held much: hand the memory back at the end of the flush
};

}  // namespace framework
