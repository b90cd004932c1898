/*
 * Drives the program under test through its own window: steps find widgets in probe frames, send
 * pointer and key input, then wait for a later frame that shows the effect. Starting comes first,
 * then the menu steps, then the in-game ones, which read the debug window's rows to decide what to
 * press. Failed steps come back as false or an empty optional for the test to assert on, while the
 * start functions record test failures instead. The socket helpers stand apart and give tests
 * loopback ports that are free or taken.
 */
#include "game/client/native/e2e/scenario.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace client::native::testing {

// ASSERT_* needs a void function, so failures here are recorded with EXPECT_TRUE and the run is
// returned regardless. Callers check HasFailure() before they go on.
std::unique_ptr<ProgramRun> start_at_menu(const std::string& name) {
  auto run = std::make_unique<ProgramRun>(BRICKRAY_E2E_PROGRAM, name);
  EXPECT_TRUE(run->wait_for_window(kStartTimeout)) << describe(*run);
  // These scenarios play on the whole screen; input_test.cpp plays on the program's first window.
  EXPECT_TRUE(run->place_window({0, 0, 1280, 800})) << describe(*run);
  EXPECT_TRUE(run->wait_for_item("Play", "button", kStartTimeout)) << describe(*run);
  return run;
}

std::unique_ptr<ProgramRun> start_at_first_window(const std::string& name) {
  auto run = std::make_unique<ProgramRun>(BRICKRAY_E2E_PROGRAM, name);
  EXPECT_TRUE(run->wait_for_window(kStartTimeout)) << describe(*run);
  EXPECT_TRUE(run->wait_for_item("Play", "button", kStartTimeout)) << describe(*run);
  return run;
}

bool click_control(ProgramRun& run, const ProbedItem& item) {
  // A quarter of the way across lands on the control and not on the label to its right: an item
  // from x0 = 100 to x1 = 300 is clicked at x = 150.
  const int x = static_cast<int>(item.x0 + (item.x1 - item.x0) * 0.25f);
  return run.click_at(x, item.centre_y());
}

bool choose(ProgramRun& run, std::string_view label, std::string_view entry) {
  const auto combo = run.wait_for_item(label, "combo", kStepTimeout);
  if (!combo || !click_control(run, *combo)) return false;
  const auto item = run.wait_for_item(entry, "entry", kStepTimeout);
  if (!item || !run.click(*item)) return false;
  // Waits for the new value and for the list to close, so that the next click cannot meet an entry
  // still drawn over the menu.
  return run.wait_for_frame(
                [&](const ProbeFrame& frame) {
                  const ProbedItem* shown = frame.find(label, "combo");
                  return shown != nullptr && shown->value == entry && !frame.has(entry, "entry");
                },
                kStepTimeout)
      .has_value();
}

std::string error_line(const ProbeFrame& frame) {
  const ProbedItem* play = frame.find("Play", "button");
  if (play == nullptr) return "";
  // find() points into frame.items, so the subtraction gives the index of "Play". The error is
  // recognised by position alone: a separator, then a label, directly after the button.
  const auto at = static_cast<std::size_t>(play - frame.items.data());
  if (at + 2 < frame.items.size() && frame.items[at + 1].kind == "separator" && frame.items[at + 2].kind == "label")
    return frame.items[at + 2].label;
  return "";
}

