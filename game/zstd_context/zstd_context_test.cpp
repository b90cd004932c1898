#include "game/zstd_context/zstd_context.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zstd_context::DecompressError;
using Bytes = std::vector<std::uint8_t>;

// Mixed data: runs that compress well and noise that does not, so frames span several blocks and staging flushes.
Bytes sample(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = (i / 97) % 3 == 0 ? static_cast<std::uint8_t>(rng()) : i / 500;
  return bytes;
}

TEST(ZstdContext, FramesAreMagiclessWithoutChecksumContentSizeOrDictionaryId) {
  Bytes frame = zstd_context::compress_frame(sample(100'000, 1), 0);
  ASSERT_GE(frame.size(), 4u);
  EXPECT_NE(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(), ZSTD_f_zstd1_magicless), 0u);
  EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(header.checksumFlag, 0u);
  EXPECT_EQ(header.dictID, 0u);
  EXPECT_LE(header.windowSize, std::uint64_t{1} << zstd_context::window_log_max);
}

TEST(ZstdContext, RoundTripsAcrossSizesSlicesAndLevels) {
  struct Case {
    std::size_t size;
    std::size_t slice;  // bytes handed to the writer per call
    std::int32_t level;
  };
  const Case cases[] = {{0, 1, 0},           {1, 1, 0},           {32'767, 264, 0},  {32'768, 32'768, 3},
                        {1'098'504, 264, 0}, {300'000, 7'000, -5}, {20'000, 4'096, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " level " << c.level);
    Bytes input = sample(c.size, static_cast<std::uint32_t>(c.size));
    Bytes frame;
    {
      auto context = zstd_context::compression_context(c.level);
      zstd_context::FrameWriter writer(context, frame);
      for (std::size_t at = 0; at < input.size(); at += c.slice) {
        writer.write(std::span(input).subspan(at, std::min(c.slice, input.size() - at)));
      }
      writer.finish();
    }
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(), ZSTD_f_zstd1_magicless), 0u);
    EXPECT_LE(header.windowSize, std::uint64_t{1} << zstd_context::window_log_max);
    auto decoded = zstd_context::decompress_frame(frame, input.size());
    ASSERT_TRUE(decoded) << display(decoded.error());
    EXPECT_EQ(*decoded, input);
  }
}

constexpr std::size_t kWindowTooLarge = ZSTD_error_frameParameter_windowTooLarge;

// A magicless frame of `input` whose header declares a window of 2^window_log bytes.
Bytes frame_with_window_log(const Bytes& input, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  Bytes frame(ZSTD_compressBound(input.size()));
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // Streamed, so zstd does not shrink the window to the input it has seen.
  ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
  while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
  }
  frame.resize(out.pos);
  ZSTD_freeCCtx(cctx);
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(), ZSTD_f_zstd1_magicless), 0u);
  EXPECT_EQ(header.windowSize, std::uint64_t{1} << window_log);
  return frame;
}

TEST(ZstdContext, HostileFramesAreRefusedAndTheContextRecovers) {
  const Bytes input = sample(50'000, 7);
  const Bytes frame = zstd_context::compress_frame(input, 0);
  Bytes two_frames = frame;
  two_frames.insert(two_frames.end(), frame.begin(), frame.end());
  Bytes with_magic(ZSTD_compressBound(input.size()));
  with_magic.resize(ZSTD_compress(with_magic.data(), with_magic.size(), input.data(), input.size(), 1));
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t bound;
    DecompressError expected;
  };
  using K = DecompressError::Kind;
  const Case cases[] = {
      {"empty", {}, input.size(), {K::truncated}},
      {"header only", Bytes(frame.begin(), frame.begin() + 2), input.size(), {K::truncated}},
      {"last byte missing", Bytes(frame.begin(), frame.end() - 1), input.size(), {K::truncated}},
      {"half", Bytes(frame.begin(), frame.begin() + frame.size() / 2), input.size(), {K::truncated}},
      {"one byte after", [&] { Bytes b = frame; b.push_back(0); return b; }(), input.size(), {K::trailing_data}},
      {"two frames", two_frames, 2 * input.size(), {K::trailing_data}},
      {"one byte over the bound", frame, input.size() - 1, {K::too_large, input.size() - 1}},
      {"bound of zero", frame, 0, {K::too_large, 0}},
      {"standard magic", with_magic, input.size(), {K::corrupt, ZSTD_error_frameParameter_unsupported}},
      // Windows just past the cap, up to the largest zstd itself would accept: the cap is what refuses them.
      {"window of 2^24", frame_with_window_log(input, 24), input.size(), {K::corrupt, kWindowTooLarge}},
      {"window of 2^25", frame_with_window_log(input, 25), input.size(), {K::corrupt, kWindowTooLarge}},
      {"window of 2^26", frame_with_window_log(input, 26), input.size(), {K::corrupt, kWindowTooLarge}},
      {"window of 2^27", frame_with_window_log(input, 27), input.size(), {K::corrupt, kWindowTooLarge}},
  };
  auto context = zstd_context::decompression_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out{9, 9};
    auto result = zstd_context::decompress_frame(context, c.bytes, c.bound, out);
    ASSERT_FALSE(result);
    if (c.expected.kind == K::corrupt) {
      EXPECT_EQ(result.error().kind, K::corrupt);
      if (c.expected.value == kWindowTooLarge) {
        EXPECT_EQ(result.error().value, kWindowTooLarge);
      }
    } else {
      EXPECT_EQ(result.error(), c.expected) << display(result.error());
    }
    EXPECT_EQ(out, (Bytes{9, 9}));
    // The same lent context decodes a good frame right after the failure.
    ASSERT_TRUE(zstd_context::decompress_frame(context, frame, input.size(), out));
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), input);

    // Decoding into fixed memory refuses the same way, and then decodes exactly.
    Bytes fixed(c.bound);
    auto into = zstd_context::decompress_frame_into(context, c.bytes, fixed);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().kind, c.expected.kind);
    fixed.assign(input.size(), 0);
    auto written = zstd_context::decompress_frame_into(context, frame, fixed);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, input.size());
    EXPECT_EQ(fixed, input);
  }
}

