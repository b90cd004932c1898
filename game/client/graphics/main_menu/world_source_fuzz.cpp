// A chosen model file is outside input twice over: its name picks the reader and its bytes are read by it. Any
// name and bytes must give a generator or an error line, never a stop, a hang or unbounded memory.
//
// Input: the file's name up to the first zero byte (at most 64 bytes), one options byte (bit 0 the swap, the rest
// the scale, taken modulo 6 as the menu offers it), then the file's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/fatal.h"
#include "game/client/graphics/main_menu/model_format.h"
#include "game/client/graphics/main_menu/world_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(data);
  const std::size_t name_end = std::find(begin, begin + std::min<std::size_t>(size, 64), '\0') - begin;
  if (name_end >= size || name_end == 64) return 0;
  const std::string_view name(begin, name_end);
  std::size_t at = name_end + 1;
  if (at >= size) return 0;
  const std::uint8_t options = data[at++];

  main_menu::WorldSource source;
  source.value = main_menu::WorldSource::LoadFile{
      std::string(main_menu::model_format_for_file_name(name)),
      std::make_shared<const std::vector<std::uint8_t>>(data + at, data + size)};
  auto generator = main_menu::build_generator(source, (options & 1) != 0, (options >> 1) % 6);
  if (!generator) {
    BR_ASSERT(!generator.error().empty(), "A refused model file gave no reason.");
    (void)main_menu::model_error_line(generator.error());
  }
  return 0;
}
