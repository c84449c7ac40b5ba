#include "inbox/gated_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace inbox {
namespace {

thread_local bool close_after_response = false;

// Enough to hold any request's headers httplib takes (its lines are capped
// below this) and a body waited for: a fuller peek is handed on and refused
// there.
constexpr size_t kPeekBytes = 48 * 1024;
// What a closing connection may still send of a body nobody reads.
constexpr size_t kLingerBytes = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

// The one canned reply, written before any request is read.
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 32\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
    "{\"error\":\"too many connections\"}";

// Runs httplib's accept loop's tasks on its own thread: each only hands the
// socket to the poller.
class Inline : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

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

// A connection's socket for one worker's turn: reads end at the request's
// deadline whatever pace the client keeps; writes give up when the client
// reads nothing for the stall time. Bytes read ahead stay in the buffer for
// the next request on the connection.
class Socket : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  Socket(int fd, std::chrono::milliseconds write_stall) : fd_(fd), write_stall_(write_stall) {}

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool Buffered() const { return start_ < end_; }

  bool is_readable() const override { return Buffered() || WaitFor(POLLIN, deadline_); }
  bool is_writable() const override { return WaitFor(POLLOUT, Clock::now() + write_stall_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!WaitFor(POLLIN, deadline_)) return -1;
      const ssize_t n = recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n <= 0) return n;
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    get(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    ip = Address(address);
    port = Port(address);
  }
  bool WaitFor(short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  std::chrono::milliseconds write_stall_;
  Clock::time_point deadline_;
  char buffer_[4096];
  size_t start_ = 0, end_ = 0;
};

}  // namespace

// How many bytes a request needs before a worker takes it, 0 while its
// headers are incomplete: the headers, and the body when a Content-Length up
// to `body_bytes` names it, so that a body sent slowly waits here and not in
// a worker. httplib parses the request afterwards as it always does; this
// only looks for the blank line and that one header. A request that expects
// "100 Continue" sends its body only after it, and chunked bodies have no
// length: the worker reads those.
size_t RequestBytesWanted(std::string_view peeked, size_t body_bytes) {
  const size_t end = peeked.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string headers(peeked.substr(0, end + 2));
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  const size_t length_at = headers.find("\r\ncontent-length:");
  if (length_at == std::string::npos || headers.find("\r\nexpect:") != std::string::npos)
    return end + 4;
  size_t at = length_at + 17;
  while (at < headers.size() && (headers[at] == ' ' || headers[at] == '\t')) ++at;
  size_t length = 0;
  const auto [stop, error] =
      std::from_chars(headers.data() + at, headers.data() + headers.size(), length);
  if (error != std::errc() || (*stop != '\r' && *stop != ' ') || length > body_bytes)
    return end + 4;
  return end + 4 + length;
}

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
  new_task_queue = [] { return new Inline; };
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_[0];
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_[0], &event);
  poller_ = std::thread([this] { Poll(); });
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
}

GatedServer::~GatedServer() {
  Shutdown();
  close(epoll_);
  close(wake_[0]);
  close(wake_[1]);
}

int GatedServer::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  // httplib listens with a backlog of a few; a larger one spares a burst of
  // clients their SYN retries (a second or more each).
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void GatedServer::CloseAfterResponse(httplib::Response& res) {
  res.set_header("Connection", "close");
  close_after_response = true;
}

void GatedServer::Shutdown() {
  stop();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !poller_.joinable()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  if (poller_.joinable()) poller_.join();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && open_ < limits_.max_connections) {
      // A response goes out as headers and body in two writes: without this
      // the body would wait for the client's delayed ACK (40 ms).
      const int on = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ++open_;
      Connection connection{sock, Clock::now() + limits_.request_time};
      waiting_[sock] = connection;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
      event.data.fd = sock;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) == 0) return true;
      waiting_.erase(sock);
      --open_;
    }
  }
  [[maybe_unused]] const ssize_t n =
      send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(sock);
  return false;
}

// Back to the poller after a response: for the next request, or to drain.
void GatedServer::Wait(Connection connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    close(connection.fd);
    --open_;
    return;
  }
  waiting_[connection.fd] = connection;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
  event.data.fd = connection.fd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
    waiting_.erase(connection.fd);
    close(connection.fd);
    --open_;
  }
}

// With the mutex held, for a connection in the poller.
void GatedServer::Close(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  waiting_.erase(fd);
  close(fd);
  --open_;
}

void GatedServer::Poll() {
  // One buffer for this server's poller, kept once for its life.
  std::vector<char> buffer(kPeekBytes);
  char* const peek = buffer.data();
  epoll_event events[64];
  for (;;) {
    const int count = epoll_wait(epoll_, events, 64, 100);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // Connections still sending headers get no answer; drains end now.
      while (!waiting_.empty()) Close(waiting_.begin()->first);
      return;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      const auto it = waiting_.find(fd);
      if (it == waiting_.end()) continue;
      Connection& connection = it->second;
      if (connection.phase == Phase::kLinger) {
        // Reads what the client still sends so that closing does not reset
        // the connection before it has read its response.
        ssize_t n;
        while ((n = recv(fd, peek, kPeekBytes, MSG_DONTWAIT)) > 0) {
          connection.served += static_cast<size_t>(n);
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || connection.served > kLingerBytes)
          Close(fd);
        continue;
      }
      const ssize_t n = recv(fd, peek, kPeekBytes, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      const size_t wanted = n > 0
                                ? RequestBytesWanted(std::string_view(peek, static_cast<size_t>(n)),
                                                     limits_.body_wait_bytes)
                                : 0;
      const bool complete = n > 0 && (static_cast<size_t>(n) == kPeekBytes ||
                                      (wanted > 0 && static_cast<size_t>(n) >= wanted));
      if (!complete) {
        // Closed, failed, or headers cut off by the client's end.
        if (n <= 0 || (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) Close(fd);
        continue;
      }
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      queue_.push_back(connection);
      waiting_.erase(it);
      ready_.notify_one();
    }
    const Clock::time_point now = Clock::now();
    std::vector<int> expired;
    for (const auto& [fd, connection] : waiting_)
      if (connection.deadline <= now) expired.push_back(fd);
    for (int fd : expired) Close(fd);
  }
}

void GatedServer::Work() {
  for (;;) {
    Connection connection;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      connection = queue_.front();
      queue_.pop_front();
    }
    Serve(connection);
  }
}

void GatedServer::Serve(Connection connection) {
  Socket socket(connection.fd, limits_.write_stall);
  for (;;) {
    socket.SetDeadline(Clock::now() + limits_.worker_read_time);
    close_after_response = false;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    const bool last = stopping || ++connection.served >= limits_.requests_per_connection;
    bool closed = false;
    const bool ok = process_request(socket, last, closed, [this](httplib::Request& req) {
      if (limits_.trust_forwarded_for) UseForwardedAddress(req);
    });
    if (ok && close_after_response) {
      shutdown(connection.fd, SHUT_WR);
      connection.phase = Phase::kLinger;
      connection.served = 0;
      connection.deadline = Clock::now() + kLingerTime;
      Wait(connection);
      return;
    }
    if (!ok || closed || last) break;
    // A request read ahead is served at once; otherwise the poller waits for the next.
    if (socket.Buffered()) continue;
    connection.deadline = Clock::now() + limits_.request_time;
    Wait(connection);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  shutdown(connection.fd, SHUT_RDWR);
  close(connection.fd);
}

}  // namespace inbox
