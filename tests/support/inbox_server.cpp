/*
 * Starts the real vexa-inbox as a child process and stands in for inboxes that fail. The
 * InboxServer constructor picks a free port, forks the server with Start and polls it over HTTP
 * until it answers, exits or runs out of time; Stop, which the destructor also calls, ends it.
 * Exported runs a second, short-lived process on the same database. pid_ is -1 when there is no
 * child to signal, and Stop depends on that. RefusingInbox instead serves from a thread inside the
 * test process and shares its request count and last body through Impl.
 */
#include "tests/support/inbox_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/run_program.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A socket bound to 127.0.0.1 on a port of the kernel's choosing.
int BoundSocket(int& port) {
  // SOCK_CLOEXEC keeps a program started later from inheriting the socket and holding the port
  // after the test has closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string LoopbackUrl(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Runs the inbox program with `args`, its output appended to `log`; the
// process id, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& log) {
  const std::string program = DistDir() + "/vexa-inbox";
  // All made before the fork: the child only execs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // Covers the parent and a failed fork (-1) alike; only the child goes on.
  if (pid != 0) return pid;
  // Standard output and error share this one open file, so their lines keep the order they were
  // written in. O_CLOEXEC drops the spare descriptor at exec, while the dup2 copies stay open.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  ::execv(program.c_str(), argv.data());
  // Reached only if execv failed. _exit skips the exit handlers and buffered output copied from
  // the test process.
  _exit(127);
}

// The exit status, -1 when it ended otherwise or not within `limit`.
int Wait(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The process is left running and unreaped here, which lets Stop follow up with SIGKILL.
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int FreePort() {
  int port = 0;
  const int fd = BoundSocket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool InboxAnswers(const std::string& url) {
  httplib::Client client(url);
  client.set_connection_timeout(1s);
  client.set_read_timeout(2s);
  const httplib::Result result = client.Get("/api/inbox");
  // The name in the body is checked as well as the status, so another server that happens to hold
  // the port does not pass for the inbox. A failed connection gives an empty result, tested before
  // it is read.
  return result && result->status == 200 &&
         result->body.find("\"vexa-inbox\"") != std::string::npos;
}

InboxServer::InboxServer(const std::string& dir, const std::vector<std::string>& options)
    : dir_(dir), database_("sqlite:" + dir + "/inbox.db"), port_(FreePort()) {
  std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:" + std::to_string(port_),
                                   "--database", database_};
  args.insert(args.end(), options.begin(), options.end());
  pid_ = Start(args, dir_ + "/inbox.log");
  if (pid_ < 0) return;
  // If the 15 s pass without an answer, up_ stays false but pid_ is kept, so the destructor still
  // ends the process.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!up_ && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its id must not be signalled any more.
      pid_ = -1;  // it gave up: its log says why
      return;
    }
    up_ = InboxAnswers(Url());
    if (!up_) std::this_thread::sleep_for(50ms);
  }
}

InboxServer::~InboxServer() {
  Stop();
}

std::string InboxServer::Url() const {
  return LoopbackUrl(port_);
}

std::string InboxServer::Log() const {
  return ReadFile(dir_ + "/inbox.log");
}

void InboxServer::Stop() {
  up_ = false;
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // Wait returns -1 both for a server still running and for one that a signal ended. The second is
  // already reaped, so SIGKILL finds no process and the blocking waitpid is skipped.
  if (Wait(pid_, 5s) == -1 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> InboxServer::Exported(std::string& why) const {
  std::vector<std::string> bodies;
  static int exports = 0;
  const std::string out = dir_ + "/export-" + std::to_string(++exports);
  fs::create_directories(out);
  const pid_t pid = Start({"export", out, "--database", database_}, dir_ + "/export.log");
  // -1 stands for a failed fork, an end by signal or more than 20 s; 127 means the program could
  // not be executed.
  const int status = pid < 0 ? -1 : Wait(pid, 20s);
  if (status != 0) {
    why = "vexa-inbox export ended with " + std::to_string(status) + ": " +
          ReadFile(dir_ + "/export.log");
    return bodies;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) bodies.push_back(ReadFile(file.string()));
  return bodies;
}

SilentInbox::SilentInbox() {
  fd_ = BoundSocket(port_);
  // The kernel completes up to about 64 waiting connections by itself, so a client connects and
  // then waits for a reply until its own timeout.
  if (fd_ >= 0) ::listen(fd_, 64);
}

SilentInbox::~SilentInbox() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentInbox::Url() const {
  return LoopbackUrl(port_);
}

struct RefusingInbox::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> requests{0};
  // Guards last_body, which the server's threads write while the test reads it; the counter is
  // atomic and needs no lock.
  mutable std::mutex mutex;
  std::string last_body;
  int port = 0;
};

RefusingInbox::RefusingInbox(int status, const std::string& body, int delay_ms) : impl_(new Impl) {
  impl_->server.Post(
      ".*", [this, status, body, delay_ms](const httplib::Request& req, httplib::Response& res) {
        {
          const std::lock_guard lock(impl_->mutex);
          impl_->last_body = req.body;
        }
        // Raised before the delay, so a test can see that a request has arrived while its sender
        // is still waiting.
        ++impl_->requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        res.status = status;
        res.set_content(body, "application/json");
      });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(1ms);
}

RefusingInbox::~RefusingInbox() {
  // stop() makes listen_after_bind return; joining first would wait forever.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string RefusingInbox::Url() const {
  return LoopbackUrl(impl_->port);
}

int RefusingInbox::Requests() const {
  return impl_->requests;
}

std::string RefusingInbox::LastBody() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->last_body;
}
