#include "inbox/gated_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace inbox {
namespace {

thread_local bool close_after_response = false;

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
// What a connection may hold of requests not yet whole: a head and a body at
// their limits with room for chunked framing.
constexpr size_t kHoldBytes = 64 * 1024;
// A response is written out in pieces of about this size.
constexpr size_t kWriteBytes = 64 * 1024;
// What a closing connection may still send, and for how long, so that its
// close does not reset the connection before the client read its response.
constexpr size_t kLingerBytes = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kSweepEvery = std::chrono::milliseconds(100);

std::string Address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}
int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// A reply written whole by the gate, before or instead of any handler; the
// connection closes after it. `why` is plain ASCII without quotes.
std::string CannedReply(int status, std::string_view why) {
  const std::string body = "{\"error\":\"" + std::string(why) + "\"}";
  std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n";
  if (status == 503) reply += "Retry-After: 1\r\n";
  return reply + "\r\n" + body;
}

// Sends what the socket takes now, without waiting: for the gate's own short
// replies, which a new connection's send buffer always has room for.
void SendNow(int fd, std::string_view bytes) {
  [[maybe_unused]] const ssize_t n =
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// All of `bytes`, waiting for the client to read on until `deadline`.
bool SendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
SpinningMutex::~SpinningMutex() {
  pthread_mutex_destroy(&mutex_);
}
void SpinningMutex::lock() {
  pthread_mutex_lock(&mutex_);
}
void SpinningMutex::unlock() {
  pthread_mutex_unlock(&mutex_);
}

struct GatedServer::Connection {
  int fd = -1;
  uint64_t id = 0;
  std::string address;
  int port = 0;
  std::string in;              // what has arrived of requests not yet answered
  Clock::time_point deadline;  // for the request arriving, or for a close
  Clock::time_point ends;      // of the connection's life
  size_t served = 0;
  size_t drained = 0;
  bool busy = false;  // a thread has it
  bool continued = false;
  bool lingering = false;
};

namespace {

// One request, whole in memory, for httplib to read; its response is
// gathered and written in large pieces, within the response's deadline.
class Exchange : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  Exchange(int fd, const std::string& address, int port, std::string_view request,
           Clock::time_point deadline)
      : fd_(fd), address_(address), port_(port), request_(request), deadline_(deadline) {}

  bool Flush() {
    if (!failed_ && !out_.empty()) failed_ = !SendAll(fd_, out_, deadline_);
    out_.clear();
    return !failed_;
  }

  bool is_readable() const override { return at_ < request_.size(); }
  bool is_writable() const override { return !failed_ && Clock::now() < deadline_; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - at_);
    std::memcpy(ptr, request_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (size >= kWriteBytes) {
      // A large piece goes out as it is, after what was gathered before it.
      if (!Flush() || !SendAll(fd_, std::string_view(ptr, size), deadline_)) {
        failed_ = true;
        return -1;
      }
      return static_cast<ssize_t>(size);
    }
    out_.append(ptr, size);
    if (out_.size() >= kWriteBytes && !Flush()) return -1;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = address_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    ip = Address(address);
    port = Port(address);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  const std::string& address_;
  int port_;
  std::string_view request_;
  size_t at_ = 0;
  Clock::time_point deadline_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace

// The address the proxy saw: the last entry of the last X-Forwarded-For
// header (entries before it are the client's own word). Without one the
// socket's address stays.
void UseForwardedAddress(httplib::Request& req) {
  const size_t count = req.get_header_value_count("X-Forwarded-For");
  if (count == 0) return;
  const std::string value = req.get_header_value("X-Forwarded-For", count - 1);
  const size_t comma = value.rfind(',');
  std::string address = value.substr(comma == std::string::npos ? 0 : comma + 1);
  address.erase(0, address.find_first_not_of(" \t"));
  address.erase(address.find_last_not_of(" \t") + 1);
  if (!address.empty() && address.size() <= 64) req.remote_addr = address;
}

GatedServer::GatedServer(const ConnectionLimits& limits) : limits_(limits) {
  limits_.framing.behind_proxy = limits.trust_forwarded_for;
  // Only for what the responses' Keep-Alive header says: the gate keeps both.
  set_keep_alive_max_count(limits.requests_per_connection);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.request_time).count());
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
  // Level-triggered and never re-armed: once written, every thread sees it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_[0], &event);
}

GatedServer::~GatedServer() {
  Stop();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  {
    std::lock_guard lock(mutex_);
    while (!connections_.empty()) Close(*connections_.begin()->second);
  }
  if (listener_ >= 0) close(listener_);
  close(epoll_);
  close(wake_[0]);
  close(wake_[1]);
}

int GatedServer::Listen(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    error = gai_strerror(rc);
    return -1;
  }
  int failure = 0;
  for (addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted inbox listen at once past its old
    // connections' TIME_WAIT; it never lets two listen together. SO_REUSEPORT
    // would, and is not set: a second inbox on this port must fail.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listener_ = fd;
    } else {
      failure = errno;
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listener_ < 0) {
    error = failure == EADDRINUSE ? "address in use" : std::strerror(failure);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = kListenerId;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
  return Port(bound);
}

void GatedServer::Run() {
  StartRunning();
  for (size_t i = 1; i < limits_.workers; ++i) threads_.emplace_back([this] { Loop(); });
  Loop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  EndRunning();
  std::lock_guard lock(mutex_);
  while (!connections_.empty()) Close(*connections_.begin()->second);
}

void GatedServer::CloseAfterResponse(httplib::Response& res) {
  res.set_header("Connection", "close");
  close_after_response = true;
}

void GatedServer::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(spare_mutex_);
    spare_.notify_all();
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

// Back to waiting for work, or parked as a spare while enough threads wait;
// false once stopping.
bool GatedServer::Resume() {
  if (polling_.load() >= limits_.pollers) {
    std::unique_lock lock(spare_mutex_);
    ++parked_;
    spare_.wait(lock, [&] { return wakeups_ > 0 || stopping_; });
    --parked_;
    if (stopping_) return false;
    --wakeups_;
  }
  ++polling_;
  return true;
}

// Called by the last thread waiting for work as it takes some: a spare takes
// its place, so that a handler that blocks never leaves no one waiting.
void GatedServer::WakeSpare() {
  std::lock_guard lock(spare_mutex_);
  if (parked_ > wakeups_) {
    ++wakeups_;
    spare_.notify_one();
  }
}

void GatedServer::Loop() {
  if (!Resume()) return;
  for (;;) {
    epoll_event event{};
    const int count = epoll_wait(epoll_, &event, 1, static_cast<int>(kSweepEvery.count()));
    if (stopping_) return;
    Sweep();
    if (count <= 0) continue;
    if (event.data.u64 == kWakeId) return;
    if (event.data.u64 == kListenerId) {
      Accept();
      continue;
    }
    Connection* connection;
    {
      std::lock_guard lock(mutex_);
      const auto it = connections_.find(event.data.u64);
      if (it == connections_.end() || it->second->busy) continue;
      connection = it->second.get();
      connection->busy = true;
    }
    if (--polling_ == 0) WakeSpare();
    Handle(*connection);
    if (!Resume()) return;
  }
}

void GatedServer::Accept() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // A response goes out in one write, and the next at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->address = Address(peer);
    connection->port = Port(peer);
    const Clock::time_point now = Clock::now();
    connection->deadline = now + limits_.request_time;
    connection->ends = now + limits_.connection_time;
    std::lock_guard lock(mutex_);
    const char* refusal = nullptr;
    if (connections_.size() >= limits_.max_connections) {
      refusal = "too many connections";
    } else if (!limits_.trust_forwarded_for &&
               per_address_[connection->address] >= limits_.connections_per_address) {
      refusal = "too many connections from this address";
    }
    if (refusal) {
      if (per_address_[connection->address] == 0) per_address_.erase(connection->address);
      SendNow(fd, CannedReply(503, refusal));
      close(fd);
      continue;
    }
    connection->id = next_id_++;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = connection->id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      continue;
    }
    ++per_address_[connection->address];
    connections_.emplace(connection->id, std::move(connection));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = kListenerId;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event);
}

