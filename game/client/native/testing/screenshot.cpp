/*
 * Turns the screen or a PNG into an array of RGB bytes and measures colours in it. ImageMagick
 * does the capture and the decoding, and load() reads its plain PPM output, so no image library is
 * needed. take() ends in load(), so both hand out a picture only when its pixels were read in
 * full. The measuring methods clip their rectangle to the picture and fetch colours through
 * pixel().
 */
#include "game/client/native/testing/screenshot.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "game/hal/windowing/testing/xvfb.h"

namespace client::native::testing {

// The limit is inclusive: 128 against 140 passes with a tolerance of 12 and fails with 11.
bool near(const Rgb& seen, const Rgb& expected, int tolerance) {
  for (std::size_t c = 0; c < 3; ++c)
    if (std::abs(seen[c] - expected[c]) > tolerance) return false;
  return true;
}

std::string to_string(const Rgb& colour) { return fmt::format("({}, {}, {})", colour[0], colour[1], colour[2]); }

std::optional<Screenshot> Screenshot::take(const std::string& png_path) {
  if (hal::testing::run_command("import -window root '" + png_path + "'").status != 0) return std::nullopt;
  return load(png_path);
}

std::optional<Screenshot> Screenshot::load(const std::string& png_path) {
  // Raw 8-bit RGB through a binary PPM beside the PNG, read here and removed again.
  const std::string ppm = png_path + ".ppm";
  if (hal::testing::run_command("convert '" + png_path + "' -depth 8 'ppm:" + ppm + "'").status != 0)
    return std::nullopt;
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int max_value = 0;
  in >> magic >> width >> height >> max_value;
  // One whitespace byte separates the header from the pixels. Left unread, it would shift each
  // colour by one byte.
  in.get();
  Screenshot shot;
  // A maximum of 255 means one byte per channel, which the size computed below depends on.
  if (in && magic == "P6" && width > 0 && height > 0 && max_value == 255) {
    shot.rgb_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    in.read(reinterpret_cast<char*>(shot.rgb_.data()), static_cast<std::streamsize>(shot.rgb_.size()));
    // A file that ends early counts as no picture at all.
    if (static_cast<std::size_t>(in.gcount()) != shot.rgb_.size()) shot.rgb_.clear();
  }
  // Closed and removed ahead of the return below, so a failed read leaves no PPM behind.
  in.close();
  unlink(ppm.c_str());
  if (shot.rgb_.empty()) return std::nullopt;
  shot.width_ = width;
  shot.height_ = height;
  shot.path_ = png_path;
  return shot;
}

Rgb Screenshot::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
  // Rows follow each other from the top, three bytes per pixel: in a picture 4 wide, (3, 1) starts
  // at (1 * 4 + 3) * 3 = 21.
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3;
  return {rgb_[at], rgb_[at + 1], rgb_[at + 2]};
}

Rgb Screenshot::mean(const PixelRect& rect) const {
  std::array<long long, 3> sum{};
  long long count = 0;
  for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, height_); ++y) {
    for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, width_); ++x) {
      const Rgb p = pixel(x, y);
      for (std::size_t c = 0; c < 3; ++c) sum[c] += p[c];
      ++count;
    }
  }
  // Nothing of the rectangle lies inside the picture. The result is the same impossible colour as
  // pixel() gives outside.
  if (count == 0) return {-1, -1, -1};
  return {static_cast<int>(sum[0] / count), static_cast<int>(sum[1] / count), static_cast<int>(sum[2] / count)};
}

// Counts just the pixels that lie in the rectangle and in both pictures, so differing sizes are
// not themselves a change. With no common pixel the share is 0, which reads the same as unchanged.
double Screenshot::changed_share(const Screenshot& other, const PixelRect& rect, int tolerance) const {
  long long changed = 0;
  long long count = 0;
  for (int y = std::max(rect.y, 0); y < std::min({rect.y + rect.height, height_, other.height_}); ++y) {
    for (int x = std::max(rect.x, 0); x < std::min({rect.x + rect.width, width_, other.width_}); ++x) {
      ++count;
      if (!near(pixel(x, y), other.pixel(x, y), tolerance)) ++changed;
    }
  }
  return count == 0 ? 0.0 : static_cast<double>(changed) / static_cast<double>(count);
}

}  // namespace client::native::testing
