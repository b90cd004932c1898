#pragma once
// Screenshots of the virtual screen as pixels, for checks with tolerances: path-traced frames differ from run to
// run, so tests compare colours within a distance and count changed pixels rather than demand equality.
//
//   Screenshot shot = Screenshot::take(artifact_path("menu.png"));   // the whole screen, kept as a PNG
//   EXPECT_TRUE(near(shot.pixel(x, y), {128, 0, 255}, 12));

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace client::native::testing {

using Rgb = std::array<int, 3>;

// Every channel within `tolerance` of the expected one.
bool near(const Rgb& seen, const Rgb& expected, int tolerance);
std::string to_string(const Rgb& colour);

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Screenshot {
 public:
  // The whole screen (ImageMagick's `import -window root`) written to `png_path`; nothing when that failed.
  static std::optional<Screenshot> take(const std::string& png_path);
  // A PNG read back (for tests of the checks themselves).
  static std::optional<Screenshot> load(const std::string& png_path);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& path() const { return path_; }
  // Outside the picture: {-1, -1, -1}.
  Rgb pixel(int x, int y) const;
  // The mean colour of the part of `rect` inside the picture.
  Rgb mean(const PixelRect& rect) const;
  // The share (0 to 1) of `rect`'s pixels whose colour moved by more than `tolerance` in some channel.
  double changed_share(const Screenshot& other, const PixelRect& rect, int tolerance) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::string path_;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace client::native::testing