void GatedServer::Handle(Connection& connection) {
  char buffer[16 * 1024];
  bool ended = false;  // the client sends no more
  if (connection.lingering) {
    ssize_t n;
    while ((n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      connection.drained += static_cast<size_t>(n);
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
        connection.drained > kLingerBytes) {
      std::lock_guard lock(mutex_);
      return Close(connection);
    }
    return Rearm(connection);
  }
  while (connection.in.size() < kHoldBytes) {
    const ssize_t n =
        recv(connection.fd, buffer, std::min(sizeof buffer, kHoldBytes - connection.in.size()),
             MSG_DONTWAIT);
    if (n > 0) {
      connection.in.append(buffer, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buffer) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
  }
  for (;;) {
    const Framed framed = ReadRequest(connection.in, limits_.framing);
    if (framed.state == Framed::State::kRefused)
      return Refuse(connection, framed.status, framed.why);
    if (framed.state == Framed::State::kIncomplete) {
      if (ended) {
        std::lock_guard lock(mutex_);
        return Close(connection);
      }
      if (connection.in.size() >= kHoldBytes) return Refuse(connection, 413, "request too large");
      if (framed.wants_continue && !connection.continued) {
        SendNow(connection.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        connection.continued = true;
      }
      // A connection waiting gives back the memory of its last request.
      if (connection.in.empty() && connection.in.capacity() > 4096) connection.in = std::string();
      return Rearm(connection);
    }
    connection.in.erase(0, framed.used);
    connection.continued = false;
    const bool last = stopping_ || ++connection.served >= limits_.requests_per_connection ||
                      Clock::now() >= connection.ends;
    bool closed = false;
    if (!Respond(connection, framed.request, last, closed)) {
      std::lock_guard lock(mutex_);
      return Close(connection);
    }
    if (closed || last) return Linger(connection);
    connection.deadline = Clock::now() + limits_.request_time;
  }
}

bool GatedServer::Respond(Connection& connection, const std::string& request, bool last,
                          bool& closed) {
  Exchange exchange(connection.fd, connection.address, connection.port, request,
                    Clock::now() + limits_.response_time);
  close_after_response = false;
  const bool answered = Answer(exchange, last, closed, [this](httplib::Request& req) {
    if (limits_.trust_forwarded_for) UseForwardedAddress(req);
  });
  closed = closed || close_after_response;
  return exchange.Flush() && answered;
}

void GatedServer::Refuse(Connection& connection, int status, std::string_view why) {
  SendNow(connection.fd, CannedReply(status, why));
  Linger(connection);
}

// Ends the sending side and reads on for a while what the client still
// sends, so that its last response is not lost to a reset.
void GatedServer::Linger(Connection& connection) {
  shutdown(connection.fd, SHUT_WR);
  connection.lingering = true;
  connection.drained = 0;
  connection.in = std::string();
  connection.deadline = Clock::now() + kLingerTime;
  Rearm(connection);
}

void GatedServer::Rearm(Connection& connection) {
  std::lock_guard lock(mutex_);
  connection.busy = false;
  if (stopping_) return Close(connection);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = connection.id;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event) != 0) Close(connection);
}

void GatedServer::Close(Connection& connection) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
  close(connection.fd);
  const auto count = per_address_.find(connection.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  connections_.erase(connection.id);
}

// Closes the connections past their deadline that no thread holds, at most
// every tenth of a second, by whichever thread comes by.
void GatedServer::Sweep() {
  const Clock::time_point now = Clock::now();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t last = swept_at_.load();
  if (now_ms - last < kSweepEvery.count() || !swept_at_.compare_exchange_strong(last, now_ms))
    return;
  std::lock_guard lock(mutex_);
  std::vector<Connection*> expired;
  for (const auto& [id, connection] : connections_)
    if (!connection->busy && connection->deadline <= now) expired.push_back(connection.get());
  for (Connection* connection : expired) Close(*connection);
}

}  // namespace inbox