bool press_play(ProgramRun& run) {
  const auto play = run.wait_for_item("Play", "button", kStepTimeout);
  if (!play || !run.click(*play)) return false;
  // True means that "Play" was answered, not that a game started: a refusal passes too, as does an
  // error line still shown from an earlier press.
  return run.wait_for_frame(
                [](const ProbeFrame& frame) { return frame.has("Loading...") || !error_line(frame).empty(); },
                kStepTimeout)
      .has_value();
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname then reads the choice back. The socket never
  // listens, and 0 is returned if a call fails.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Unlike free_port, this listens and keeps the descriptor, so another bind to the port fails with
// "Address already in use". SOCK_CLOEXEC keeps a program launched meanwhile from inheriting the
// socket and holding the port past the destructor.
HeldPort::HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace client::native::testing

namespace client::native::testing {

std::optional<std::array<double, 3>> debug_position(const ProbeFrame& frame) {
  const ProbedItem* row = frame.find_prefix("Position: Vec3(", "label");
  if (row == nullptr) return std::nullopt;
  std::array<double, 3> position{};
  // All three numbers must parse; a partly read row counts as no position.
  if (std::sscanf(row->label.c_str(), "Position: Vec3(%lf, %lf, %lf)", &position[0], &position[1], &position[2]) != 3)
    return std::nullopt;
  return position;
}

std::string debug_row(const ProbeFrame& frame, std::string_view prefix) {
  const ProbedItem* row = frame.find_prefix(prefix, "label");
  return row == nullptr ? std::string() : row->label;
}

bool in_game(const ProbeFrame& frame) { return frame.has("Side panel", "window") && frame.has("Debug", "window"); }

}  // namespace client::native::testing

namespace client::native::testing {

bool host_open_to_tcp(ProgramRun& run, const std::string& port_text) {
  const auto tcp = run.wait_for_item("Open world to TCP", "checkbox", kStepTimeout);
  if (!tcp || !run.click(*tcp)) return false;
  const auto field = run.wait_for_item("port", "text_field", kStepTimeout);
  if (!field || !run.replace_field_text(*field, port_text)) return false;
  // The typed text must show in the field before "Play" is pressed, or the game could start with
  // the old port.
  if (!run.wait_for_frame([&](const ProbeFrame& f) { return f.has("port") && f.find("port")->value == port_text; },
                          kStepTimeout))
    return false;
  if (!press_play(run)) return false;
  EXPECT_TRUE(run.wait_for_frame([](const ProbeFrame& f) { return f.has("Loading..."); }, kStepTimeout));
  return run.wait_for_frame(in_game, kStartTimeout).has_value();
}

bool join_over_tcp(ProgramRun& run, const std::string& address) {
  if (!choose(run, "World", "TCP multiplayer")) return false;
  const auto field = run.wait_for_item("address", "text_field", kStepTimeout);
  if (!field || !run.replace_field_text(*field, address)) return false;
  if (!run.wait_for_frame([&](const ProbeFrame& f) { return f.has("address") && f.find("address")->value == address; },
                          kStepTimeout))
    return false;
  // A refused join passes press_play as well, so success rests on the wait for the game.
  return press_play(run) && run.wait_for_frame(in_game, kStartTimeout).has_value();
}

// Each turn holds the key for the time the distance to the middle takes at 64.8 voxels a second.
std::optional<double> fly_to_height(ProgramRun& run, double low, double high) {
  for (int turn = 0; turn < 6; ++turn) {
    // Lets frames pass after the last key release, so the height read next includes that movement.
    if (!run.wait_frames(3, kStepTimeout)) return std::nullopt;
    const auto position = debug_position(run.log().latest_frame());
    if (!position) return std::nullopt;
    const double y = (*position)[1];
    if (y >= low && y <= high) return y;
    const char* key = y > high ? "Shift_L" : "space";
    if (!run.key_down(key)) return std::nullopt;
    // With the range 25 to 95 the middle is 60: from y = 124.8 the key is held for 64.8 / 64.8 = 1
    // second. Aiming at the middle leaves room for error both ways, and the next turn corrects
    // what remains.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::abs(y - (low + high) / 2) / 64.8));
    if (!run.key_up(key)) return std::nullopt;
  }
  return std::nullopt;
}

bool look_at_ground_in_reach(ProgramRun& run) {
  const auto height = fly_to_height(run, 25.0, 95.0);
  if (!height) return false;
  // 0.0025 radians of pitch per count of pointer motion.
  const double pitch = std::asin(std::min(1.0, (*height - 14.0) / 80.0));
  const int counts = static_cast<int>(pitch / 0.0025);
  // The last argument grows with the distance, 3 for 209 counts, and max keeps it from reaching 0
  // below 60 counts.
  return run.move_pointer_by(0, counts, std::max(1, counts / 60));
}

}  // namespace client::native::testing
