#pragma once
// An HTTP server (cpp-httplib's parsing and routing) whose connections wait
// in one epoll thread, not in a worker, until a request's headers (and a small
// body) have all arrived: a client sending a byte a second holds no thread and is dropped at
// its deadline. Workers are a fixed pool; past a cap on connections a new one
// gets a short 503 and is closed.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace inbox {

struct ConnectionLimits {
  size_t workers = 64;
  size_t max_connections = 512;
  // From a connection's start (or its last response) to its request's last byte.
  std::chrono::milliseconds request_time{10'000};
  // What a worker still waits for the rest of a request (a chunked body): the
  // poller has seen the headers and any small body arrive already.
  std::chrono::milliseconds worker_read_time{3'000};
  // The longest a response may wait for the client to read on.
  std::chrono::milliseconds write_stall{10'000};
  size_t requests_per_connection = 100;
  // Bodies up to this size, with their length given, arrive whole before a
  // worker takes the request.
  size_t body_wait_bytes = 16 * 1024;
  // Behind a proxy: a request's address is the last one its X-Forwarded-For
  // names (the one the proxy added), not the socket's. Only for a server
  // that nothing but the proxy can reach.
  bool trust_forwarded_for = false;
};

// The two readings of a request the server makes itself, before httplib
// parses it (for the fuzz target too):
// how many bytes of `peeked` make the request a worker waits for (its
// headers, and a body of up to `body_bytes` that a Content-Length names), 0
// while its headers are incomplete;
size_t RequestBytesWanted(std::string_view peeked, size_t body_bytes);
// behind a proxy, the address the proxy saw, from X-Forwarded-For.
void UseForwardedAddress(httplib::Request& req);

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(const ConnectionLimits& limits);
  ~GatedServer() override;

  // Binds to `host`:`port` (0: a port the system picks) with room for a burst
  // of connections waiting to be accepted. The port, or -1.
  int Bind(const std::string& host, int port);

  // Called by a handler that answers before reading the request's body: the
  // connection closes after the response, once the unread body is drained,
  // and the response says so (a client would send its next request on it).
  static void CloseAfterResponse(httplib::Response& res);

  // Stops accepting, drops connections still sending their headers, and
  // returns once the requests in hand have been answered.
  void Shutdown();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kHeaders, kLinger };
  struct Connection {
    int fd;
    Clock::time_point deadline;
    size_t served = 0;
    Phase phase = Phase::kHeaders;
  };

  bool process_and_close_socket(socket_t sock) override;
  void Wait(Connection connection);
  void Close(int fd);
  void Poll();
  void Work();
  void Serve(Connection connection);

  ConnectionLimits limits_;
  int epoll_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the poller's wait at shutdown

  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<int, Connection> waiting_;  // in the poller
  std::deque<Connection> queue_;       // headers complete, for a worker
  size_t open_ = 0;
  bool stopping_ = false;

  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace inbox
