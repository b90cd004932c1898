/*
 * Builds two texts for an error value: a display sentence, and a debug form that spells out the
 * case and its fields with strings quoted. Variant errors go through std::visit with one lambda
 * per alternative. Control runs from the outer error inwards: a table or database error holding a
 * StorageError hands it to that overload, which hands an IoError or Location on in turn. Display
 * passes nested storage text through as it is, while debug wraps it in Storage(...). No state is
 * kept between calls.
 */
#include "velk/page_store/errors.h"

#include <fmt/format.h>

namespace velk {
namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by alternative type. The using-declaration is needed because a call found in several
// bases would be ambiguous. std::visit also demands one return type from all lambdas, hence the
// explicit std::string around plain literals below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas passed in, since closure types have no name to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keeps an absent width apart from a width of zero: nullopt gives None, 0 gives Some(0).
std::string debug_width(const std::optional<std::uint64_t>& width) {
  return width ? fmt::format("Some({})", *width) : std::string("None");
}

}  // namespace

// Works byte by byte and does not check the encoding: bytes from 0x80 up are copied as they are,
// so multi-byte UTF-8 characters survive. An empty input gives just the two quotes.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the u < 0x20 test
    // below, so UTF-8 text would be escaped as control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string display(const Location& l) { return fmt::format("{}:{}:{}", l.file, l.line, l.col); }

std::string debug(const Location& l) {
  return fmt::format("Location {{ file: {}, line: {}, col: {} }}", debug_string(l.file), l.line, l.col);
}

std::string_view description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only if kind holds a value outside the enumerators, for example after a cast. With no
  // default label above, a compiler can still warn about an enumerator left out of the switch.
  return "other error";
}

// Spells the enumerator itself, for the debug form; description() supplies the wording for
// display.
std::string_view name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoError IoError::out_of_range() { return IoError{IoErrorKind::InvalidInput, std::string("Index out-of-range.")}; }

// Presence decides, not content: a message that is set but empty displays as empty text, without
// falling back to the description.
std::string display(const IoError& e) { return e.message ? *e.message : std::string(description(e.kind)); }

std::string debug(const IoError& e) {
  if (e.message) return fmt::format("Custom {{ kind: {}, error: {} }}", name(e.kind), debug_string(*e.message));
  return fmt::format("Kind({})", name(e.kind));
}

std::string display(const StorageError& e) {
  return std::visit(
      Overloaded{
          [](const StorageError::Corrupted& c) { return "DB corrupted: " + c.message; },
          [](const StorageError::ValueTooLarge& v) {
            // The length is printed as a plain count but the limit in GiB: 3221225472 >> 30 is 3.
            // The shift rounds down, so a limit that is not a whole number of GiB would be shown
            // too low.
            return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", v.length,
                               MAX_VALUE_LENGTH >> 30);
          },
          [](const StorageError::Io& io) { return "I/O error: " + display(io.error); },
          [](const StorageError::LockPoisoned& l) { return "Poisoned internal lock: " + display(l.location); },
      },
      e.value);
}

std::string debug(const StorageError& e) {
  return std::visit(Overloaded{
                        [](const StorageError::Corrupted& c) { return "Corrupted(" + debug_string(c.message) + ")"; },
                        [](const StorageError::ValueTooLarge& v) { return fmt::format("ValueTooLarge({})", v.length); },
                        [](const StorageError::Io& io) { return "Io(" + debug(io.error) + ")"; },
                        [](const StorageError::LockPoisoned& l) { return "LockPoisoned(" + debug(l.location) + ")"; },
                    },
                    e.value);
}

std::string debug(const TypeName& t) {
  // Any classification other than Internal prints as UserDefined.
  return fmt::format("TypeName {{ classification: {}, name: {} }}",
                     t.classification == TypeClassification::Internal ? "Internal" : "UserDefined",
                     debug_string(t.name));
}

std::string display(const TableError& e) {
  return std::visit(
      Overloaded{
          [](const TableError::TableTypeMismatch& m) {
            // Only the bare type names appear, so an Internal and a UserDefined type with the same
            // name look alike here; the debug form shows the classification.
            return fmt::format("{} is of type Table<{}, {}>", m.table, m.key.name, m.value.name);
          },
          [](const TableError::TableIsMultimap& m) { return m.table + " is a multimap table"; },
          [](const TableError::TableIsNotMultimap& m) { return m.table + " is not a multimap table"; },
          [](const TableError::TypeDefinitionChanged& c) {
            // The optional width keeps its debug spelling even in display text, as in
            // width=Some(8) or width=None.
            return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                               c.name.name, debug_width(c.width), c.alignment);
          },
          [](const TableError::TableDoesNotExist& t) { return "Table '" + t.table + "' does not exist"; },
          [](const TableError::TableAlreadyOpen& t) {
            return "Table '" + t.table + "' already opened at: " + display(t.location);
          },
          [](const StorageError& s) { return display(s); },
      },
      e.value);
}

