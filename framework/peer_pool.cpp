#include "framework/peer_pool.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "base/memory.h"

namespace framework {

namespace {
std::atomic<std::uint64_t> next_peer_number{1};
}  // namespace

PeerId PeerId::create() {
  PeerId id;
  id.identity_ = std::make_shared<const detail::PeerIdentity>(
      detail::PeerIdentity{next_peer_number.fetch_add(1, std::memory_order_relaxed)});
  return id;
}

std::string to_string(const PeerId& id) { return std::to_string(id.number()); }

// ---- in-process channels ----

namespace {

struct Direction {
  std::mutex mutex;
  std::deque<Message> messages;
};

struct ChannelState {
  Direction directions[2];
  std::atomic<bool> open[2] = {true, true};
};

class ChannelEnd final : public MessageStream {
 public:
  ChannelEnd(std::shared_ptr<ChannelState> state, int side) : state_(std::move(state)), side_(side) {}
  ~ChannelEnd() override { state_->open[side_].store(false, std::memory_order_release); }

  base::Result<std::optional<Received>, IoError> receive() override {
    Direction& incoming = state_->directions[side_];
    // Read the other end's state first: whatever it flushed before closing is already queued.
    const bool peer_open = state_->open[1 - side_].load(std::memory_order_acquire);
    {
      std::lock_guard lock(incoming.mutex);
      if (!incoming.messages.empty()) {
        Received received{std::move(incoming.messages.front()), 0};
        incoming.messages.pop_front();
        return std::optional<Received>(std::move(received));
      }
    }
    if (!peer_open) return base::Err(closed());
    return std::optional<Received>();
  }

  base::Result<void, IoError> send(const Message& message) override {
    if (!state_->open[1 - side_].load(std::memory_order_acquire)) return base::Err(closed());
    pending_.push_back(message);
    return {};
  }

  base::Result<void, IoError> flush() override {
    if (!state_->open[1 - side_].load(std::memory_order_acquire)) return base::Err(closed());
    if (pending_.empty()) return {};
    Direction& outgoing = state_->directions[1 - side_];
    std::lock_guard lock(outgoing.mutex);
    for (Message& message : pending_) outgoing.messages.push_back(std::move(message));
    pending_.clear();
    return {};
  }

 private:
  static IoError closed() { return IoError{IoErrorKind::connection_aborted, std::string(kChannelClosed)}; }

  std::shared_ptr<ChannelState> state_;
  int side_;
  std::vector<Message> pending_;
};

}  // namespace

std::pair<std::unique_ptr<MessageStream>, std::unique_ptr<MessageStream>> create_channel_pair() {
  auto state = std::make_shared<ChannelState>();
  return {std::make_unique<ChannelEnd>(state, 0), std::make_unique<ChannelEnd>(state, 1)};
}

// ---- the pool ----

PeerHandle PeerPool::add_peer(std::unique_ptr<MessageStream> stream) const {
  BR_ASSERT(stream != nullptr, "A peer was added without a stream.");
  PeerId id = PeerId::create();
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  peers_.emplace(id.number(), Peer{id, released, std::move(stream)});
  return PeerHandle(std::move(id), std::move(released));
}

std::size_t PeerPool::peer_count() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

bool PeerPool::contains(const PeerId& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer.number());
  return it != peers_.end() && it->second.id == peer;
}

PeerPool::~PeerPool() {
  for (auto& [number, peer] : peers_) peer.stream->finish_on_release();
}

void PeerPool::set_unsent_bound(std::size_t bytes) const {
  std::lock_guard lock(mutex_);
  unsent_bound_ = bytes;
}

std::size_t PeerPool::unsent_bound() const {
  std::lock_guard lock(mutex_);
  return unsent_bound_;
}

void PeerPool::drop(Peers::iterator& it, IoError error) {
  PeerId id = std::move(it->second.id);
  if (it->second.stream->send_buffer_bytes() >= kGiveBackAfterDropBytes) give_back_ = true;
  it = peers_.erase(it);
  context_.raise(PeerDisconnected{std::move(id), std::move(error)});
}

bool PeerPool::drop_if_released(Peers::iterator& it) {
  if (!it->second.released->load(std::memory_order_acquire)) return false;
  drop(it, IoError{IoErrorKind::connection_aborted, std::string(kAbortedByLocalPeer)});
  return true;
}

bool PeerPool::receive_from(Peers::iterator& it, std::size_t share, std::size_t& pass_bytes) {
  Peer& peer = it->second;
  peer.last_pass = pass_;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  while (messages < limits_.messages_per_pass && bytes < share && pass_bytes < limits_.bytes_per_pass_total) {
    auto received = peer.stream->receive();
    if (!received) {
      drop(it, std::move(received).error());
      return false;
    }
    if (!received->has_value()) break;
    Received& message = **received;
    ++messages;
    bytes += message.bytes;
    pass_bytes += message.bytes;
    context_.raise(message.message.from_peer(peer.id));
  }
  peer.within_share = messages < limits_.messages_per_pass && bytes < share;
  return true;
}