// Payload readers stream a frame through the lent context in small, moving output windows. Decoding a cell into
// fixed memory earlier on the same thread must not leave the context expecting one fixed output buffer.
TEST(ZstdContext, StreamingWorksAfterDecodingIntoFixedMemory) {
  const Bytes input = sample(200'000, 5);
  const Bytes frame = zstd_context::compress_frame(input, 0);
  {
    auto context = zstd_context::decompression_context();
    Bytes fixed(input.size());
    ASSERT_TRUE(zstd_context::decompress_frame_into(context, frame, fixed));
    Bytes too_small(10);
    ASSERT_FALSE(zstd_context::decompress_frame_into(context, frame, too_small));
  }
  auto context = zstd_context::decompression_context();
  Bytes out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t result = 1;
  while (result != 0) {
    std::uint8_t chunk[1000];
    ZSTD_outBuffer window{chunk, sizeof chunk, 0};
    result = ZSTD_decompressStream(context.raw(), &window, &in);
    ASSERT_FALSE(ZSTD_isError(result)) << ZSTD_getErrorName(result);
    out.insert(out.end(), chunk, chunk + window.pos);
  }
  EXPECT_EQ(out, input);
}

TEST(ZstdContext, ErrorTexts) {
  using K = DecompressError::Kind;
  EXPECT_EQ(display(DecompressError{K::truncated}), "Compressed data ended inside its frame.");
  EXPECT_EQ(display(DecompressError{K::trailing_data}), "Compressed data continues after its frame.");
  EXPECT_EQ(display(DecompressError{K::too_large, 264}), "Decompressed data exceeds its bound of 264 bytes.");
  EXPECT_EQ(display(DecompressError{K::corrupt, ZSTD_error_corruption_detected}),
            "Compressed data is invalid: Data corruption detected");
}

TEST(ZstdContextDeathTest, ContextsAreLentToOneUseAtATime) {
  EXPECT_DEATH(
      {
        auto first = zstd_context::compression_context(0);
        auto second = zstd_context::compression_context(0);
      },
      "Compression context was already lent on this thread\\.");
  EXPECT_DEATH(
      {
        auto first = zstd_context::decompression_context();
        auto second = zstd_context::decompression_context();
      },
      "Decompression context was already lent on this thread\\.");
}

TEST(ZstdContext, ContextsComeBackAfterUse) {
  for (int i = 0; i < 3; ++i) {
    auto compression = zstd_context::compression_context(i);
    auto decompression = zstd_context::decompression_context();
  }
  // A use abandoned mid-frame does not leak into the next: the reset discards it.
  Bytes scratch;
  {
    auto context = zstd_context::compression_context(0);
    zstd_context::FrameWriter writer(context, scratch);
    Bytes junk = sample(70'000, 3);
    writer.write(junk);
  }
  const Bytes input = sample(1'000, 4);
  auto decoded = zstd_context::decompress_frame(zstd_context::compress_frame(input, 0), input.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, input);
}

// Empty frames (a flush marker's payload) among ordinary ones: each decodes to nothing, and the thread's workspace
// stays the size the ordinary frames need instead of being dropped and built again.
TEST(ZstdContext, EmptyFramesKeepTheWorkspace) {
  const Bytes input = sample(1'000, 5);
  // Ordinary frames first, until a workspace that earlier uses at other levels left behind has settled.
  std::size_t workspace = 0;
  for (int i = 0; i < 300; ++i) {
    auto context = zstd_context::compression_context(0);
    Bytes frame;
    zstd_context::compress_frame(context, input, frame);
    workspace = ZSTD_sizeof_CCtx(context.raw());
  }
  for (int i = 0; i < 300; ++i) {
    Bytes empty;
    {
      // A frame never written to, and one written nothing.
      auto context = zstd_context::compression_context(0);
      if (i < 150) {
        zstd_context::FrameWriter writer(context, empty);
        writer.finish();
      } else {
        zstd_context::compress_frame(context, {}, empty);
      }
      ASSERT_EQ(ZSTD_sizeof_CCtx(context.raw()), workspace) << "after " << i << " empty frames";
    }
    auto decoded = zstd_context::decompress_frame(empty, 16);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->empty());
  }
}

// An empty frame has the bytes zstd writes when told at once that there is no input, at every level.
TEST(ZstdContext, EmptyFramesHaveTheBytesOfAnEmptyInput) {
  for (const int level : {-5, 0, 3, 19}) {
    SCOPED_TRACE(level);
    Bytes expected(ZSTD_compressBound(0));
    {
      auto context = zstd_context::compression_context(level);
      const std::size_t n = ZSTD_compress2(context.raw(), expected.data(), expected.size(), nullptr, 0);
      ASSERT_FALSE(ZSTD_isError(n));
      expected.resize(n);
    }
    Bytes written;
    {
      auto context = zstd_context::compression_context(level);
      zstd_context::FrameWriter writer(context, written);
      writer.finish();
    }
    EXPECT_EQ(written, expected);
    // Told nothing, too.
    Bytes told_nothing;
    {
      auto context = zstd_context::compression_context(level);
      zstd_context::compress_frame(context, {}, told_nothing);
    }
    EXPECT_EQ(told_nothing, expected);
  }
}

}  // namespace
