#pragma once
// A thin layer over POSIX TCP sockets: an owned descriptor, name resolution, connecting with a time-out, listening
// and accepting without blocking, and the text of a peer's address ("a.b.c.d:port", "[v6]:port"). Failures are the
// peer pool's I/O errors, with the system's message as their text; nothing here is fatal.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/peer.h"

namespace network::tcp {

using IoError = framework::IoError;
using IoErrorKind = framework::IoErrorKind;

// The error for a failed system call: its kind from `errnum` and the system's message as text.
IoError system_error(int errnum);

inline constexpr std::string_view kAddressNotFound = "Could not find network address.";

// An owned socket descriptor, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// One IPv4 or IPv6 socket address.
class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const sockaddr* address, socklen_t length);
  static SocketAddress ipv4(std::uint32_t host_order_address, std::uint16_t port);
  static SocketAddress loopback(std::uint16_t port) { return ipv4(0x7F000001u, port); }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  int family() const { return storage_.ss_family; }
  std::uint16_t port() const;
  // "a.b.c.d:port", "[v6]:port"; empty for other families.
  std::string text() const;
  // The address alone: "a.b.c.d", "v6"; empty for other families.
  std::string host() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// "host:port" or "[v6 address]:port" to the addresses it names, in the resolver's order. A text without a port, or
// a name that resolves to nothing, fails with "Could not find network address.".
base::Result<std::vector<SocketAddress>, IoError> resolve(std::string_view host_and_port);

// Connects to `address`, giving up after `timeout` (the system's "timed out" error), from the local address `from`
// when one is given (its port 0: any). The socket is left non-blocking.
base::Result<Socket, IoError> connect(const SocketAddress& address, std::chrono::milliseconds timeout,
                                      const std::optional<SocketAddress>& from = std::nullopt);

// A non-blocking listening socket bound to `address` (address reuse on, so a port can be bound again right after
// its previous listener closed).
base::Result<Socket, IoError> listen(const SocketAddress& address, int backlog);

struct Accepted {
  Socket socket;  // non-blocking
  SocketAddress peer;
};
// One waiting connection, or nothing when none is waiting.
base::Result<std::optional<Accepted>, IoError> accept(const Socket& listener);

// The address a socket is bound to (its port is the one chosen for port 0).
base::Result<SocketAddress, IoError> local_address(const Socket& socket);

// Switches off Nagle's algorithm; makes a socket non-blocking.
base::Result<void, IoError> set_nodelay(const Socket& socket);
base::Result<void, IoError> set_nonblocking(const Socket& socket);

}  // namespace network::tcp
