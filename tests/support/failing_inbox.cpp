/*
 * Gives tests loopback endpoints that fail in a chosen way, and reads back what a real inbox
 * stored. The plain socket cases share one helper that binds a port; whether the caller closes the
 * descriptor, keeps it or listens on it decides what a client meets. The answering inbox runs an
 * HTTP server on a thread of its own, so what its handler records is read by the test through an
 * atomic and a mutex.
 */
#include "tests/support/failing_inbox.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A socket bound to 127.0.0.1 on a port of the kernel's choosing.
int BoundSocket(int& port) {
  // Close-on-exec, so a program started by a test does not inherit the descriptor and keep the
  // port taken after it is closed here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zeroed, so sin_port is 0, which asks the kernel to pick a free port; getsockname then tells
  // which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    // port is left as it was, so callers that start it at 0 still have 0 after a failure.
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string LoopbackUrl(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

bool MakeCertificate(const std::string& dir) {
  // The address is given as a subjectAltName too, since clients match an IP address against that
  // and not against the CN. With -nodes the key has no passphrase for the server to ask for.
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

int FreePort() {
  int port = 0;
  const int fd = BoundSocket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::vector<std::string> ExportedAnswers(const std::string& database, const std::string& dir,
                                         std::string& why) {
  std::vector<std::string> bodies;
  // Numbers the folders, so a second export in the same dir does not pick up the files of the
  // first.
  static int exports = 0;
  const std::string out = dir + "/export-" + std::to_string(++exports);
  fs::create_directories(out);
  Launch launch;
  launch.program = "vexa-inbox";
  launch.dir = dir;
  const ProgramRun run = RunLaunch(launch, {"export", out, "--database", database});
  // An empty result alone may just mean an empty database; why is set only on failure.
  if (run.exit_code != 0) {
    why = "vexa-inbox export ended with " + std::to_string(run.exit_code) + ": " + run.err;
    return bodies;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.is_regular_file() && entry.path().filename() != "manifest.tsv")
      files.push_back(entry.path());
  // directory_iterator gives no fixed order, so the names are sorted before the files are read.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) bodies.push_back(ReadFile(file.string()));
  return bodies;
}

ClosedPort::ClosedPort() {
  // Bound without listen: the kernel refuses connections to the port.
  fd_ = BoundSocket(port_);
  EXPECT_GE(fd_, 0) << "no loopback port to hold";
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::Url() const {
  return LoopbackUrl(port_);
}

SilentInbox::SilentInbox() {
  fd_ = BoundSocket(port_);
  // Nothing ever calls accept: the kernel completes the connection, and the client then waits for
  // an answer until its own timeout.
  if (fd_ >= 0) ::listen(fd_, 64);
}

SilentInbox::~SilentInbox() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentInbox::Url() const {
  return LoopbackUrl(port_);
}

struct OneAnswerInbox::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  std::atomic<int> requests{0};
  mutable std::mutex mutex;
  std::string last_body;
  int port = 0;
};

OneAnswerInbox::OneAnswerInbox(int status, const std::string& body, int delay_ms,
                               const std::string& tls_dir)
    : impl_(new Impl) {
  impl_->tls = !tls_dir.empty();
  // SSLServer derives from Server, so the rest of the code is the same for both.
  if (impl_->tls)
    impl_->server = std::make_unique<httplib::SSLServer>((tls_dir + "/cert.pem").c_str(),
                                                         (tls_dir + "/key.pem").c_str());
  else
    impl_->server = std::make_unique<httplib::Server>();
  impl_->server->Post(
      ".*", [this, status, body, delay_ms](const httplib::Request& req, httplib::Response& res) {
        {
          // Held for the copy only, so LastBody() need not wait out the delay below.
          const std::lock_guard lock(impl_->mutex);
          impl_->last_body = req.body;
        }
        // Counted after the body is stored and before the delay: a test that sees the count rise
        // can read that body while the answer is still pending.
        ++impl_->requests;
        // An inbox slow to answer: the delay is what the tests give it.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        res.status = status;
        res.set_content(body, "application/json");
      });
  // Bound before the thread starts, so Url() has its port as soon as the constructor is done.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  EXPECT_TRUE(WaitUntil([this] { return impl_->server->is_running(); }, "the inbox to listen",
                        {std::chrono::seconds(20), std::chrono::milliseconds(1)}));
}

OneAnswerInbox::~OneAnswerInbox() {
  // The order matters: stop() makes the listening call return, and join would wait forever without
  // it. The thread uses impl_, so it must end before that is freed.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string OneAnswerInbox::Url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int OneAnswerInbox::Requests() const {
  return impl_->requests;
}

std::string OneAnswerInbox::LastBody() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->last_body;
}
