#pragma once
// The inputs the action layer knows, by meaning: keys by their physical position on a US keyboard (the W3C UI
// Events code names), the three mouse buttons the game binds, the wheel, and a gamepad's buttons and axes by their
// place on the pad (South is the bottom face button, whatever is printed on it).

#include <cstdint>
#include <functional>
#include <string>

namespace client::game_input {

enum class Key : std::uint8_t {
  // clang-format off
  kKeyA, kKeyB, kKeyC, kKeyD, kKeyE, kKeyF, kKeyG, kKeyH, kKeyI, kKeyJ, kKeyK, kKeyL, kKeyM,
  kKeyN, kKeyO, kKeyP, kKeyQ, kKeyR, kKeyS, kKeyT, kKeyU, kKeyV, kKeyW, kKeyX, kKeyY, kKeyZ,
  kDigit0, kDigit1, kDigit2, kDigit3, kDigit4, kDigit5, kDigit6, kDigit7, kDigit8, kDigit9,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kF13, kF14, kF15, kF16, kF17, kF18, kF19, kF20, kF21, kF22, kF23, kF24,
  kEscape,
  kNumLock, kNumpad0, kNumpad1, kNumpad2, kNumpad3, kNumpad4, kNumpad5, kNumpad6, kNumpad7, kNumpad8, kNumpad9,
  kNumpadAdd, kNumpadSubtract, kNumpadMultiply, kNumpadDivide, kNumpadEnter,
  kPrintScreen, kScrollLock, kPause,
  kInsert, kHome, kDelete, kEnd, kPageUp, kPageDown,
  kArrowLeft, kArrowRight, kArrowUp, kArrowDown,
  kBackquote, kBackspace, kTab, kCapsLock, kEnter, kSpace,
  kAltLeft, kAltRight, kShiftLeft, kShiftRight, kControlLeft, kControlRight, kMetaLeft, kMetaRight,
  kMinus, kEqual, kBracketLeft, kBracketRight, kBackslash, kQuote, kComma, kPeriod, kSlash,
  // clang-format on
};

enum class MouseButton : std::uint8_t { kLeft, kMiddle, kRight };

// In SDL's game-controller order, so a controller event's number converts directly.
enum class GamepadButton : std::uint8_t {
  kSouth,
  kEast,
  kWest,
  kNorth,
  kSelect,
  kMode,
  kStart,
  kLeftThumb,
  kRightThumb,
  kLeftShoulder,
  kRightShoulder,
  kDPadUp,
  kDPadDown,
  kDPadLeft,
  kDPadRight,
  kMisc1,
  kPaddle1,
  kPaddle2,
  kPaddle3,
  kPaddle4,
  kTouchpad,
  // The analog triggers, pressed and released at the gamepad layer's thresholds.
  kLeftTrigger,
  kRightTrigger,
};
inline constexpr std::uint8_t kGamepadButtonCount = static_cast<std::uint8_t>(GamepadButton::kRightTrigger) + 1;

// Sticks are -1 (left, down) to 1 (right, up); triggers 0 to 1.
enum class GamepadAxis : std::uint8_t { kLeftStickX, kLeftStickY, kRightStickX, kRightStickY, kLeftZ, kRightZ };

enum class InputKind : std::uint8_t { kKey, kMouseButton, kMouseWheel, kGamepadButton, kGamepadAxis };
enum class DeviceKind : std::uint8_t { kMouse, kKeyboard, kGamepad };

// One input of a device.
struct Input {
  InputKind kind = InputKind::kKey;
  std::uint8_t code = 0;

  static constexpr Input key(Key key) { return {InputKind::kKey, static_cast<std::uint8_t>(key)}; }
  static constexpr Input mouse(MouseButton button) {
    return {InputKind::kMouseButton, static_cast<std::uint8_t>(button)};
  }
  static constexpr Input wheel() { return {InputKind::kMouseWheel, 0}; }
  static constexpr Input gamepad(GamepadButton button) {
    return {InputKind::kGamepadButton, static_cast<std::uint8_t>(button)};
  }
  static constexpr Input gamepad(GamepadAxis axis) {
    return {InputKind::kGamepadAxis, static_cast<std::uint8_t>(axis)};
  }
  // Keys and buttons are pressed and released; the wheel and axes carry values.
  constexpr bool is_button() const { return kind != InputKind::kMouseWheel && kind != InputKind::kGamepadAxis; }
  // The device an input of this kind comes from.
  constexpr bool from_gamepad() const { return kind == InputKind::kGamepadButton || kind == InputKind::kGamepadAxis; }
  constexpr bool operator==(const Input&) const = default;
  constexpr DeviceKind device_kind() const {
    return kind == InputKind::kKey ? DeviceKind::kKeyboard : from_gamepad() ? DeviceKind::kGamepad : DeviceKind::kMouse;
  }
};

struct Device {
  DeviceKind kind = DeviceKind::kMouse;
  std::uint32_t gamepad_id = 0;  // the gamepad layer's id (kGamepad only)

  static constexpr Device mouse() { return {DeviceKind::kMouse, 0}; }
  static constexpr Device keyboard() { return {DeviceKind::kKeyboard, 0}; }
  static constexpr Device gamepad(std::uint32_t id) { return {DeviceKind::kGamepad, id}; }
  constexpr bool operator==(const Device&) const = default;
};

// "Mouse", "Keyboard", "Gamepad(3)".
std::string device_name(const Device& device);

}  // namespace client::game_input

template <>
struct std::hash<client::game_input::Input> {
  std::size_t operator()(const client::game_input::Input& input) const noexcept {
    return static_cast<std::size_t>(input.kind) << 8 | input.code;
  }
};
