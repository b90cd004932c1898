#pragma once
// Helpers shared by the TCP tests, stress test, benchmark and fuzz target: loopback connections on port 0, a clock
// moved by hand, raw socket reads and writes with bounded waits, and sample messages.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/sanitizers.h"
#include "game/network/codec/codec_test_support.h"
#include "game/network/codec/frame.h"
#include "game/network/tcp/message_stream.h"
#include "game/network/tcp/socket.h"
#include "game/timing/clock.h"

namespace network::tcp::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// How long a test waits for loopback bytes before it fails: generously, as a busy machine delivers them late, and an
// instrumented build's threads later still (only a failing test waits this long).
inline constexpr auto kWait = 30s * base::kTimeScale;

inline Socket listen_loopback() {
  auto socket = listen(SocketAddress::loopback(0), 128);
  BR_ASSERT(socket.has_value(), "Could not listen on loopback.");
  return std::move(socket).value();
}

inline std::uint16_t port_of(const Socket& socket) { return local_address(socket).value().port(); }

inline Socket connect_loopback(std::uint16_t port) {
  auto socket = connect(SocketAddress::loopback(port), std::chrono::milliseconds(kWait));
  BR_ASSERT(socket.has_value(), "Could not connect on loopback.");
  return std::move(socket).value();
}

// Accepts one connection, waiting at most kWait.
inline Socket accept_one(const Socket& listener) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto accepted = accept(listener);
    BR_ASSERT(accepted.has_value(), "Accepting failed.");
    if (accepted->has_value()) return std::move((*accepted)->socket);
    pollfd p{listener.fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  base::fatal("No connection arrived in time.");
}

// Both ends of one loopback connection: `server` accepted, `client` connected.
struct Connection {
  Socket server;
  Socket client;
};
inline Connection connect_pair() {
  Socket listener = listen_loopback();
  Socket client = connect_loopback(port_of(listener));
  return Connection{accept_one(listener), std::move(client)};
}

// A stream over one end of a loopback connection, with the given side's decode limits.
inline std::unique_ptr<TcpMessageStream> stream_over(Socket socket, codec::DecodeLimits limits) {
  auto stream = TcpMessageStream::create(std::move(socket), limits);
  BR_ASSERT(stream.has_value(), "Could not make a stream.");
  return std::move(stream).value();
}

// Writes every byte, waiting (bounded) while the socket is full. False when the peer went away or time ran out.
inline bool write_all(const Socket& socket, const Bytes& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{socket.fd(), POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return true;
}

// Whatever arrives within `quiet` of silence (and at most kWait in all), without blocking forever.
inline Bytes read_available(const Socket& socket, std::chrono::milliseconds quiet = 50ms) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::uint8_t piece[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::recv(socket.fd(), piece, sizeof(piece), MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), piece, piece + n);
  }
  return out;
}

// Reads until `size` bytes have arrived, the peer closes or kWait passes.
inline Bytes read_exactly(const Socket& socket, std::size_t size) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::vector<std::uint8_t> piece(1 << 16);
  while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::recv(socket.fd(), piece.data(), std::min(piece.size(), size - out.size()), MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) out.insert(out.end(), piece.begin(), piece.begin() + n);
  }
  return out;
}

// True once the peer has closed the connection (a read returns 0 or fails), within kWait.
inline bool closed_by_peer(const Socket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::uint8_t piece[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::recv(socket.fd(), piece, sizeof(piece), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// The accepted end, held by this process, of the loopback connection `client` made: the socket bound where the
// client's peer is, connected to where the client is; -1 when this process holds none. A test that runs the server
// side itself waits through it for bytes to arrive, so that it counts the server's passes from their arrival on,
// not from when the client wrote them (loopback delivers late on a busy machine).
inline int accepted_end_of(const Socket& client) {
  sockaddr_storage ours{}, theirs{};
  socklen_t length = sizeof(ours);
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&ours), &length) != 0) return -1;
  length = sizeof(theirs);
  if (::getpeername(client.fd(), reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == client.fd() || fd == ::dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
      continue;
    if (local_length == length && peer_length == length && std::memcmp(&local, &theirs, length) == 0 &&
        std::memcmp(&peer, &ours, length) == 0) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Waits, at most kWait, until at least `count` bytes that arrived at socket `fd` wait to be read there.
inline bool arrived(int fd, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
    if (static_cast<std::size_t>(waiting) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Calls `step` until it returns true, at most kWait.
template <class Step>
bool eventually(Step step) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

inline entity::player::notify::UpdatePlayer update(std::int32_t n) {
  entity::player::notify::UpdatePlayer m;
  m.transform.position = {n, -n, 7};
  m.velocity.linear = {1.0f, 2.0f, 3.0f};
  return m;
}

inline Bytes frame_of(const codec::Message& message) {
  Bytes out;
  BR_ASSERT(codec::write_frame(message, out).has_value(), "Could not frame a message.");
  return out;
}

// A chunk update carrying `size` incompressible bytes: its frame is a little over `size` bytes.
inline network::chunk::on::ChunksUpdated bulky(std::size_t size, std::uint32_t seed = 1) {
  namespace vc = voxel::compression_as;
  std::mt19937 random(seed);
  std::vector<std::uint8_t> noise(size);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  vc::CompressedBrickTreeInner inner;
  inner.contents[0] = vc::Sparse{vc::make_shared_bytes(std::move(noise)), 1};
  inner.mask = 1;
  inner.extents = {64, 64, 64};
  network::chunk::on::ChunksUpdated m;
  m.updates.push_back(network::chunk::ChunkUpdate{{static_cast<int>(seed), 0, 0}, vc::CompressedBrickTree(inner)});
  return m;
}

}  // namespace network::tcp::testing
