#include "game/network/tcp/channel.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/memory.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"

namespace network::tcp {

ReceiveResult SilenceClock::apply(ReceiveResult result, timing::Instant now) const {
  if (timeout_ && now.saturating_since(last_) > *timeout_) {
    return base::Err(IoError{IoErrorKind::connection_aborted, std::string(kTimedOut)});
  }
  return result;
}

// ---- server ----

struct ServerChannel::Outgoing : std::enable_shared_from_this<ServerChannel::Outgoing> {
  // One flush's sends, handed over together, and when the flush was asked for.
  struct Batch {
    std::vector<Queued> sends;
    timing::Instant now;
  };

  // Gives back what the allocator keeps free, once everything else of the channel is gone, where wanted.
  struct GiveBack {
    GiveBack() = default;
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    ~GiveBack() {
      if (wanted) base::give_back_free_memory();
    }
    bool wanted = false;  // set before the channel's last reference leaves the server thread
  };

  Outgoing(std::unique_ptr<framework::MessageStream> s, timing::Duration stall, timing::Instant start,
           SendThreads* send_threads)
      : stream(std::move(s)), stall_timeout(stall), last_taken(start), threads(send_threads) {}

  // The end of every flush that follows a send: the marker, the stream's flush, the stall check.
  base::Result<void, IoError> write_out(timing::Instant now);
  base::Result<void, IoError> write_out(Batch& batch);
  // On a send thread: writes out the batches handed over, in order, until none is left; once the channel was
  // released to finish, goes on with what the stream holds.
  void run();
  // One step of a released channel's finish; true while more waits and there is time left for it.
  bool finish_step(timing::Instant by);
  // The stream's figures, then a send no longer counted as waiting for it (see `unsent_bytes`).
  void publish();
  void release(Queued& queued);

  GiveBack give_back;  // first, so it runs last
  const std::unique_ptr<framework::MessageStream> stream;
  const timing::Duration stall_timeout;
  timing::Instant last_taken;  // when the peer last took bytes, or had none waiting; for one writer at a time
  // Outlives every run of this channel: it joins its threads, and they run every job posted to them, before it goes.
  SendThreads* const threads;

