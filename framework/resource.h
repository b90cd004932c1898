#pragma once
// Change-flag resources: small systems holding shared state whose first mutable use since their change event was
// last handled raises that event once. Subscribers of the event then see the final values.
//
//   struct GraphicsSettingsChanged {};
//   class GraphicsSettings : public framework::Resource<GraphicsSettingsState, GraphicsSettingsChanged> {
//    public:
//     using Resource::Resource;
//   };
//
//   settings->get().field_of_view;         // read: never raises
//   settings->get_mut().field_of_view = 1;  // raises GraphicsSettingsChanged unless already raised and unhandled
//
// The resource handles its own change event (re-arming the flag) before any system installed after it.

#include <utility>

#include "framework/context.h"

namespace framework {

template <class State, class ChangedEvent>
class Resource {
 public:
  using Changed = ChangedEvent;

  static constexpr auto handlers() { return framework::handlers(&Resource::on_changed); }

  explicit Resource(ContextHandle context, State initial = State{})
      : context_(std::move(context)), state_(std::move(initial)) {}

  const State& get() const { return state_; }
  State& get_mut() {
    if (!changed_) {
      changed_ = true;
      context_.raise(ChangedEvent{});
    }
    return state_;
  }
  // True between the first mutable use and the handling of the change event.
  bool changed() const { return changed_; }

  void on_changed(const ChangedEvent&) { changed_ = false; }

 protected:
  const ContextHandle& context() const { return context_; }

 private:
  ContextHandle context_;
  State state_;
  bool changed_ = false;
};

}  // namespace framework
