/*
 * Writes a compressed brick tree as MessagePack bytes and reads such bytes back, refusing input
 * that does not fit with a message. Writing appends to one byte vector from the outside in: fixed
 * key literals, with numbers and byte strings put between them by small helpers. Reading runs
 * through one forward-only cursor: a marker byte is taken, turned into a head with its value,
 * length or count, and then accepted or refused by the structure and field readers. The data of a
 * string stays unread after its head, so whoever handles the head must consume it. A shared depth
 * count bounds the nesting.
 */
#include "game/voxel/compression_as/message_pack.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace voxel::compression_as {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------------------------
// Writer

void put(Bytes& out, std::string_view literal) { out.insert(out.end(), literal.begin(), literal.end()); }

// Emits the low `width` bytes, the most significant first: 300 (0x012C) at width 2 is shifted by
// 8, then by 0, and gives 01 2C. Higher bytes are dropped without notice, so the caller picks a
// width that holds the value.
void put_be(Bytes& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The tests run from small to large, so the first match is the shortest form: 127 is the single
// byte 7F, 128 becomes CC 80, 256 becomes CD 01 00 and 65,536 becomes CE 00 01 00 00.
void put_uint(Bytes& out, std::uint64_t value) {
  if (value <= 0x7F) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFF) {
    out.push_back(0xCC);
    put_be(out, value, 1);
  } else if (value <= 0xFFFF) {
    out.push_back(0xCD);
    put_be(out, value, 2);
  } else if (value <= 0xFFFF'FFFF) {
    out.push_back(0xCE);
    put_be(out, value, 4);
  } else {
    out.push_back(0xCF);
    put_be(out, value, 8);
  }
}

