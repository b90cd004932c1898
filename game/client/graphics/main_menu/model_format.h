#pragma once
// The format of a chosen model file, named from the file's name alone: the exact, case-sensitive ending, tested in
// the order btm, gvox, vxl, vox (so "scene.gvox" is never a MagicaVoxel model). No dot is needed ("heapvox" is a
// .vox model) and nothing of the contents is looked at; the menu finds out whether the bytes fit when "Play" is
// pressed.
//
//   model_format_for_file_name("world.btm")      -> "bricktree_map"
//   model_format_for_file_name("world.btm.bak")  -> "unrecognized"

#include <string_view>

namespace main_menu {

inline constexpr std::string_view kFormatBrickTreeMap = "bricktree_map";
inline constexpr std::string_view kFormatGvox = "gvox";
inline constexpr std::string_view kFormatAceOfSpades = "ace_of_spades";
inline constexpr std::string_view kFormatMagicaVoxel = "magicavoxel";
inline constexpr std::string_view kFormatUnrecognized = "unrecognized";

// File names are bytes on Linux: a name that is not valid UTF-8 is "unrecognized", whatever it ends with.
std::string_view model_format_for_file_name(std::string_view file_name);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace main_menu
