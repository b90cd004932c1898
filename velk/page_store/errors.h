#pragma once
// Every failure the store reports to a caller, with its display text (for people) and its debug text (for logs and
// stop messages). Storage failures are values, never exceptions; broken invariants of the engine stop the program
// instead and never appear here.
//
//   StorageError                      the root: backend failures, damaged structures, oversized values
//   DatabaseError / TableError /      operation-level errors; each has a Storage case holding a StorageError that
//   TransactionError / CommitError    shows the StorageError's text unchanged (a StorageError converts implicitly)
//   TarnlockError                     the record-table layer's error: Io, Serialize or Deserialize around a
//                                     BoxedError (any of the above, or an encoder/decoder error)
//
// Every type has `display(e)` and `debug(e)` found by argument-dependent lookup.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace velk {

// A source position: "file:line:col" when displayed.
struct Location {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t col = 0;
  friend bool operator==(const Location&, const Location&) = default;
};
std::string display(const Location& location);
std::string debug(const Location& location);  // Location { file: "...", line: 1, col: 2 }

// Kinds of I/O failure a backend can report; each has a standard description used when the error has no message.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};
std::string_view description(IoErrorKind kind);  // e.g. Other -> "other error"
std::string_view name(IoErrorKind kind);         // e.g. "Other"

// A backend's failure. Its text is the message when there is one, else the standard description of the kind.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::string> message;

  // The in-memory backend's only failure: kind invalid input, "Index out-of-range.".
  static IoError out_of_range();
  // The page cache's error after a failed sync, and for every operation after it: kind other, no message.
  static IoError other() { return IoError{IoErrorKind::Other, std::nullopt}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};
std::string display(const IoError& e);
std::string debug(const IoError& e);  // Custom { kind: InvalidInput, error: "Index out-of-range." } or Kind(Other)

// The largest value a record table accepts: 3 GiB.
inline constexpr std::uint64_t MAX_VALUE_LENGTH = 3221225472;
// The only commit-slot format version the store writes and accepts.
inline constexpr std::uint8_t FILE_FORMAT_VERSION = 1;

struct StorageError {
  struct Corrupted {
    std::string message;
    friend bool operator==(const Corrupted&, const Corrupted&) = default;
  };
  struct ValueTooLarge {
    std::uint64_t length = 0;
    friend bool operator==(const ValueTooLarge&, const ValueTooLarge&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct LockPoisoned {
    Location location;
    friend bool operator==(const LockPoisoned&, const LockPoisoned&) = default;
  };
  std::variant<Corrupted, ValueTooLarge, Io, LockPoisoned> value;

  static StorageError corrupted(std::string message) { return {Corrupted{std::move(message)}}; }
  static StorageError value_too_large(std::uint64_t length) { return {ValueTooLarge{length}}; }
  static StorageError io(IoError error) { return {Io{std::move(error)}}; }
  static StorageError lock_poisoned(Location location) { return {LockPoisoned{location}}; }

  bool is_io() const { return std::holds_alternative<Io>(value); }
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
std::string display(const StorageError& e);
std::string debug(const StorageError& e);

// How the engine classifies a stored type name.
enum class TypeClassification : std::uint8_t { Internal = 1, UserDefined = 2 };

// The name of a key or value type as a table definition stores it.
struct TypeName {
  TypeClassification classification = TypeClassification::Internal;
  std::string name;

  static TypeName internal(std::string name) { return {TypeClassification::Internal, std::move(name)}; }
  static TypeName byte_slice() { return internal("&[u8]"); }
  friend bool operator==(const TypeName&, const TypeName&) = default;
};
std::string debug(const TypeName& t);  // TypeName { classification: Internal, name: "[u8;16]" }

struct TableError {
  struct TableTypeMismatch {
    std::string table;
    TypeName key;
    TypeName value;
    friend bool operator==(const TableTypeMismatch&, const TableTypeMismatch&) = default;
  };
  struct TableIsMultimap {
    std::string table;
    friend bool operator==(const TableIsMultimap&, const TableIsMultimap&) = default;
  };
  struct TableIsNotMultimap {
    std::string table;
    friend bool operator==(const TableIsNotMultimap&, const TableIsNotMultimap&) = default;
  };
  struct TypeDefinitionChanged {
    TypeName name;
    std::uint64_t alignment = 0;
    std::optional<std::uint64_t> width;
    friend bool operator==(const TypeDefinitionChanged&, const TypeDefinitionChanged&) = default;
  };
  struct TableDoesNotExist {
    std::string table;
    friend bool operator==(const TableDoesNotExist&, const TableDoesNotExist&) = default;
  };
  struct TableAlreadyOpen {
    std::string table;
    Location location;
    friend bool operator==(const TableAlreadyOpen&, const TableAlreadyOpen&) = default;
  };
  using Storage = StorageError;
  std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, TypeDefinitionChanged, TableDoesNotExist,
               TableAlreadyOpen, StorageError>
      value;

  TableError(StorageError e) : value(std::move(e)) {}  // NOLINT: the Storage case, implicit on purpose
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, StorageError> &&
             std::is_constructible_v<decltype(value), V &&>)
  TableError(V&& v) : value(std::forward<V>(v)) {}
  friend bool operator==(const TableError&, const TableError&) = default;
};
std::string display(const TableError& e);
std::string debug(const TableError& e);

struct TransactionError {
  StorageError storage;
  TransactionError(StorageError e) : storage(std::move(e)) {}  // NOLINT: implicit on purpose
  friend bool operator==(const TransactionError&, const TransactionError&) = default;
};
std::string display(const TransactionError& e);
std::string debug(const TransactionError& e);

struct CommitError {
  StorageError storage;
  CommitError(StorageError e) : storage(std::move(e)) {}  // NOLINT: implicit on purpose
  friend bool operator==(const CommitError&, const CommitError&) = default;
};
std::string display(const CommitError& e);
std::string debug(const CommitError& e);

struct DatabaseError {
  struct DatabaseAlreadyOpen {
    friend bool operator==(const DatabaseAlreadyOpen&, const DatabaseAlreadyOpen&) = default;
  };
  struct RepairAborted {
    friend bool operator==(const RepairAborted&, const RepairAborted&) = default;
  };
  struct UpgradeRequired {
    std::uint8_t version = 0;
    friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
  };
  std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, StorageError> value;

