// Format names from file names, and the port a hosted world opens.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "game/client/graphics/main_menu/model_format.h"
#include "game/client/graphics/main_menu/port.h"

namespace main_menu {
namespace {

TEST(ModelFormatForFileName, NamesTheFormatByTheExactEnding) {
  const struct {
    std::string name;
    std::string_view format;
  } cases[] = {
      {"model.vox", kFormatMagicaVoxel},
      {"map.vxl", kFormatAceOfSpades},
      {"world.btm", kFormatBrickTreeMap},
      {"scene.gvox", kFormatGvox},
      {"MODEL.VOX", kFormatUnrecognized},  // case-sensitive
      {"heapvox", kFormatMagicaVoxel},     // no dot needed
      {"world.btm.bak", kFormatUnrecognized},
      {"ab", kFormatUnrecognized},
      {"", kFormatUnrecognized},
      {"btm", kFormatBrickTreeMap},
      {"gvox", kFormatGvox},
      {"w\xC3\xA9lt.vox", kFormatMagicaVoxel},  // UTF-8 beyond ASCII is a name like any other
      {"bad\xFF.vox", kFormatUnrecognized},     // not UTF-8
      {"bad\xC0\xAF.vox", kFormatUnrecognized}, // an overlong form
      {"bad\xED\xA0\x80.vox", kFormatUnrecognized},  // a surrogate
      {"cut\xE2\x82", kFormatUnrecognized},
  };
  for (const auto& c : cases) EXPECT_EQ(model_format_for_file_name(c.name), c.format) << c.name;
}

TEST(ParsePort, TakesOnlyDecimalPortsFromOneTo65535) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9091", 9091},  {"+9091", 9091},  {"09091", 9091},       {"1", 1},
      {"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt}, {" 9091", std::nullopt},
      {"9091 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"0", std::nullopt},
      {"00000", std::nullopt}, {"++1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace main_menu
