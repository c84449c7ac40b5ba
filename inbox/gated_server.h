#pragma once
// The inbox's HTTP server: cpp-httplib's routing and handlers behind a gate
// of our own. A fixed set of threads shares one epoll set and takes whatever
// is ready, in turn: a new connection, bytes of a request, a whole request.
// Bytes that arrive are kept with their connection, never in a thread, until
// a request is whole (its headers and its body, chunked or not) and framed
// strictly (inbox/request_framing.h); the thread that saw it complete then
// answers it at once, with no hand-off. So a client sending a byte a second,
// or half a request, or a slow chunked body, holds no thread, and is dropped
// at its deadline. A malformed request is refused by the gate itself and the
// connection closed. Connections are capped in all and per address.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "inbox/http_library.h"
#include "inbox/request_framing.h"

namespace inbox {

struct ConnectionLimits {
  // Threads in all; of them at most `pollers` wait for work at once, the
  // rest are spares that come in while others are held in a handler (a
  // commit, a password's check, a slow reader). Few pollers keep work on
  // threads already awake: each one takes the next ready event without
  // sleeping in between.
  size_t workers = 128;
  size_t pollers = 8;
  size_t max_connections = 512;
  // Well below the workers: one address writing slowly, or reading its
  // answers slowly, holds at most half of them.
  size_t connections_per_address = 64;
  // From a connection's start (or its last response) to its request's last byte.
  std::chrono::milliseconds request_time{10'000};
  // The longest a response may take to write, however slowly the client reads.
  std::chrono::milliseconds response_time{10'000};
  // A connection's whole life; then it ends after the response in hand.
  std::chrono::milliseconds connection_time{60'000};
  size_t requests_per_connection = 100;
  FramingLimits framing;
  // Behind a proxy: a request's address is the last one its X-Forwarded-For
  // names (the one the proxy added), not the socket's, and the cap per address
  // does not apply (every connection comes from the proxy). Only for a server
  // that nothing but the proxy can reach.
  bool trust_forwarded_for = false;
};

// Behind a proxy, the address the proxy saw, from X-Forwarded-For (for the
// fuzz target too).
void UseForwardedAddress(httplib::Request& req);

// A mutex that spins a little before it sleeps: the gate's lock is held for
// a lookup at a time, and sleeping on it would cost more than the wait.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

class GatedServer : public HttpHandlers {
 public:
  explicit GatedServer(const ConnectionLimits& limits);
  ~GatedServer() override;

  // Listens on `host`:`port` (0: a port the system picks) without sharing it
  // with any other process. The port, or -1 with `error` saying why
  // ("address in use").
  int Listen(const std::string& host, int port, std::string& error);
  // Called by a handler: the connection closes after this response, which
  // says so.
  static void CloseAfterResponse(httplib::Response& res);

  // Serves until Stop, then answers the requests in hand and closes every
  // connection.
  void Run();
  // From any thread, or a signal's thread.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  void Loop();
  bool Resume();
  void WakeSpare();
  void Accept();
  void Handle(Connection& connection);
  bool Respond(Connection& connection, const std::string& request, bool last, bool& closed);
  void Refuse(Connection& connection, int status, std::string_view why);
  void Linger(Connection& connection);
  void Rearm(Connection& connection);
  void Close(Connection& connection);  // mutex held
  void Sweep();

  ConnectionLimits limits_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_[2] = {-1, -1};  // readable once stopping: ends every thread's wait
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> swept_at_{0};

  SpinningMutex mutex_;
  uint64_t next_id_ = 2;  // 0 and 1 mark the listener and the wake pipe
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, size_t> per_address_;

  std::atomic<size_t> polling_{0};
  std::mutex spare_mutex_;
  std::condition_variable spare_;
  size_t parked_ = 0, wakeups_ = 0;

  std::vector<std::thread> threads_;
};

}  // namespace inbox
