#include "game/client/graphics/ui_overlay/gui_fonts.h"

#include <cstddef>

#include "base/fatal.h"

// The font file's bytes, placed in read-only data by the assembler; the path comes from the build.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "brickray_gui_font_begin:\n"
    ".incbin \"" BRICKRAY_GUI_FONT_PATH "\"\n"
    "brickray_gui_font_end:\n"
    ".popsection\n");
extern "C" const unsigned char brickray_gui_font_begin[];
extern "C" const unsigned char brickray_gui_font_end[];

namespace graphics::ui_overlay {
namespace {

// Basic Latin and Latin-1, then the bullet.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2022, 0x2022, 0};

}  // namespace

void add_gui_fonts(ImFontAtlas& atlas) {
  BR_ASSERT(atlas.Fonts.empty(), "The GUI fonts were added to an atlas twice.");
  const auto size = static_cast<int>(brickray_gui_font_end - brickray_gui_font_begin);
  for (const float pixels : {kRegularFontSize, kLargeFontSize, kHugeFontSize}) {
    ImFontConfig config;
    // The bytes live in the program image: the atlas must neither free nor write them.
    config.FontDataOwnedByAtlas = false;
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(brickray_gui_font_begin), size, pixels, &config,
                               kGlyphRanges);
  }
}

ImFont* gui_font(GuiFont font) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const auto index = static_cast<int>(font);
  BR_ASSERT(index < atlas.Fonts.Size, "The GUI context has no fonts.");
  return atlas.Fonts[index];
}

void configure_gui_io(ImGuiIO& io) {
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange | ImGuiConfigFlags_NavEnableKeyboard;
  add_gui_fonts(*io.Fonts);
}

}  // namespace graphics::ui_overlay