// Table names are quoted and escaped here, whereas display inserts them raw.
std::string debug(const TableError& e) {
  return std::visit(
      Overloaded{
          [](const TableError::TableTypeMismatch& m) {
            return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", debug_string(m.table),
                               debug(m.key), debug(m.value));
          },
          [](const TableError::TableIsMultimap& m) { return "TableIsMultimap(" + debug_string(m.table) + ")"; },
          [](const TableError::TableIsNotMultimap& m) { return "TableIsNotMultimap(" + debug_string(m.table) + ")"; },
          [](const TableError::TypeDefinitionChanged& c) {
            return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", debug(c.name),
                               c.alignment, debug_width(c.width));
          },
          [](const TableError::TableDoesNotExist& t) { return "TableDoesNotExist(" + debug_string(t.table) + ")"; },
          [](const TableError::TableAlreadyOpen& t) {
            return "TableAlreadyOpen(" + debug_string(t.table) + ", " + debug(t.location) + ")";
          },
          [](const StorageError& s) { return "Storage(" + debug(s) + ")"; },
      },
      e.value);
}

// Passing e.storage selects the StorageError overload. Transaction and commit errors around the
// same StorageError therefore give identical texts, and the text alone does not tell which
// operation failed.
std::string display(const TransactionError& e) { return display(e.storage); }
std::string debug(const TransactionError& e) { return "Storage(" + debug(e.storage) + ")"; }
std::string display(const CommitError& e) { return display(e.storage); }
std::string debug(const CommitError& e) { return "Storage(" + debug(e.storage) + ")"; }

std::string display(const DatabaseError& e) {
  return std::visit(Overloaded{
                        [](const DatabaseError::DatabaseAlreadyOpen&) {
                          return std::string("Database already open. Cannot acquire lock.");
                        },
                        [](const DatabaseError::RepairAborted&) { return std::string("Database repair aborted."); },
                        [](const DatabaseError::UpgradeRequired& u) {
                          // fmt prints the 8-bit versions as numbers, not characters: a file of
                          // version 3 gives "Expected file format version 1, but file is version
                          // 3".
                          return fmt::format(
                              "Manual upgrade required. Expected file format version {}, but file is version {}",
                              FILE_FORMAT_VERSION, u.version);
                        },
                        [](const StorageError& s) { return display(s); },
                    },
                    e.value);
}

// Cases without fields print as a bare name with no parentheses; the others wrap their content, as
// in UpgradeRequired(3).
std::string debug(const DatabaseError& e) {
  return std::visit(
      Overloaded{
          [](const DatabaseError::DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
          [](const DatabaseError::RepairAborted&) { return std::string("RepairAborted"); },
          [](const DatabaseError::UpgradeRequired& u) { return fmt::format("UpgradeRequired({})", u.version); },
          [](const StorageError& s) { return "Storage(" + debug(s) + ")"; },
      },
      e.value);
}

namespace {
// Each prefix ends in a colon and a space because the boxed error's text is appended directly to
// it.
std::string_view tarnlock_prefix(TarnlockError::Kind kind) {
  switch (kind) {
    case TarnlockError::Kind::Io: return "Error interacting with database: ";
    case TarnlockError::Kind::Serialize: return "Error serializing data: ";
    case TarnlockError::Kind::Deserialize: return "Error deserializing data: ";
  }
  return "";
}
std::string_view tarnlock_name(TarnlockError::Kind kind) {
  switch (kind) {
    case TarnlockError::Kind::Io: return "Io";
    case TarnlockError::Kind::Serialize: return "Serialize";
    case TarnlockError::Kind::Deserialize: return "Deserialize";
  }
  return "";
}
}  // namespace

// BoxedError dispatches virtually to the display overload of the type it holds. An Io error around
// a Corrupted storage error with message x gives "Error interacting with database: DB corrupted:
// x".
std::string display(const TarnlockError& e) { return std::string(tarnlock_prefix(e.kind)) + e.error.display(); }

// Nesting stays visible: the same storage error boxed directly gives Io(Corrupted("x")), but boxed
// inside a TableError it gives Io(Storage(Corrupted("x"))).
std::string debug(const TarnlockError& e) {
  return fmt::format("{}({})", tarnlock_name(e.kind), e.error.debug());
}

}  // namespace velk
