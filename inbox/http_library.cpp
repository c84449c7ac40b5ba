/*
 * Runs httplib's accept loop on a spare thread, over a Unix socket made just for it. StartRunning
 * makes the socket, hands it to the server and returns only once the loop reports itself running;
 * EndRunning stops the loop and joins the thread. Both go by whether the thread is joinable, so a
 * repeated call does nothing.
 */
#include "inbox/http_library.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace inbox {
namespace {

// The idle loop's tasks: there are none, as no one can connect.
class NoTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()>) override {}
  void shutdown() override {}
};

// A listening Unix socket without a name.
int NamelessListener() {
  char dir[] = "/tmp/vexa-inbox.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  const std::string path = std::string(dir) + "/s";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(fd, 1) == 0;
  // An open socket goes on listening without its name. Both removals come before the check, so a
  // failure leaves no folder behind either.
  unlink(path.c_str());
  rmdir(dir);
  if (!ok) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot make the idle socket");
  }
  return fd;
}

}  // namespace

void HttpHandlers::StartRunning() {
  if (idle_.joinable()) return;
  new_task_queue = [] { return new NoTasks; };
  svr_sock_ = NamelessListener();
  idle_ = std::thread([this] { listen_after_bind(); });
  while (!is_running()) std::this_thread::yield();
}

void HttpHandlers::EndRunning() {
  if (!idle_.joinable()) return;
  stop();
  idle_.join();
}

}  // namespace inbox
