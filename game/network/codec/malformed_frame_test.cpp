// What a hostile peer can send: every malformed frame fails with its text, and the process stays within a fixed
// memory bound while it does (each case runs in a child whose address space cannot grow past the bound).

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

#include "game/network/codec/codec_test_support.h"

namespace network::codec {
namespace {

using namespace testing;

// Sits above the client's largest frame and payload budget together (64 + 256 MiB) and below the 1
// GiB that some cases inflate to, so a decoder that built the whole payload would not fit. Builds
// without the allocator macro never use it.
[[maybe_unused]] constexpr std::size_t kMemoryBound = std::size_t{640} << 20;

// One crafted input and the outcome expected of it. An empty `error` marks a control, which has to
// decode to exactly one message.
struct Case {
  std::string name;
  Bytes bytes;
  // The limits of the side that receives the bytes; the same frame can be fine for one side and
  // refused by the other.
  DecodeLimits limits;
  std::string error;   // the whole text, or its start when `prefix`
  bool prefix = false;
};

// Puts a correct header around bytes that need not be valid zstd, so the reader gets past the
// length and the failure comes from the decompressor.
Bytes with_index(std::uint16_t index, const Bytes& zstd_bytes) {
  return concat({Bytes{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)},
                 le32(static_cast<std::uint32_t>(zstd_bytes.size())), zstd_bytes});
}

// A frame whose payload is `prefix` followed by `zeros` zero bytes: one raw block, then run-length blocks of
// 128 KiB, a few bytes each, however large the payload.
Bytes bomb(std::uint16_t index, const Bytes& prefix, std::uint64_t zeros) {
  Bytes z = {0x00, 0x50};  // no content size, checksum or dictionary; a 1 MiB window
  auto block = [&z](std::uint32_t type, std::uint32_t size, bool last) {
    // Bit 0 marks the last block, the next two bits hold the type and the size starts at bit 3,
    // all stored low byte first. A full run of 131072 that is not the last gives 0x100002, written
    // as 02 00 10.
    const std::uint32_t header = (size << 3) | (type << 1) | (last ? 1 : 0);
    z.insert(z.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                       static_cast<std::uint8_t>(header >> 16)});
  };
  // The raw block holds the prefix as it is, and is itself the last block when no zeros follow.
  block(0, static_cast<std::uint32_t>(prefix.size()), zeros == 0);
  z.insert(z.end(), prefix.begin(), prefix.end());
  while (zeros > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(zeros, 128 * 1024));
    zeros -= n;
    // For a run-length block the size is that of the output, and a single byte to repeat follows.
    // Each block thus takes 4 bytes: 1 GiB of zeros is 8192 blocks, or 32 KiB on the wire, well
    // inside the server's frame limit. `zeros` is already reduced here, so 0 means this is the
    // last one.
    block(1, n, zeros == 0);
    z.push_back(0);
  }
  return with_index(index, z);
}

// A frame whose payload is `prefix` followed by `count` copies of `unit`, compressed as it streams: a repeated unit
// compresses to almost nothing.
Bytes repeated(std::uint16_t index, const Bytes& prefix, const Bytes& unit, std::uint64_t count) {
  Bytes compressed;
  {
    // The inner scope ends the writer and gives up the context before the bytes are framed.
    auto context = zstd_context::compression_context(1);
    zstd_context::FrameWriter writer(context, compressed);
    writer.write(prefix);
    Bytes piece;
    // Units are written 4096 at a time, so the payload never exists whole in the test's own
    // memory. 5,000,000 records make 1220 full pieces and one of 2880.
    for (int i = 0; i < 4096; ++i) piece.insert(piece.end(), unit.begin(), unit.end());
    for (std::uint64_t left = count; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, 4096);
      writer.write({piece.data(), static_cast<std::size_t>(n * unit.size())});
      left -= n;
    }
    writer.finish();
  }
  return with_index(index, compressed);
}