  DatabaseError(StorageError e) : value(std::move(e)) {}  // NOLINT: the Storage case, implicit on purpose
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, StorageError> &&
             std::is_constructible_v<decltype(value), V &&>)
  DatabaseError(V&& v) : value(std::forward<V>(v)) {}
  friend bool operator==(const DatabaseError&, const DatabaseError&) = default;
};
std::string display(const DatabaseError& e);
std::string debug(const DatabaseError& e);

namespace detail {
template <class E>
std::string display_of(const E& e) {
  return display(e);
}
template <class E>
std::string debug_of(const E& e) {
  return debug(e);
}
}  // namespace detail

// An owned, type-erased error: display text, debug text and the type inside. It offers no underlying cause.
class BoxedError {
 public:
  template <class E>
  explicit BoxedError(E e) : inner_(std::make_unique<Model<E>>(std::move(e))) {}

  std::string display() const { return inner_->display(); }
  std::string debug() const { return inner_->debug(); }
  const std::type_info& type() const { return inner_->type(); }
  // The held error when it is an E, else null.
  template <class E>
  const E* get() const {
    return type() == typeid(E) ? &static_cast<const Model<E>*>(inner_.get())->error : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <class E>
  struct Model final : Concept {
    explicit Model(E e) : error(std::move(e)) {}
    std::string display() const override { return detail::display_of(error); }
    std::string debug() const override { return detail::debug_of(error); }
    const std::type_info& type() const override { return typeid(E); }
    E error;
  };
  std::unique_ptr<Concept> inner_;
};

// The record-table layer's error: engine errors are boxed once, into Io, at that layer's boundary.
struct TarnlockError {
  enum class Kind : std::uint8_t { Io, Serialize, Deserialize };
  Kind kind;
  BoxedError error;

  template <class E>
  static TarnlockError io(E e) {
    return {Kind::Io, BoxedError(std::move(e))};
  }
  template <class E>
  static TarnlockError serialize(E e) {
    return {Kind::Serialize, BoxedError(std::move(e))};
  }
  template <class E>
  static TarnlockError deserialize(E e) {
    return {Kind::Deserialize, BoxedError(std::move(e))};
  }
};
std::string display(const TarnlockError& e);
std::string debug(const TarnlockError& e);

// A string in its debug form: double-quoted, with quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view s);

}  // namespace velk
