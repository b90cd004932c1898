#pragma once
// Objects and views: handles to the format slots a context holds. See kestrine/kestrine.h for an example.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrine/format.h"
#include "kestrine/internal/object_record.h"

namespace kestrine {

class Context;
template <class F>
class View;
template <class F>
class Mapping;
template <class F>
class ViewDescriptor;

namespace internal {
struct ContextInner;
}  // namespace internal

// A shared handle to one allocated object: its own format's slot and the slots of its derived formats. Copies share
// the record. An Object does not keep its context alive; once its last handle goes, its slots are reclaimed at the
// context's first submission after the commands that use them have finished.
class Object {
 public:
  Object() = default;
  explicit operator bool() const { return record_ != nullptr; }
  bool operator==(const Object& other) const { return record_ == other.record_; }

  std::optional<std::string_view> label() const {
    if (!record_->label) return std::nullopt;
    return std::string_view(*record_->label);
  }
  std::uint64_t context_id() const { return record_->context_id; }
  TypeId format_type() const { return record_->format; }
  std::uint32_t slot() const { return record_->slot; }
  const std::vector<internal::DerivedFormatRef>& derived_formats() const { return record_->derived; }
  template <class D>
  const D& descriptor() const {
    return record_->descriptor.as<D>();
  }
  // The view of format F: the object's own format, or one of its derived formats.
  template <class F>
  View<F> view() const;

  const internal::ObjectRecord* record() const { return record_.get(); }

 private:
  friend class Context;
  friend struct internal::ContextInner;
  explicit Object(std::shared_ptr<const internal::ObjectRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<const internal::ObjectRecord> record_;
};

// Names one format slot of one object. Holds its own reference to the object.
template <class F>
class View {
 public:
  View() = default;
  const Object& object() const { return object_; }
  std::uint32_t slot() const { return slot_; }
  bool derived() const { return derived_; }
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  friend class Object;
  template <class>
  friend class Mapping;
  template <class>
  friend class ViewDescriptor;
  View(Object object, std::uint32_t slot, bool derived) : object_(std::move(object)), slot_(slot), derived_(derived) {}
  Object object_;
  std::uint32_t slot_ = 0;
  bool derived_ = false;
};

template <class F>
View<F> Object::view() const {
  const TypeId wanted = TypeId::of<F>();
  if (wanted == record_->format) return View<F>(*this, record_->slot, false);
  for (const auto& entry : record_->derived) {
    if (entry.type == wanted) return View<F>(*this, entry.slot, true);
  }
  internal::missing_derived_format(FormatTraits<F>::type_name, *record_);
}

}  // namespace kestrine