bool PeerPool::receive_in_turn(bool within_share, std::uint64_t& next, std::size_t share, std::size_t& pass_bytes) {
  // From the peer the last pass left out to the end, then from the beginning up to it.
  const std::uint64_t first = next;
  next = 0;
  for (const bool wrapped : {false, true}) {
    if (wrapped && first == 0) break;
    for (auto it = wrapped ? peers_.begin() : peers_.lower_bound(first); it != peers_.end();) {
      if (wrapped && it->first >= first) break;
      if (it->second.within_share != within_share || it->second.last_pass == pass_) {
        ++it;
        continue;
      }
      if (pass_bytes >= limits_.bytes_per_pass_total) {
        next = it->first;
        return false;
      }
      if (drop_if_released(it)) continue;
      if (receive_from(it, share, pass_bytes)) ++it;
    }
  }
  return true;
}

void PeerPool::on_receive(const ReceiveFromPeers&) {
  std::lock_guard lock(mutex_);
  if (peers_.empty()) return;
  ++pass_;
  const std::size_t share =
      std::max<std::size_t>(1, std::min(limits_.bytes_per_pass, limits_.bytes_per_pass_total / peers_.size()));
  std::size_t pass_bytes = 0;
  // Peers that stayed within their share last time (a player's few reports a tick, the host's own player) are heard
  // before those that reached it: a flood's messages, however large, then cut the pass short only for the peers
  // that flood. A peer not yet heard counts as one that reached its share.
  if (!receive_in_turn(true, next_within_share_, share, pass_bytes)) return;
  receive_in_turn(false, next_past_share_, share, pass_bytes);
}

void PeerPool::on_send(const SendToPeer& send) {
  BR_ASSERT(static_cast<bool>(send.message), "A message without a value was sent to a peer.");
  std::lock_guard lock(mutex_);
  // One encoding for every recipient of this send; a single recipient has nobody to share it with.
  const bool share = send.recipients.size() > 1;
  const std::shared_ptr<SharedEncoding> shared = share ? std::make_shared<SharedEncoding>() : nullptr;
  for (const PeerId& recipient : send.recipients) {
    auto it = peers_.find(recipient.number());
    if (it == peers_.end() || !(it->second.id == recipient)) continue;
    if (drop_if_released(it)) continue;
    MessageStream& stream = *it->second.stream;
    if (auto sent = share ? stream.send_shared(send.message, shared) : stream.send(send.message); !sent)
      drop(it, std::move(sent).error());
  }
  if (shared && shared.use_count() > 1 && unsent_bound_ != std::numeric_limits<std::size_t>::max()) {
    shared_held_.push_back(shared);
  }
}

void PeerPool::on_flush(const FlushPeers&) {
  std::lock_guard lock(mutex_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (drop_if_released(it)) continue;
    if (auto flushed = it->second.stream->flush(); !flushed) {
      drop(it, std::move(flushed).error());
      continue;
    }
    ++it;
  }
  drop_past_unsent_bound();
  // Sends that failed earlier in the tick (a peer past its own bound) count too.
  if (std::exchange(give_back_, false)) base::give_back_free_memory();
}

void PeerPool::drop_past_unsent_bound() {
  if (unsent_bound_ == std::numeric_limits<std::size_t>::max()) return;
  // What the streams hold, broadcasts not yet encoded left out; each broadcast's encoding once, for as long as any
  // stream holds it (a dropped peer's too, until it lets go).
  std::size_t total = 0;
  std::erase_if(shared_held_, [&](const std::weak_ptr<SharedEncoding>& held) {
    const std::shared_ptr<SharedEncoding> encoding = held.lock();
    if (!encoding) return true;
    total += encoding->known_bound().value_or(0);
    return false;
  });
  struct Held {
    std::size_t untaken;  // what the peer was sent and has not taken: how far behind it is
    std::size_t unsent;   // what it waits for, broadcasts in full, its sends not yet framed included
    std::uint64_t number;
    std::size_t own;  // what it holds alone: what its drop frees
    auto operator<=>(const Held&) const = default;
  };
  std::vector<Held> held;
  for (const auto& [number, peer] : peers_) {
    const std::size_t unsent = peer.stream->send_buffer_bytes();
    const std::size_t own = unsent - std::min(unsent, peer.stream->unframed_shared_bytes());
    total += own;
    if (unsent > 0) held.push_back(Held{peer.stream->untaken_bytes(), unsent, number, own});
  }
  if (total <= unsent_bound_) return;
  // Furthest behind first, then the one held most for; among equals the later peer.
  std::sort(held.begin(), held.end(), std::greater<>());
  for (const Held& peer : held) {
    if (total <= unsent_bound_) break;
    auto it = peers_.find(peer.number);
    drop(it, IoError{IoErrorKind::other, std::string(kSendBufferOverflow)});
    total -= peer.own;
  }
}

}  // namespace framework
