#pragma once
// Events: any movable C++ type, zero-sized or with a payload. A raised event is boxed once (shared, immutable) and
// tagged with the thread that raised it; every handler subscribed to its type receives it as `const E&`.
//
// Naming: types in namespaces named `on` report what happened (`chunk::on::RegionsLoaded`); types in namespaces
// named `notify` are requests addressed to a system (`administration::notify::StopServer`).
//
// Two framework events shape the order of handling:
//   EventBatch(A{}, B{}, Deferred(C{}))  its members are queued, in order, in a new innermost queue; whatever they
//                                        raise joins the back of that queue; the batch and all it raised are done
//                                        before the next event of the enclosing queue. Batches nest.
//   Deferred(C{})                        when reached, appends C to the back of the innermost queue, behind
//                                        everything already queued there.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "framework/type_id.h"

namespace framework {

class EventBox;

template <class E>
concept Event = !std::is_same_v<std::remove_cvref_t<E>, EventBox> && !std::is_pointer_v<std::remove_cvref_t<E>> &&
                std::is_move_constructible_v<std::remove_cvref_t<E>>;

// One boxed event: its type, the shared immutable value and the raising thread. Copying shares the value.
class EventBox {
 public:
  EventBox() = default;

  template <Event E>
  EventBox(E&& event)  // NOLINT: implicit, so batches read as EventBatch(A{}, B{})
      : type_(type_id<E>()),
        value_(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(event))),
        thread_(std::this_thread::get_id()) {}

  // Boxes an already shared value without copying it (a received peer message re-raised as a local event).
  template <class E>
  static EventBox shared(std::shared_ptr<const E> value) {
    BR_ASSERT(value != nullptr, "Event value was missing.");
    EventBox box;
    box.type_ = type_id<E>();
    box.value_ = std::move(value);
    box.thread_ = std::this_thread::get_id();
    return box;
  }

  TypeId type() const { return type_; }
  bool empty() const { return value_ == nullptr; }
  std::thread::id raised_on() const { return thread_; }
  const void* get() const { return value_.get(); }

  template <class E>
  bool is() const {
    return type_ == type_id<E>();
  }
  // The value when the box holds an E, else null.
  template <class E>
  const E* get_if() const {
    return is<E>() ? static_cast<const E*>(value_.get()) : nullptr;
  }

 private:
  TypeId type_ = nullptr;
  std::shared_ptr<const void> value_;
  std::thread::id thread_;
};

// An ordered batch of events raised as one event.
class EventBatch {
 public:
  EventBatch() = default;
  template <class... E>
    // One EventBatch argument is a copy, not a nested batch (which would run the same events in the same order).
    requires(sizeof...(E) > 1 || (sizeof...(E) == 1 && (!std::is_same_v<std::remove_cvref_t<E>, EventBatch> && ...))) &&
            (std::is_constructible_v<EventBox, E &&> && ...)
  explicit EventBatch(E&&... events) {
    events_.reserve(sizeof...(E));
    (events_.emplace_back(std::forward<E>(events)), ...);
  }

  EventBatch& push(EventBox event) {
    events_.push_back(std::move(event));
    return *this;
  }
  const std::vector<EventBox>& events() const { return events_; }
  std::size_t size() const { return events_.size(); }

 private:
  std::vector<EventBox> events_;
};

// One event queued behind everything already in the innermost queue when the Deferred is reached.
class Deferred {
 public:
  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, Deferred>) && std::is_constructible_v<EventBox, E&&>
  explicit Deferred(E&& event) : event_(std::forward<E>(event)) {}
  const EventBox& event() const { return event_; }

 private:
  EventBox event_;
};

// A value that one handler moves out of an event that every subscriber sees: the first take wins, a second take
// stops the program with the caller's message ("Connection handle was already taken."). An untaken value is
// released with the event.
template <class T>
class TakeOnce {
 public:
  explicit TakeOnce(T value) : value_(std::move(value)) {}
  TakeOnce(TakeOnce&& other) noexcept : taken_(other.taken_.load()), value_(std::move(other.value_)) {
    other.taken_ = true;
    other.value_.reset();
  }
  TakeOnce& operator=(TakeOnce&&) = delete;

  T take(std::string_view stop_message) const {
    if (taken_.exchange(true)) base::fatal(stop_message);
    T value = std::move(*value_);
    value_.reset();
    return value;
  }
  bool taken() const { return taken_.load(); }

 private:
  mutable std::atomic<bool> taken_{false};
  mutable std::optional<T> value_;
};

}  // namespace framework