// The header grows with the length: 255 bytes get C4 FF, 256 bytes get C5 01 00. An empty span
// still gets its header, C4 00, so the reader finds an empty byte string and not a gap.
void put_bin(Bytes& out, std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 0xFF) {
    out.push_back(0xC4);
    put_be(out, bytes.size(), 1);
  } else if (bytes.size() <= 0xFFFF) {
    out.push_back(0xC5);
    put_be(out, bytes.size(), 2);
  } else {
    out.push_back(0xC6);
    put_be(out, bytes.size(), 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------------------------------
// Reader

using Error = MessagePackError;
template <class T>
using R = base::Result<T, Error>;

// Levels that may be open at once. Arrays, maps and extensions all count, the known outer
// structures as well as skipped values.
constexpr int kDepthLimit = 1023;

// Formats that the reader treats alike share a family, for example all four string formats. `uint`
// and `sint` stay apart although both hold integers, because keys and variant indices are taken
// from `uint` alone: D0 01 is refused as a variant index, 01 is not.
enum class Family : std::uint8_t { uint, sint, nil, boolean, f32, f64, str, bin, array, map, ext };

// A value as known from its marker and the bytes straight after it. `family` decides which of the
// other members means anything; the rest keep their defaults.
struct Head {
  Family family;
  std::uint8_t marker;
  std::uint64_t uint = 0;  // uint: the value; str, bin, ext: data length; array, map: entry count
  std::int64_t sint = 0;
  double real = 0;
  bool boolean = false;
};

// Returns a bare error, not a result of one type, so that readers with different value types can
// all return it directly.
base::Err<Error> fail(std::string message) { return base::Err(Error{std::move(message)}); }

// Holds for 0x80 to 0xBF only: whatever is neither a short map nor a short array is taken for a
// short string. marker_name() checks that range before it calls.
std::string_view fix_name(std::uint8_t marker) {
  if (marker >= 0x80 && marker <= 0x8F) return "FixMap";
  if (marker >= 0x90 && marker <= 0x9F) return "FixArray";
  return "FixStr";
}

// The format's name in MessagePack's own upper camel case, a fix format with its count.
std::string marker_name(std::uint8_t m) {
  // Short strings keep their length in five bits, short maps and arrays their count in four, hence
  // the two masks: 0xA1 gives "FixStr(1)" and 0x90 gives "FixArray(0)".
  if ((m >= 0x80 && m <= 0xBF)) return fmt::format("{}({})", fix_name(m), m & (m >= 0xA0 ? 0x1F : 0x0F));
  switch (m) {
    case 0xC4: return "Bin8";
    case 0xC5: return "Bin16";
    case 0xC6: return "Bin32";
    case 0xC7: return "Ext8";
    case 0xC8: return "Ext16";
    case 0xC9: return "Ext32";
    case 0xD4: return "FixExt1";
    case 0xD5: return "FixExt2";
    case 0xD6: return "FixExt4";
    case 0xD7: return "FixExt8";
    case 0xD8: return "FixExt16";
    case 0xD9: return "Str8";
    case 0xDA: return "Str16";
    case 0xDB: return "Str32";
    case 0xDC: return "Array16";
    case 0xDD: return "Array32";
    case 0xDE: return "Map16";
    case 0xDF: return "Map32";
    // number() does not get here: marker() has already refused 0xC1, and numeric markers are not
    // passed on for naming.
    default: return "Reserved";
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or minus the length of its maximal invalid part.
int utf8_sequence(std::span<const std::uint8_t> s) {
  // `s` must not be empty. The loops that call this check that a byte is left before each call.
  const std::uint8_t b = s[0];
  if (b < 0x80) return 1;
  int length = 0;
  // Bounds for the second byte, which some lead bytes narrow: E0 and F0 raise the lower one to
  // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to
  // stop at U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
    // and by F5 and above.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // `k` bytes fitted before the sequence broke off. For E2 82 'B' the result is -2, so the two
    // bytes form one invalid part and 'B' is looked at afresh. It is at least 1 in size, so a
    // caller that steps over it always moves on.
    if (static_cast<std::size_t>(k) >= s.size() || s[k] < low || s[k] > high) return -k;
    // The narrowed bounds apply to the second byte alone; later bytes may take the whole
    // continuation range.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// An empty span counts as valid. The answer decides whether a string is shown as text in a
// refusal, and whether buffer() refuses it or keeps its bytes.
bool valid_utf8(std::span<const std::uint8_t> s) {
  for (std::size_t at = 0; at < s.size();) {
    const int n = utf8_sequence(s.subspan(at));
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string lossy_utf8(std::span<const std::uint8_t> s) {
  std::string text;
  for (std::size_t at = 0; at < s.size();) {
    const int n = utf8_sequence(s.subspan(at));
    if (n > 0) {
      text.append(reinterpret_cast<const char*>(s.data() + at), static_cast<std::size_t>(n));
      at += static_cast<std::size_t>(n);
    } else {
      // These three bytes are U+FFFD in UTF-8. The input 'A' FF E2 82 'B' gives 'A', two of them,
      // then 'B': one for FF and one for the cut-off pair.
      text += "\xEF\xBF\xBD";
      at += static_cast<std::size_t>(-n);
    }
  }
  return text;
}

// Quoted, with quotes, backslashes and control characters escaped.
std::string quoted(std::span<const std::uint8_t> utf8) {
  // The input must be valid UTF-8, which the callers check first. A negative sequence length would
  // turn into a huge step in the casts below.
  std::string text = "\"";
  for (std::size_t at = 0; at < utf8.size();) {
    const int n = utf8_sequence(utf8.subspan(at));
    const std::uint8_t b = utf8[at];
    std::uint32_t code = b;
    // Only two-byte sequences need decoding, because the control characters beyond ASCII, U+0080
    // to U+009F, take two bytes: C2 85 becomes 0x85. For longer sequences `code` stays the lead
    // byte, at least 0xE0, which matches no escape, so they are copied as they are.
    if (n == 2) code = ((b & 0x1Fu) << 6) | (utf8[at + 1] & 0x3Fu);
    switch (code) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\0': text += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          text += fmt::format("\\u{{{:x}}}", code);
        } else {
          text.append(reinterpret_cast<const char*>(utf8.data() + at), static_cast<std::size_t>(n));
        }
    }
    at += static_cast<std::size_t>(n);
  }
  return text + "\"";
}

// Shortest decimal that reads back as the same value, never in exponent form, ".0" added to whole numbers.
std::string float_text(double value) {
  // NaN and the infinities must leave here, since their text has no exponent for the code below to
  // find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form puts them in one known layout, so digits and exponent can be taken apart and
  // set out again without an exponent.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string sign;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // For 1.5 the digits are "15" and `point` is 1; for 1e21 they are "1" and 22; for 1e-7 they are
  // "1" and -6.
  const int point = exponent + 1;  // digits before the decimal point
  std::string text;
  if (point <= 0) {
    // With `point` at -6 this is "0." followed by six zeros and "1", which is 0.0000001.
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Zeros fill up to the decimal point: "1" with `point` at 22 gets 21 of them. Zero itself has
    // the digit "0" and `point` 1, and so becomes "0.0".
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + text;
}

// What structure() has to know about one structure: its field names and the texts for its
// refusals. A field's place in `fields` is also its numeric key, its place in the array form and
// the index given to the callback.
struct StructShape {
  std::span<const std::string_view> fields;
  std::string_view expectation;
  std::string_view array_expectation;
  std::string_view first_field_expectation;  // what the first byte of a byte-string form is refused as
};

constexpr std::array<std::string_view, 1> kTreeFields{"inner"};
// The order is part of the stored format, as keys may be positions and arrays carry no names. The
// switch in inner_value() relies on it too.
constexpr std::array<std::string_view, 3> kInnerFields{"contents", "mask", "extents"};
constexpr std::array<std::string_view, 1> kHomogenousFields{"value"};
constexpr std::array<std::string_view, 2> kSparseFields{"buffer", "nodes"};
// The position is the variant's index in stored data, and volume() branches on the same numbers.
constexpr std::array<std::string_view, 3> kVariants{"Unspecified", "Homogenous", "Sparse"};

// The last text names what the first field should have been: the byte string holding 5 is refused
// as integer `5` where a CompressedBrickTreeInner was expected.
const StructShape kTreeShape{kTreeFields, "struct CompressedBrickTree", "struct CompressedBrickTree with 1 element",
                             "struct CompressedBrickTreeInner"};
const StructShape kInnerShape{kInnerFields, "struct CompressedBrickTreeInner",
                              "struct CompressedBrickTreeInner with 3 elements",
                              "A sequence of compression brick elements."};
// With no fields, structure() comes to neither of the last two texts: its array loop does not run,
// and a byte string is accepted before they are used.
const StructShape kUnspecifiedShape{{}, "struct variant CompressedAsVolume::Unspecified", "", ""};
const StructShape kHomogenousShape{kHomogenousFields, "struct variant CompressedAsVolume::Homogenous",
                                   "struct variant CompressedAsVolume::Homogenous with 1 element",
                                   "tuple struct PackedVoxel"};
const StructShape kSparseShape{kSparseFields, "struct variant CompressedAsVolume::Sparse",
                               "struct variant CompressedAsVolume::Sparse with 2 elements", "a byte buffer"};

constexpr std::string_view kContentsExpectation = "A sequence of compression brick elements.";

// A cursor over bytes it does not own, so the input must outlive it. Reading only moves forward; a
// value cannot be read twice. Errors return at once without undoing enter(), so a reader that has
// failed is not to be used again.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

  R<CompressedBrickTree> tree() {
    CompressedBrickTreeInner inner;
    // The shape has one field, so the callback has no need of the index. `inner` is filled in
    // place and moved into the tree only when the whole structure was read.
    BR_TRY(structure(kTreeShape, [&](std::size_t) { return inner_value(inner); }));
    return CompressedBrickTree(std::move(inner));
  }

 private:
  // --- bytes

  R<std::uint8_t> marker() {
    if (pos_ >= input_.size()) return fail("IO error while reading marker: failed to fill whole buffer");
    const std::uint8_t m = input_[pos_++];
    // Refused here so that head() can give each marker it gets a meaning.
    if (m == 0xC1) return fail("wrong msgpack marker Reserved");
    return m;
  }

  R<std::uint64_t> big_endian(int width) {
    // Compares with the bytes left, not with pos_ + width. The subtraction cannot wrap, since pos_
    // never passes the end.
    if (input_.size() - pos_ < static_cast<std::size_t>(width)) {
      return fail("IO error while reading data: failed to fill whole buffer");
    }
    std::uint64_t value = 0;
    for (int k = 0; k < width; ++k) value = (value << 8) | input_[pos_++];
    return value;
  }

  // The result points into the input; a caller that keeps the bytes has to copy them. The length
  // comes straight from the input, so it is checked against what is left before anything is sized
  // by it.
  R<std::span<const std::uint8_t>> data(std::uint64_t length) {
    if (input_.size() - pos_ < length) return fail("IO error while reading data: unexpected end of file");
    auto bytes = input_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return bytes;
  }

  // The rest of a value's head after its marker: a number's payload, a length or count (an extension's type byte
  // too). The data of strings, byte strings and extensions is left unread.
  R<Head> head(std::uint8_t m) {
    Head h{Family::nil, m};
    // The width doubles with each marker after the first of its group: CC, CD, CE and CF give 1,
    // 2, 4 and 8 bytes.
    auto width_of = [](std::uint8_t base, std::uint8_t marker) { return 1 << (marker - base); };
    if (m <= 0x7F) {
      h.family = Family::uint;
      h.uint = m;
    } else if (m >= 0xE0) {
      // This test has to come before the upper-bound ones below, which rely on both ends of the
      // range being gone: after it, `m <= 0x8F` can only mean 0x80 to 0x8F.
      h.family = Family::sint;
      h.sint = static_cast<std::int8_t>(m);
    } else if (m <= 0x8F) {
      h.family = Family::map;
      h.uint = m & 0x0F;
    } else if (m <= 0x9F) {
      h.family = Family::array;
      h.uint = m & 0x0F;
    } else if (m <= 0xBF) {
      h.family = Family::str;
      h.uint = m & 0x1F;
    } else if (m == 0xC0) {
      h.family = Family::nil;
    } else if (m == 0xC2 || m == 0xC3) {
      h.family = Family::boolean;
      h.boolean = m == 0xC3;
    } else if (m >= 0xC4 && m <= 0xC6) {
      h.family = Family::bin;
      h.uint = BR_TRY(big_endian(width_of(0xC4, m)));
    } else if (m >= 0xC7 && m <= 0xC9) {
      h.family = Family::ext;
      h.uint = BR_TRY(big_endian(width_of(0xC7, m)));
      // The type byte is read and dropped here, so `uint` counts the payload alone and data() can
      // take it in one go.
      BR_TRY(big_endian(1));
    } else if (m == 0xCA) {
      h.family = Family::f32;
      const auto bits = static_cast<std::uint32_t>(BR_TRY(big_endian(4)));
      float value;
      std::memcpy(&value, &bits, 4);
      // Widening keeps the value exactly, but the digits later shown are those of the double: a
      // stored float nearest to 0.1 reads as 0.10000000149011612.
      h.real = value;
    } else if (m == 0xCB) {
      h.family = Family::f64;
      const std::uint64_t bits = BR_TRY(big_endian(8));
      std::memcpy(&h.real, &bits, 8);
    } else if (m >= 0xCC && m <= 0xCF) {
      h.family = Family::uint;
      h.uint = BR_TRY(big_endian(width_of(0xCC, m)));
    } else if (m >= 0xD0 && m <= 0xD3) {
      h.family = Family::sint;
      const int width = width_of(0xD0, m);
      const std::uint64_t raw = BR_TRY(big_endian(width));
      const int unused = 64 - 8 * width;
      // Moves the sign bit to the top and back down to extend it: for D1 80 00, `raw` is 0x8000,
      // `unused` is 48, and the result is -32768.
      h.sint = static_cast<std::int64_t>(raw << unused) >> unused;
    } else if (m >= 0xD4 && m <= 0xD8) {
      h.family = Family::ext;
      // The marker itself gives the length: D4 is 1 byte, D8 is 16.
      h.uint = std::uint64_t{1} << (m - 0xD4);
      BR_TRY(big_endian(1));
    } else if (m >= 0xD9 && m <= 0xDB) {
      h.family = Family::str;
      h.uint = BR_TRY(big_endian(width_of(0xD9, m)));
    } else if (m == 0xDC || m == 0xDD) {
      h.family = Family::array;
      h.uint = BR_TRY(big_endian(m == 0xDC ? 2 : 4));
    } else {
      // Only DE and DF are left at this point.
      h.family = Family::map;
      h.uint = BR_TRY(big_endian(m == 0xDE ? 2 : 4));
    }
    return h;
  }

  R<Head> next_head() { return head(BR_TRY(marker())); }

  R<void> enter() {
    // Counts first and tests after, so the 1,023rd open level passes and the next one fails. Each
    // success needs a leave() once the value is complete.
    if (++depth_ > kDepthLimit) return fail("depth limit exceeded");
    return {};
  }
  void leave() { --depth_; }

  // What a refusal says was found; reads a string's or byte string's data to say it.
  R<std::string> found(const Head& h) {
    switch (h.family) {
      case Family::nil: return std::string("unit value");
      case Family::boolean: return fmt::format("boolean `{}`", h.boolean);
      case Family::uint: return fmt::format("integer `{}`", h.uint);
      case Family::sint: return fmt::format("integer `{}`", h.sint);
      case Family::f32:
      case Family::f64: return fmt::format("floating point `{}`", float_text(h.real));
      case Family::str: {
        const auto bytes = BR_TRY(data(h.uint));
        // A string that is not UTF-8 is reported in the same words as a byte string.
        if (!valid_utf8(bytes)) return std::string("byte array");
        return "string " + quoted(bytes);
      }
      // The bytes are not shown, but they must be there: a byte string cut short gives the read
      // error and not the type error.
      case Family::bin: BR_TRY(data(h.uint)); return std::string("byte array");
      case Family::array: return std::string("sequence");
      case Family::map: return std::string("map");
      case Family::ext: return std::string("newtype struct");
    }
    return std::string("unknown");
  }

  base::Err<Error> invalid_type(std::string_view what, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", what, expected));
  }
  // Ends in an error whatever the head is, so the returns that follow it in key(), variant() and
  // buffer() serve only to complete the function. When the data of the refused value is cut short,
  // the read error takes the place of this one.
  R<void> refuse(const Head& h, std::string_view expected) {
    return invalid_type(BR_TRY(found(h)), expected);
  }

  // --- skipping

  // Reads one well-formed value of any kind and drops it, without recursion.
  R<void> skip() {
    std::vector<std::uint64_t> open;  // values still to read in each open array or map
    for (;;) {
      // For 92 81 C0 D4 01 02 C3 the stack goes from [2] to [2, 2]; nil makes it [2, 1], the
      // extension empties the map and leaves [1], and the last boolean ends the value.
      const Head h = BR_TRY(next_head());
      switch (h.family) {
        case Family::str:
        case Family::bin: BR_TRY(data(h.uint)); break;
        case Family::ext:
          // An extension holds no further values but still takes up a level for as long as its
          // data is read.
          BR_TRY(enter());
          BR_TRY(data(h.uint));
          leave();
          break;
        case Family::array:
        case Family::map:
          BR_TRY(enter());
          if (h.uint > 0) {
            // A map entry is two values, a key and its value. Counts have at most 32 bits, so
            // doubling fits. Nothing is allocated by the count, so a huge one simply runs into the
            // end of the input.
            open.push_back(h.family == Family::map ? 2 * h.uint : h.uint);
            continue;
          }
          // An empty array or map is complete at once and has to count towards its parent like a
          // plain value.
          leave();
          break;
        default: break;
      }
      for (;;) {  // one value is complete
        if (open.empty()) return {};
        // Values are left in this container, so reading goes on. At zero the container is itself a
        // complete value, and the loop goes round to count it in its own parent.
        if (--open.back() > 0) break;
        open.pop_back();
        leave();
      }
    }
  }

  // --- identifiers

  // A field's position, or -1 for an unknown key.
  R<int> key(std::span<const std::string_view> fields) {
    const Head h = BR_TRY(next_head());
    if (h.family == Family::str || h.family == Family::bin) {
      const auto bytes = BR_TRY(data(h.uint));
      // Compared byte by byte without a UTF-8 check, so a key of invalid text is merely unknown.
      const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k] == name) return static_cast<int>(k);
      }
      return -1;
    }
    // A position past the last field is treated like an unknown name, and its value is skipped by
    // the caller.
    if (h.family == Family::uint) return h.uint < fields.size() ? static_cast<int>(h.uint) : -1;
    BR_TRY(refuse(h, "field identifier"));
    return -1;
  }

  // Takes a head already read, because volume() must look at the family before it knows whether a
  // variant name comes next. Unlike key(), it treats an unknown name or index as an error.
  R<int> variant(const Head& h) {
    if (h.family == Family::str || h.family == Family::bin) {
      const auto bytes = BR_TRY(data(h.uint));
      const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (std::size_t k = 0; k < kVariants.size(); ++k) {
        if (kVariants[k] == name) return static_cast<int>(k);
      }
      return fail(fmt::format("unknown variant `{}`, expected one of `Unspecified`, `Homogenous`, `Sparse`",
                              lossy_utf8(bytes)));
    }
    if (h.family == Family::uint) {
      if (h.uint < kVariants.size()) return static_cast<int>(h.uint);
      return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", h.uint));
    }
    BR_TRY(refuse(h, "variant identifier"));
    return -1;
  }

  // --- structures

  // A structure as a map by field name or position, an array by position, or a byte string read as an array of its
  // bytes. `field(k)` reads the value of field k.
  template <class FieldReader>
  R<void> structure(const StructShape& shape, FieldReader&& field) {
    const Head h = BR_TRY(next_head());
    const std::size_t count = shape.fields.size();
    if (h.family == Family::map) {
      BR_TRY(enter());
      // One bit for each field by position; the largest shape has three.
      std::uint32_t seen = 0;
      for (std::uint64_t entry = 0; entry < h.uint; ++entry) {
        const int k = BR_TRY(key(shape.fields));
        if (k < 0) {
          BR_TRY(skip());
          continue;
        }
        // Tested before the value is read, so the duplicate is reported even if its value is
        // malformed.
        if (seen & (1u << k)) return fail(fmt::format("duplicate field `{}`", shape.fields[k]));
        seen |= 1u << k;
        BR_TRY(field(static_cast<std::size_t>(k)));
      }
      leave();
      for (std::size_t k = 0; k < count; ++k) {
        // Checked only after the whole map was read, in field order: with both `mask` and
        // `extents` absent, `mask` is the one named.
        if (!(seen & (1u << k))) return fail(fmt::format("missing field `{}`", shape.fields[k]));
      }
      return {};
    }
    if (h.family == Family::array) {
      BR_TRY(enter());
      for (std::size_t k = 0; k < count; ++k) {
        // The elements that are present are read first, so an error inside one of them is reported
        // ahead of the wrong length.
        if (k >= h.uint) return fail(fmt::format("invalid length {}, expected {}", h.uint, shape.array_expectation));
        BR_TRY(field(k));
      }
      // Surplus elements are not read; their count alone is enough to refuse.
      if (h.uint > count) return fail(fmt::format("array had incorrect length, expected {}", count));
      leave();
      return {};
    }
    if (h.family == Family::bin) {
      const auto bytes = BR_TRY(data(h.uint));
      // The bytes would stand for fields given as integers. A shape without fields takes any
      // number of them, while the others are refused at the first byte, as their first field does
      // not accept one.
      if (count == 0) return {};
      if (bytes.empty()) return fail(fmt::format("invalid length 0, expected {}", shape.array_expectation));
      return invalid_type(fmt::format("integer `{}`", bytes[0]), shape.first_field_expectation);
    }
    return refuse(h, shape.expectation);
  }

  R<void> inner_value(CompressedBrickTreeInner& inner) {
    return structure(kInnerShape, [&](std::size_t k) -> R<void> {
      switch (k) {
        case 0: return contents(inner);
        // The limit is the full 64-bit range, so only negative integers are out of range here.
        case 1: inner.mask = BR_TRY(number(~std::uint64_t{0}, "u64")); return {};
        default: return extents(inner);
      }
    });
  }

  R<void> contents(CompressedBrickTreeInner& inner) {
    const Head h = BR_TRY(next_head());
    if (h.family == Family::array) {
      BR_TRY(enter());
      // Exactly CELL_COUNT cells are needed. Those present are read before a short list is
      // refused, so a bad cell is reported ahead of the length.
      for (std::size_t k = 0; k < CELL_COUNT; ++k) {
        if (k >= h.uint) return fail(fmt::format("invalid length {}, expected {}", h.uint, kContentsExpectation));
        inner.contents[k] = BR_TRY(volume());
      }
      if (h.uint > CELL_COUNT) return fail(fmt::format("array had incorrect length, expected {}", CELL_COUNT));
      leave();
      return {};
    }
    if (h.family == Family::bin) {
      const auto bytes = BR_TRY(data(h.uint));
      if (bytes.empty()) return fail(fmt::format("invalid length 0, expected {}", kContentsExpectation));
      return invalid_type(fmt::format("integer `{}`", bytes[0]), "enum CompressedAsVolume");
    }
    return refuse(h, kContentsExpectation);
  }

  R<CompressedAsVolume> volume() {
    const Head h = BR_TRY(next_head());
    if (h.family != Family::map) {
      // A bare name or index is looked up first, so an unknown one gets the message of variant().
      // A known one is refused next, as a variant needs its fields.
      BR_TRY(variant(h));
      return invalid_type("unit variant", "struct variant");
    }
    BR_TRY(enter());
    // A cell is a map of exactly one entry, from the variant to its fields. The number in the text
    // is the count that was found.
    if (h.uint != 1) return fail(fmt::format("array had incorrect length, expected {}", h.uint));
    const Head name = BR_TRY(next_head());
    const int index = BR_TRY(variant(name));
    CompressedAsVolume result;
    if (index == 0) {
      // The callback is not called, as no key can match. Unknown keys in the map are still read
      // and dropped by structure().
      BR_TRY(structure(kUnspecifiedShape, [](std::size_t) -> R<void> { return {}; }));
      result = Unspecified{};
    } else if (index == 1) {
      Homogenous homogenous;
      BR_TRY(structure(kHomogenousShape, [&](std::size_t) -> R<void> {
        homogenous.value = static_cast<std::uint32_t>(BR_TRY(number(0xFFFF'FFFF, "u32")));
        return {};
      }));
      result = homogenous;
    } else {
      Sparse sparse;
      BR_TRY(structure(kSparseShape, [&](std::size_t k) -> R<void> {
        if (k == 0) {
          sparse.buffer = BR_TRY(buffer());
        } else {
          sparse.nodes = static_cast<std::uint32_t>(BR_TRY(number(0xFFFF'FFFF, "u32")));
        }
        return {};
      }));
      result = std::move(sparse);
    }
    leave();
    return result;
  }

  // --- fields

  R<std::uint64_t> number(std::uint64_t max, std::string_view type) {
    const std::uint8_t m = BR_TRY(marker());
    // The marker is judged before its length is read, so a lone DE at the end of the input is
    // named as "Map16" and does not become a read error. Nil, booleans and floats pass here and
    // are refused further down with their value in the text.
    const bool numeric = m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3 || (m >= 0xCA && m <= 0xD3);
    if (!numeric) return fail(fmt::format("wrong msgpack marker {}", marker_name(m)));
    const Head h = BR_TRY(head(m));
    if (h.family == Family::uint && h.uint <= max) return h.uint;
    // A signed format is fine when its value fits: D3 with the value 5 gives 5.
    if (h.family == Family::sint && h.sint >= 0 && static_cast<std::uint64_t>(h.sint) <= max) {
      return static_cast<std::uint64_t>(h.sint);
    }
    if (h.family == Family::uint || h.family == Family::sint) {
      // An integer out of range is an invalid value; any other kind, below, is an invalid type.
      return fail(fmt::format("invalid value: {}, expected {}", BR_TRY(found(h)), type));
    }
    return invalid_type(BR_TRY(found(h)), type);
  }

  R<void> extents(CompressedBrickTreeInner& inner) {
    const Head h = BR_TRY(next_head());
    if (h.family == Family::array) {
      BR_TRY(enter());
      for (int k = 0; k < 3; ++k) {
        if (static_cast<std::uint64_t>(k) >= h.uint) {
          return fail(fmt::format("invalid length {}, expected struct UVec3", h.uint));
        }
        inner.extents[k] = static_cast<std::uint32_t>(BR_TRY(number(0xFFFF'FFFF, "u32")));
      }
      if (h.uint > 3) return fail("array had incorrect length, expected 3");
      leave();
      return {};
    }
    if (h.family == Family::bin) {
      const auto bytes = BR_TRY(data(h.uint));
      // A byte string may be longer than needed: 1, 2, 3, 4 gives the extents 1, 2, 3. The array
      // form above refuses a fourth element.
      if (bytes.size() < 3) return fail(fmt::format("invalid length {}, expected struct UVec3", bytes.size()));
      inner.extents = {bytes[0], bytes[1], bytes[2]};
      return {};
    }
    return refuse(h, "struct UVec3");
  }

  R<SharedBytes> buffer() {
    const Head h = BR_TRY(next_head());
    if (h.family == Family::bin || h.family == Family::str) {
      const auto bytes = BR_TRY(data(h.uint));
      // A string is taken as a buffer only if it is not valid UTF-8: A2 C3 28 yields the bytes C3
      // 28, while "ab" is refused, and so is an empty string.
      if (h.family == Family::str && valid_utf8(bytes)) {
        return invalid_type("string " + quoted(bytes), "a byte buffer");
      }
      return make_shared_bytes(Bytes(bytes.begin(), bytes.end()));
    }
    BR_TRY(refuse(h, "a byte buffer"));
    return SharedBytes{};
  }

  std::span<const std::uint8_t> input_;
  // Never greater than the input's size; the length checks subtract it on that condition.
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

void serialize(const CompressedAsVolume& volume, Bytes& out) {
  out.push_back(0x81);
  if (std::holds_alternative<Unspecified>(volume)) {
    // The byte before a name is 0xA0 plus its length, so AB goes with the 11 letters of
    // Unspecified and must change with the name. Each name is a separate literal because a hex
    // escape would swallow following letters such as the "b" of buffer.
    put(out, "\xAB" "Unspecified" "\x80");
  } else if (const auto* homogenous = std::get_if<Homogenous>(&volume)) {
    put(out, "\xAA" "Homogenous" "\x81\xA5" "value");
    put_uint(out, homogenous->value);
  } else {
    const auto& sparse = std::get<Sparse>(volume);
    put(out, "\xA6" "Sparse" "\x82\xA6" "buffer");
    put_bin(out, sparse.bytes());
    put(out, "\xA5" "nodes");
    put_uint(out, sparse.nodes);
  }
}

std::vector<std::uint8_t> serialize(const CompressedBrickTree& tree) {
  const CompressedBrickTreeInner& inner = tree.inner();
  Bytes out;
  out.reserve(64);
  // Ends with the marker of a 16-bit count, which the next call supplies; for 64 cells the bytes
  // are DC 00 40. The short array form stops at 15 entries.
  put(out, "\x81\xA5" "inner" "\x83\xA8" "contents" "\xDC");
  put_be(out, CELL_COUNT, 2);
  for (const CompressedAsVolume& volume : inner.contents) serialize(volume, out);
  put(out, "\xA4" "mask");
  put_uint(out, inner.mask);
  put(out, "\xA7" "extents" "\x93");
  for (int k = 0; k < 3; ++k) put_uint(out, inner.extents[k]);
  return out;
}

base::Result<CompressedBrickTree, MessagePackError> deserialize(std::span<const std::uint8_t> bytes) {
  return Reader(bytes).tree();
}

}  // namespace voxel::compression_as