  std::mutex mutex;
  std::deque<Batch> batches;     // guarded by mutex
  bool scheduled = false;        // guarded by mutex: a run is posted or going on
  std::optional<IoError> error;  // guarded by mutex: the first failure met on a send thread
  // guarded by mutex: set when the channel was released to finish, the steady clock's time by which it must.
  std::optional<timing::Instant> finish_by;
  std::atomic<bool> failed{false};
  std::atomic<bool> closed{false};               // the channel was dropped: what it had not begun is not sent
  std::atomic<std::size_t> unsent{0};            // the stream's unsent bytes after its last frame
  std::atomic<std::size_t> buffered{0};          // the stream's send buffer bytes after its last frame
  std::atomic<std::size_t> handed_over{0};       // the bounds of sends handed over and not yet framed
  std::atomic<std::size_t> handed_over_shared{0};  // of them, the bounds of broadcasts' frames alone
};

// A released channel's send thread tries again after this when its peer took nothing, so that the finishes of
// several channels share it without spinning.
constexpr auto kFinishPause = std::chrono::milliseconds(1);

base::Result<void, IoError> ServerChannel::Outgoing::write_out(timing::Instant now) {
  BR_TRY(stream->send(framework::Message::make(network::on::ChannelFlushed{})));
  const std::size_t before = stream->unsent_bytes();
  BR_TRY(stream->flush());
  const std::size_t after = stream->unsent_bytes();
  if (after == 0 || after < before) {
    last_taken = now;
  } else if (now.saturating_since(last_taken) > stall_timeout) {
    return base::Err(IoError{IoErrorKind::timed_out,
                             fmt::format("The peer read nothing for {:.1f} s while {} bytes waited to be sent to it.",
                                         now.saturating_since(last_taken).as_secs_f64(), after)});
  }
  return {};
}

base::Result<void, IoError> ServerChannel::Outgoing::write_out(Batch& batch) {
  for (Queued& queued : batch.sends) {
    auto sent = queued.shared ? stream->send_shared(queued.message, queued.shared) : stream->send(queued.message);
    // The stream counts the frame now: the send's bound no longer, and what it held goes (a broadcast's encoding
    // with the last recipient's frame).
    release(queued);
    BR_TRY(sent);
  }
  auto written = write_out(batch.now);
  publish();
  return written;
}

void ServerChannel::Outgoing::publish() {
  unsent.store(stream->unsent_bytes(), std::memory_order_relaxed);
  buffered.store(stream->send_buffer_bytes(), std::memory_order_relaxed);
}

void ServerChannel::Outgoing::release(Queued& queued) {
  if (queued.bytes == 0) return;
  publish();
  // Counted as handed over until the stream counts it, so the sum never runs short: released after the stream's
  // figures, so a reader that sees the smaller hand-over sees them too; the broadcasts' part first, so a reader never
  // finds more of it than of the whole.
  handed_over_shared.fetch_sub(queued.shared_bytes, std::memory_order_relaxed);
  handed_over.fetch_sub(queued.bytes, std::memory_order_release);
  queued = Queued{};
}

bool ServerChannel::Outgoing::finish_step(timing::Instant by) {
  if (failed.load(std::memory_order_relaxed)) return false;
  const std::size_t before = stream->unsent_bytes();
  if (before == 0) return false;
  // Only what already waits: the stream's flush of nothing new.
  if (!stream->flush()) return false;
  publish();
  const std::size_t after = stream->unsent_bytes();
  if (after == 0 || timing::steady_clock()->now() >= by) return false;
  if (after >= before) std::this_thread::sleep_for(kFinishPause);
  return true;
}

void ServerChannel::Outgoing::run() {
  for (;;) {
    std::deque<Batch> taken;
    std::optional<timing::Instant> by;
    {
      std::lock_guard lock(mutex);
      by = finish_by;
      if (batches.empty() && !by) {
        scheduled = false;
        return;
      }
      taken.swap(batches);
    }
    if (taken.empty()) {
      // Every flush written: the rest a step at a time, each channel's in turn, until it is sent or time is up.
      if (finish_step(*by)) threads->post([self = shared_from_this()] { self->run(); });
      return;  // `scheduled` stays set: a released channel is flushed no more
    }
    for (Batch& batch : taken) {
      const bool write = !closed.load(std::memory_order_acquire) && !failed.load(std::memory_order_relaxed) &&
                         (!by || timing::steady_clock()->now() < *by);
      if (write) {
        if (auto written = write_out(batch); !written) {
          std::lock_guard lock(mutex);
          error = std::move(written).error();
          failed.store(true, std::memory_order_release);
        }
      }
      for (Queued& queued : batch.sends) release(queued);
      batch.sends.clear();
    }
  }
}

ServerChannel::ServerChannel(std::unique_ptr<framework::MessageStream> stream,
                             std::shared_ptr<const timing::Clock> clock, std::optional<timing::Duration> timeout,
                             timing::Duration stall_timeout, std::shared_ptr<SendThreads> send_threads)
    : send_threads_(std::move(send_threads)), silence_(std::move(clock), timeout) {
  out_ = std::make_shared<Outgoing>(std::move(stream), stall_timeout, silence_.now(), send_threads_.get());
}

ServerChannel::~ServerChannel() {
  const bool finish = send_threads_ && finish_on_release_ && !out_->failed.load(std::memory_order_acquire);
  if (!finish) out_->closed.store(true, std::memory_order_release);
  if (!send_threads_) return;
  // The stream's send buffers grew on a send thread, and the allocator keeps what is freed there for that thread:
  // a release that leaves much behind ends there, after whatever flush of it is going on, and gives it back.
  if (send_buffer_bytes() >= framework::kGiveBackAfterDropBytes) out_->give_back.wanted = true;
  bool post_run = false;
  if (finish) {
    std::lock_guard lock(out_->mutex);
    out_->finish_by = timing::steady_clock()->now() + out_->stall_timeout;
    post_run = !std::exchange(out_->scheduled, true);
  }
  if (post_run) {
    send_threads_->post([out = std::move(out_)] { out->run(); });
  } else if (out_->give_back.wanted) {
    send_threads_->post([out = std::move(out_)] {});
  }
}

framework::MessageStream& ServerChannel::stream() const { return *out_->stream; }

std::size_t ServerChannel::unsent_bytes() const {
  if (!send_threads_) return out_->stream->unsent_bytes();
  // The hand-over first: the stream's figure read after it is at least as new (see `Outgoing::release`).
  const std::size_t handed = out_->handed_over.load(std::memory_order_acquire);
  return out_->unsent.load(std::memory_order_relaxed) + handed + outbox_bytes_;
}

std::size_t ServerChannel::send_buffer_bytes() const {
  if (!send_threads_) return out_->stream->send_buffer_bytes();
  const std::size_t handed = out_->handed_over.load(std::memory_order_acquire);
  return out_->buffered.load(std::memory_order_relaxed) + handed + outbox_bytes_;
}

std::size_t ServerChannel::untaken_bytes() const {
  if (!send_threads_) return out_->stream->untaken_bytes();
  return out_->unsent.load(std::memory_order_relaxed);
}

std::size_t ServerChannel::unframed_shared_bytes() const {
  if (!send_threads_) return out_->stream->unframed_shared_bytes();
  // Read after the whole (send_buffer_bytes), of which it is then never more (see `Outgoing::release`).
  return out_->handed_over_shared.load(std::memory_order_relaxed) + outbox_shared_bytes_;
}

ReceiveResult ServerChannel::receive() {
  const timing::Instant now = silence_.now();
  ReceiveResult received = out_->stream->receive();
  if (received && received->has_value()) {
    silence_.active(now);
    return received;
  }
  return silence_.apply(std::move(received), now);
}

base::Result<void, IoError> ServerChannel::failure() const {
  if (!out_->failed.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(out_->mutex);
  return base::Err(*out_->error);
}

base::Result<void, IoError> ServerChannel::queue(const framework::Message& message,
                                                 const std::shared_ptr<framework::SharedEncoding>& shared) {
  BR_TRY(failure());
  const framework::MessageStream& stream = *out_->stream;
  // A broadcast's bound is worked out once for all its recipients, as its frame is.
  const std::size_t frame = BR_TRY(shared ? shared->bound([&] { return stream.send_bound(message); })
                                          : stream.send_bound(message));
  const std::size_t bound = frame + sizeof(Queued);
  const std::size_t waiting = unsent_bytes() + bound;
  if (waiting > kMaxUnsentBytes) return base::Err(not_reading(waiting));
  // A send to this peer alone holds its value till framed, about its frame's size: the bound over all peers counts
  // it so. A broadcast's is held once for all its recipients, and counted once by that bound.
  const std::size_t shared_frame = shared ? frame : 0;
  outbox_.push_back(Queued{message, shared, bound, shared_frame});
  outbox_bytes_ += bound;
  outbox_shared_bytes_ += shared_frame;
  return {};
}

base::Result<void, IoError> ServerChannel::send(const framework::Message& message) {
  dirty_ = true;
  if (send_threads_) return queue(message, nullptr);
  return out_->stream->send(message);
}

base::Result<void, IoError> ServerChannel::send_shared(const framework::Message& message,
                                                       const std::shared_ptr<framework::SharedEncoding>& shared) {
  dirty_ = true;
  if (send_threads_) return queue(message, shared);
  return out_->stream->send_shared(message, shared);
}

base::Result<void, IoError> ServerChannel::flush() {
  if (send_threads_) BR_TRY(failure());
  // Bytes still waiting from an earlier flush go out with the next flush that follows a send.
  if (!dirty_) return {};
  dirty_ = false;
  if (!send_threads_) return out_->write_out(silence_.now());
  Outgoing::Batch batch{std::exchange(outbox_, {}), silence_.now()};
  out_->handed_over_shared.fetch_add(std::exchange(outbox_shared_bytes_, 0), std::memory_order_relaxed);
  out_->handed_over.fetch_add(std::exchange(outbox_bytes_, 0), std::memory_order_relaxed);
  bool post = false;
  {
    std::lock_guard lock(out_->mutex);
    out_->batches.push_back(std::move(batch));
    post = !std::exchange(out_->scheduled, true);
  }
  // One run at a time per channel keeps its flushes, and the frames within them, in the order they were sent.
  if (post) send_threads_->post([out = out_] { out->run(); });
  return {};
}

// ---- client ----

ReceiveResult ClientChannel::deliver(timing::Instant now) {
  framework::Received next = std::move(held_.front());
  held_.pop_front();
  held_bytes_ -= next.bytes;
  silence_.active(now);
  return std::optional<framework::Received>(std::move(next));
}

ReceiveResult ClientChannel::receive() {
  const timing::Instant now = silence_.now();
  if (flushed_ && !held_.empty()) return deliver(now);
  flushed_ = false;
  for (;;) {
    ReceiveResult received = stream_->receive();
    if (!received || !received->has_value()) return silence_.apply(std::move(received), now);
    framework::Received& message = **received;
    if (message.message.is<network::on::ChannelFlushed>()) {
      flushed_ = true;
      if (!held_.empty()) return deliver(now);
      return silence_.apply(std::optional<framework::Received>(), now);
    }
    if (held_.size() >= kMaxHeldMessages || held_bytes_ + message.bytes > kMaxHeldBytes) {
      return base::Err(IoError{IoErrorKind::invalid_data,
                               fmt::format("The server sent more than {} messages or {} bytes without a flush.",
                                           kMaxHeldMessages, kMaxHeldBytes)});
    }
    held_bytes_ += message.bytes;
    held_.push_back(std::move(message));
  }
}

base::Result<void, IoError> ClientChannel::send(const framework::Message& message) { return stream_->send(message); }

base::Result<void, IoError> ClientChannel::flush() { return stream_->flush(); }

// ---- TCP ----

base::Result<std::unique_ptr<TcpServerChannel>, IoError> create_server_channel(
    Socket socket, std::shared_ptr<const timing::Clock> clock, std::shared_ptr<SendThreads> send_threads) {
  auto stream = BR_TRY(TcpMessageStream::create(std::move(socket), codec::DecodeLimits::server()));
  return std::make_unique<TcpServerChannel>(std::move(stream), std::move(clock), kConnectionTimeout,
                                            kSendStallTimeout, std::move(send_threads));
}

}  // namespace network::tcp
