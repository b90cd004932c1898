/*
 * Wraps POSIX TCP calls so that failures come back as `IoError` values built from errno. Text goes
 * through `resolve` to a list of `SocketAddress` values, one of which `connect` or `listen` turns
 * into a `Socket`, and `accept` takes connections off a listener. The sockets made here are
 * non-blocking and close-on-exec. The calls that can block are the name lookup in `resolve` and
 * the wait in `connect`, which its timeout bounds.
 */
#include "game/network/tcp/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace network::tcp {

namespace {

IoErrorKind kind_of(int errnum) {
  switch (errnum) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, because a repeated case label is an error.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return IoErrorKind::would_block;
    case ECONNABORTED:
      return IoErrorKind::connection_aborted;
    case ECONNRESET:
    case EPIPE:
      return IoErrorKind::connection_reset;
    case ETIMEDOUT:
      return IoErrorKind::timed_out;
    default:
      return IoErrorKind::other;
  }
}

// Reads errno, so the system call has to be the argument itself, with nothing run in between that
// could overwrite it.
base::Result<void, IoError> check(int rc) {
  if (rc < 0) return base::Err(system_error(errno));
  return {};
}

// Malformed text and failed lookups share this one error, so a caller can't tell them apart.
IoError address_not_found() { return IoError{IoErrorKind::other, std::string(kAddressNotFound)}; }

}  // namespace

IoError system_error(int errnum) { return IoError{kind_of(errnum), std::strerror(errnum)}; }

// ---- Socket ----

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, assigning a socket to itself would close its descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing; the system may have given the old number to another open file
  // by then.
  fd_ = -1;
}

// ---- SocketAddress ----

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
  length_ = std::min<socklen_t>(length, sizeof(storage_));
  std::memcpy(&storage_, address, length_);
}

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(host_order_address);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof(in));
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddress::host() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof(buffer)) == nullptr) return {};
    return buffer;
  }
  if (family() == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&storage_);
    if (inet_ntop(AF_INET6, &in->sin6_addr, buffer, sizeof(buffer)) == nullptr) return {};
    return buffer;
  }
  return {};
}

std::string SocketAddress::text() const {
  const std::string address = host();
  if (address.empty()) return {};
  // The brackets keep an IPv6 address's own colons apart from the port's, as in [::1]:80, a form
  // `resolve` accepts.
  return family() == AF_INET6 ? fmt::format("[{}]:{}", address, port()) : fmt::format("{}:{}", address, port());
}

// ---- resolving and connecting ----

base::Result<std::vector<SocketAddress>, IoError> resolve(std::string_view host_and_port) {
  // The last colon is the separator, so [::1]:80 splits into [::1] and 80.
  const auto colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host_and_port.size()) return base::Err(address_not_found());
  std::string host(host_and_port.substr(0, colon));
  const std::string port(host_and_port.substr(colon + 1));
  // The order matters: only one to five digits reach `stoul`, which therefore can't throw. 99999
  // gets that far and fails the range test.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535) {
    return base::Err(address_not_found());
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // `c_str()` would end at an embedded zero byte, and a shorter name than the one given would be
  // looked up.
  if (host.empty() || host.find('\0') != std::string::npos) return base::Err(address_not_found());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return base::Err(address_not_found());
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Copies each address, since `freeaddrinfo` below releases the list.
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) addresses.emplace_back(a->ai_addr, a->ai_addrlen);
  }
  freeaddrinfo(list);
  if (addresses.empty()) return base::Err(address_not_found());
  return addresses;
}

// Tries one address, bound first to `from` if given; going through the results of `resolve` is
// left to the caller.
base::Result<Socket, IoError> connect(const SocketAddress& address, std::chrono::milliseconds timeout,
                                      const std::optional<SocketAddress>& from) {
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return base::Err(system_error(errno));
  if (from && ::bind(socket.fd(), from->get(), from->length()) != 0) return base::Err(system_error(errno));
  if (::connect(socket.fd(), address.get(), address.length()) == 0) return socket;
  if (errno != EINPROGRESS) return base::Err(system_error(errno));

  // Wait for the handshake, counting down across interruptions.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounds up so that 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Err(system_error(ETIMEDOUT));
    pollfd p{socket.fd(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Err(system_error(errno));
    if (ready == 0) return base::Err(system_error(ETIMEDOUT));
    break;
  }
  // A failed handshake also ends the poll, so SO_ERROR tells whether the connection was made.
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) < 0) return base::Err(system_error(errno));
  if (error != 0) return base::Err(system_error(error));
  return socket;
}

// ---- listening and accepting ----

base::Result<Socket, IoError> listen(const SocketAddress& address, int backlog) {
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return base::Err(system_error(errno));
  const int on = 1;
  // Has to be set before `bind` to let a restarted server take a port whose old connections linger
  // in TIME_WAIT.
  BR_TRY(check(setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on))));
  BR_TRY(check(::bind(socket.fd(), address.get(), address.length())));
  BR_TRY(check(::listen(socket.fd(), backlog)));
  return socket;
}

base::Result<std::optional<Accepted>, IoError> accept(const Socket& listener) {
  sockaddr_storage peer{};
  for (;;) {
    // `accept4` overwrites the length, so each attempt starts from the full size.
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      return std::optional<Accepted>(Accepted{Socket(fd), SocketAddress(reinterpret_cast<sockaddr*>(&peer), length)});
    }
    if (errno == EINTR) continue;
    // No connection waiting is an empty success, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return base::Err(system_error(errno));
  }
}

// After binding to port 0, this tells which port the system chose.
base::Result<SocketAddress, IoError> local_address(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  BR_TRY(check(getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length)));
  return SocketAddress(reinterpret_cast<sockaddr*>(&address), length);
}

base::Result<void, IoError> set_nodelay(const Socket& socket) {
  const int on = 1;
  return check(setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)));
}

base::Result<void, IoError> set_nonblocking(const Socket& socket) {
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = fcntl(socket.fd(), F_GETFL);
  if (flags < 0) return base::Err(system_error(errno));
  return check(fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK));
}

}  // namespace network::tcp