// A frame that declares a 128 MiB window.
Bytes wide_window_frame(std::uint16_t index, const Bytes& payload) {
  // A context of its own keeps the unusual window setting out of the thread's shared ones. The
  // format has to be magicless, as the decoder expects.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  Bytes out(ZSTD_compressBound(payload.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{payload.data(), payload.size(), 0};
  ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);  // size unknown: the window is not shrunk to fit it
  // A return of 0 means that the frame is complete and flushed. The output has to be large enough
  // for that, hence the compress bound plus some slack; with a full buffer the loop would not end.
  while (ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return with_index(index, out);
}

// Index 7, then generation 1, each a little-endian u32. A valid entity, so that the cases using it
// fail for another reason.
const Bytes kEntity71 = hex("07 00 00 00 01 00 00 00");

// Builds the table of inputs. Each case is meant to be wrong in one respect, because the text is
// compared and an earlier fault would hide the intended one.
std::vector<Case> cases() {
  const DecodeLimits server = DecodeLimits::server();
  const DecodeLimits client = DecodeLimits::client();
  const Bytes place = payload_of(entity::player::notify::PlayerPlaceVolume{{1, 2, 3}, 4});
  Bytes truncated = frame_around(7, payload_of(entity::player::notify::UpdatePlayer{}));
  truncated.pop_back();
  // The length field is rewritten to match the shortened data. Left as it was, the reader would
  // wait for the missing byte and report no error at all.
  const std::uint32_t cut = static_cast<std::uint32_t>(truncated.size() - kFrameHeaderSize);
  std::copy_n(le32(cut).begin(), 4, truncated.begin() + 2);
  // The first zstd frame is whole and only the second is cut, so the failure comes after 8 good
  // payload bytes and still has to be reported as an incomplete frame, not as a short payload.
  const Bytes half = zstd_context::compress_frame(Bytes(place.begin(), place.begin() + 8), 0);
  Bytes second = zstd_context::compress_frame(Bytes(place.begin() + 8, place.end()), 0);
  second.pop_back();
  // Follows the 64 cell tags of the crafted chunk, so that its bad tag is the fault and not an
  // early end.
  const Bytes tree_tail = concat({Bytes(8, 0), Bytes(12, 0)});
  entity::player::notify::UpdatePlayer nan_update;
  // The encoder is expected to write the NaN as it is; refusing it is the decoder's part.
  nan_update.velocity.linear.x = std::numeric_limits<float>::quiet_NaN();
  // Also the text expected for absurd counts: an announced count is not refused as such, the
  // decoder just runs out of bytes. Memory reserved from the count alone would break the bound
  // instead.
  const std::string eof = "io error: failed to fill whole buffer";

  // Two budgets worked out: the 5,000,000 records are 140,000,008 bytes on the wire, below
  // 268,435,456, so it takes their decoded structure to pass the limit. For the region set,
  // 1,613,208 bytes read and 2,581,088 charged make 4,194,296, which is 8 short of 4 MiB, so the
  // next charge of 32 is the one refused.
  return {
      {"short by one byte", frame_around(6, Bytes(place.begin(), place.end() - 1)), server, eof},
      {"zstd frame cut short", truncated, server, "io error: incomplete frame"},
      {"no zstd frame at all", with_index(6, {}), server, "io error: incomplete frame"},
      {"second of two zstd frames cut short", with_index(6, concat({half, second})), server,
       "io error: incomplete frame"},
      {"damaged zstd data", with_index(6, Bytes(16, 0xFF)), server, "io error: ", true},
      {"window past the cap", wide_window_frame(6, place), server,
       "io error: Frame requires too much memory for decoding"},
      {"type index past the table", concat({hex("12 00"), le32(1), Bytes{0}}), client,
       "Unrecognized deserialization type 18."},
      {"server-bound type sent to the client", frame_around(7, payload_of(entity::player::notify::UpdatePlayer{})),
       client, "Unexpected deserialization type 7 (entity::player::notify::UpdatePlayer) from this peer."},
      {"client-bound type sent to the server", frame_around(11, le64(0)), server,
       "Unexpected deserialization type 11 (network::chunk::on::ChunksResponse) from this peer."},
      {"frame length past the limit, refused at peek", concat({hex("0D 00"), le32(0xFFFFFFFF)}), server,
       "Frame of 4294967295 bytes for type 13 exceeds the limit of 1048576 bytes."},
      {"client frame length past the limit", concat({hex("0B 00"), le32(64u << 20 | 1)}), client,
       "Frame of 67108865 bytes for type 11 exceeds the limit of 67108864 bytes."},
      {"cell tag past the variants", frame_around(12, concat({le64(1), Bytes(12, 0), le64(64), hex("03 00 00 00"),
                                                               Bytes(63 * 4, 0), tree_tail})),
       client, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"record kind past the variants", frame_around(15, concat({le64(1), le64(0), kEntity71, le64(0), le32(2)})),
       client, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"generation 0", frame_around(14, concat({le64(1), le64(7)})), server,
       "invalid value: integer `7`, expected an entity with a non-zero generation"},
      {"entity index past the bound", frame_around(14, concat({le64(1), le32(1u << 20), le32(1)})), server,
       "invalid value: entity index 1048576, expected an index below 1048576"},
      {"generation 0 in a record", frame_around(16, concat({le64(1), le64(0), le64(9), le64(0), le32(0)})), client,
       "invalid value: integer `9`, expected an entity with a non-zero generation"},
      {"count 10^9 of region pairs", frame_around(1, le64(1'000'000'000)), client, eof},
      {"count 2^62 of chunk updates", frame_around(12, le64(std::uint64_t{1} << 62)), client, eof},
      {"count 2^62 of chunk updates in a response", frame_around(11, le64(std::uint64_t{1} << 62)), client, eof},
      {"count 2^64 - 1 of entities", frame_around(14, le64(~0ull)), server, eof},
      {"count 10^9 of records", frame_around(16, le64(1'000'000'000)), client, eof},
      {"count 10^9 of region set blocks", frame_around(13, le64(1'000'000'000)), server, eof},
      {"byte string of 2^64 - 1 bytes", frame_around(17, concat({le64(~0ull), hex("31 39")})), client, eof},
      {"run-length blocks decode like any frame", bomb(6, place, 0), server, "", false},
      {"small frame inflating to 1 GiB, to the server", bomb(13, le64(std::uint64_t{1} << 26), 1ull << 30), server,
       "payload exceeds the decoded size limit of 4194304 bytes (its bytes and the memory its decoded structure "
       "takes): ",
       true},
      {"small frame inflating to 1 GiB, to the client",
       bomb(11, concat({le64(1), Bytes(12, 0), le64(64), hex("02 00 00 00"), le64(1ull << 30)}), 1ull << 30), client,
       "payload exceeds the decoded size limit of 268435456 bytes", true},
      // Small on the wire, large in memory: each record costs far more decoded than its 28 bytes.
      {"records that decode to more memory than the budget",
       repeated(15, le64(5'000'000), concat({le64(0), kEntity71, le64(1), le32(1)}), 5'000'000), client,
       "payload exceeds the decoded size limit of 268435456 bytes", true},
      // A 2 MiB chunk request is refused by the server's 4 MiB bound: its entries take more memory decoded than on
      // the wire, and the text says so with both figures (80,660 entries of 20 bytes read, each charged 32 more).
      {"region set of 2 MiB whose decoded entries pass the 4 MiB bound",
       repeated(13, le64(104'857), concat({Bytes(12, 0), le64(1)}), 104'857), server,
       "payload exceeds the decoded size limit of 4194304 bytes (its bytes and the memory its decoded structure "
       "takes): 1613208 bytes read and 2581088 bytes of structure, 32 more wanted"},
      {"non-finite velocity", frame_around(7, payload_of(nan_update)), server,
       "invalid value: floating point `nan`, expected a finite number"},
      {"region level out of range", frame_around(2, concat({Bytes{200}, le64(0)})), server,
       "invalid value: region level 200, expected a level 8 <= l <= 10"},
      {"region key with a reserved byte",
       frame_around(0, concat({le64(1), Bytes(12, 0), hex("08 00 00 01")})), client,
       "invalid value: region key reserved bytes [0, 0, 1], expected zero reserved bytes"},
      {"world time that is no date-time", frame_around(17, concat({le64(5), hex("68 65 6C 6C 6F")})), client,
       "input contains invalid characters"},
      {"world time that is no UTF-8", frame_around(17, concat({le64(2), hex("C3 28")})), client,
       "string is not valid utf8", true},
  };
}

// Runs in the child where there is one, so it reports through its result and stderr; a gtest
// failure recorded there would not reach the parent.
bool check(const Case& c) {
  const ReadAll got = read_all(c.bytes, c.limits);
  if (c.error.empty()) {
    // A control: the crafted frame itself is sound.
    if (got.error) std::fprintf(stderr, "%s: %s\n", c.name.c_str(), got.error->text.c_str());
    return !got.error && got.messages.size() == 1;
  }
  if (!got.error) {
    std::fprintf(stderr, "%s: decoded %zu message(s) without an error\n", c.name.c_str(), got.messages.size());
    return false;
  }
  const std::string& text = got.error->text;
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  const bool ok = c.prefix ? text.rfind(c.error, 0) == 0 : text == c.error;
  if (!ok) std::fprintf(stderr, "%s: error text was \"%s\"\n", c.name.c_str(), text.c_str());
  return ok && got.error->kind == IoErrorKind::invalid_data;
}

#if defined(BRICKRAY_HAS_ALLOCATOR)
// Caps this (child) process's address space at what it uses now plus the bound.
void cap_address_space(std::size_t bound) {
  // The first figure in statm is the total mapped size in pages. The cap is relative to it because
  // the address space already in use counts against the limit too.
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + bound;
  // Soft and hard limit are set alike, so an unprivileged process cannot raise the cap again; call
  // this only in a child that is about to exit.
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}
#endif

// The DeathTest suffix makes gtest run this suite before the others, while fewer threads are
// likely to exist when it forks.
TEST(MalformedFrameDeathTest, EachFailsWithItsTextWithinAMemoryBound) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
#if defined(BRICKRAY_HAS_ALLOCATOR)
    // Each case gets a fresh child, since the cap cannot be undone and one case's memory must not
    // count against the next. _Exit skips destructors and exit handlers, so the code reflects
    // check alone; a child that dies on a failed allocation does not exit with 0 and fails the
    // case.
    EXPECT_EXIT(
        {
          cap_address_space(kMemoryBound);
          std::_Exit(check(c) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#else
    // Sanitizer builds reserve vast shadow memory: only the texts are checked there.
    EXPECT_TRUE(check(c));
#endif
  }
}

#if defined(BRICKRAY_HAS_ALLOCATOR)
// Proves that the cap works: 1 GiB does not fit in 640 MiB, so the allocation has to kill the
// child. Were the cap without effect, the child would exit with 0 and this test would fail, while
// the one above could pass without proving anything about memory. Writing and reading an element
// keeps the vector in use.
TEST(MalformedFrameDeathTest, TheBoundStopsAnAllocationPastIt) {
  EXPECT_DEATH(
      {
        cap_address_space(kMemoryBound);
        std::vector<std::uint8_t> big(std::size_t{1} << 30);
        big[12345] = 1;
        std::_Exit(big[12345] == 1 ? 0 : 1);
      },
      "memory allocation of");
}
#endif

}  // namespace
}  // namespace network::codec
