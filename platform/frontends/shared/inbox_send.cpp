#include "platform/frontends/shared/inbox_send.h"

#include <fcntl.h>
#include <httplib.h>
#include <limits.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/hardware/machine.h"
#include "platform/hardware/machine_hooks.h"
#include "platform/services/dos.h"
#include "platform/settings/settings.h"

namespace {

// Far above any answer (the inbox itself takes 16 KiB): a larger file is not
// read into memory, only reported.
constexpr size_t kMaxAnswerBytes = 64 * 1024;
// What the report quotes of a refusal's body.
constexpr size_t kMaxQuoted = 160;

// A save to send. Its name, path and body are set before the thread sees it;
// `why` is the thread's until `done` is set, and fixed after.
struct Send {
  std::string name, path, body;
  std::string why;  // when done and not sent
  std::atomic<bool> done{false}, sent{false};
};

// Shared with the sending thread. Made once and never freed: a send may still
// be under way while the process exits.
struct Sender {
  std::string program, inbox, origin, host, path;
  // The names the inbox takes; any other file the program saves stays local.
  const char* const* answer_files = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  // Every save of the run, in order; a deque keeps them in place. Added to
  // only while the end signals wait (within a save), so a handler that
  // reads it never finds it half changed.
  std::deque<Send> sends;
  size_t next = 0;  // the first not yet taken by the thread
  std::atomic<int> unfinished{0};
  std::atomic<bool> reported{false};
  std::atomic<bool> adding{false};  // a signal that comes meanwhile cannot read `sends`
  bool thread_started = false;
};
Sender* Active = nullptr;

bool IsAnswerFile(const char* name) {
  for (const char* const* answer = Active->answer_files; *answer != nullptr; ++answer)
    if (std::strcmp(name, *answer) == 0) return true;
  return false;
}

constexpr char kNotAnswered[] =
    "the inbox had not answered when the program ended (it was given 3 s)";
static_assert(kInboxExitWaitMs == 3000);

// What a refusal's body says, as printable ASCII on one line.
std::string Quoted(const std::string& body) {
  std::string text;
  for (char c : body) {
    if (text.size() >= kMaxQuoted) {
      text += "...";
      break;
    }
    text += c >= ' ' && c <= '~' ? c : ' ';
  }
  return text;
}

// httplib reports a name that does not resolve as it does a connection
// refused: the name is looked up again to tell the two apart.
bool Resolves(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return error == 0;
}

// `unresolved`: the name was looked up already, and did not resolve.
std::string WhyNotSent(const Sender& sender, httplib::Error error, bool unresolved) {
  switch (error) {
    case httplib::Error::Connection:
      if (unresolved || !Resolves(sender.host))
        return "the inbox's host name " + sender.host +
               " does not resolve (no such host, or no name service reachable)";
      return "no connection to the inbox (nothing listens there, or it is not reachable)";
    case httplib::Error::ConnectionTimeout:
      return "the inbox took no connection within " + std::to_string(kInboxConnectTimeoutMs) +
             " ms";
    case httplib::Error::Read:
      return "no answer from the inbox within " + std::to_string(kInboxAnswerTimeoutMs) +
             " ms (or it closed the connection)";
    case httplib::Error::Write:
      return "the connection to the inbox broke while sending";
    case httplib::Error::SSLServerVerification:
      return "the inbox's certificate was not accepted (not signed by a known authority, or "
             "for another name)";
    case httplib::Error::SSLConnection:
      return "no TLS connection with the inbox";
    default:
      return "the request failed: " + httplib::to_string(error);
  }
}

// A connection the inbox dropped (or one that broke) may have lost the
// answer before the inbox had it: it is sent again, a little later. The inbox
// stores the same bytes once, so a repeat costs nothing.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

bool Repeatable(httplib::Error error) {
  return error == httplib::Error::Read || error == httplib::Error::Write ||
         error == httplib::Error::Connection;
}

// One request on a connection of its own.
httplib::Result PostOnce(const Sender& sender, const std::string& path, const std::string& body) {
  httplib::Client client(sender.origin);
  client.set_connection_timeout(std::chrono::milliseconds(kInboxConnectTimeoutMs));
  client.set_read_timeout(std::chrono::milliseconds(kInboxAnswerTimeoutMs));
  client.set_write_timeout(std::chrono::milliseconds(kInboxAnswerTimeoutMs));
  return client.Post(path.c_str(), body, "application/octet-stream");
}

// An empty text: sent.
std::string Post(const Sender& sender, const Send& send) {
  if (send.body.size() > kMaxAnswerBytes)
    return "the file is larger than " + std::to_string(kMaxAnswerBytes / 1024) + " KiB";
  const std::string path = sender.path + "/api/answers/" + send.name;
  httplib::Result result = PostOnce(sender, path, send.body);
  bool unresolved = false;
  for (int attempt = 1; !result && Repeatable(result.error()) && attempt < kAttempts; ++attempt) {
    // A name that does not resolve is no connection that broke: asking the
    // name service again only uses up the time the program's end gives.
    if (result.error() == httplib::Error::Connection && !Resolves(sender.host)) {
      unresolved = true;
      break;
    }
    std::this_thread::sleep_for(kRetryPause);
    result = PostOnce(sender, path, send.body);
  }
  if (!result) return WhyNotSent(sender, result.error(), unresolved);
  // 201: stored now; 200: these bytes were stored before. Both are the inbox's.
  if (result->status == 201 || result->status == 200) return "";
  std::string why = "the inbox answered " + std::to_string(result->status);
  const std::string quoted = Quoted(result->body);
  if (!quoted.empty()) why += ": " + quoted;
  return why;
}

void SendAll(Sender* sender) {
  std::unique_lock lock(sender->mutex);
  for (;;) {
    sender->changed.wait(lock, [sender] { return sender->next < sender->sends.size(); });
    Send& send = sender->sends[sender->next++];
    if (send.done) continue;  // nothing to send: it could not be read
    // The body and the name stay as they are while it is sent.
    lock.unlock();
    std::string why = Post(*sender, send);
    lock.lock();
    send.sent = why.empty();
    send.why = std::move(why);
    send.done = true;
    --sender->unfinished;
    sender->changed.notify_all();
  }
}

std::string FolderPath(int folder) {
  char link[40], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return ".";
  return std::string(path, static_cast<size_t>(n));
}

// The saved bytes, read from the saved file itself: a save that replaced the
// name meanwhile (another caller on the node) cannot slip in.
bool ReadSaved(int file, int folder, const char* name, std::string& bytes) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
  int fd = ::open(link, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[4096];
  ssize_t n = 0;
  // A file over the bound is read no further: its size is what is reported.
  while (bytes.size() <= kMaxAnswerBytes) {
    n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return n >= 0;
}

void OnSave(int folder, const char* name, int file) {
  if (!IsAnswerFile(name)) return;
  Sender& sender = *Active;
  const std::lock_guard lock(sender.mutex);
  sender.adding = true;
  Send& send = sender.sends.emplace_back();
  sender.adding = false;
  send.name = name;
  send.path = FolderPath(folder) + "/" + name;
  if (!ReadSaved(file, folder, name, send.body)) {
    send.why = std::string("it could not be read back: ") + std::strerror(errno);
    send.done = true;
    return;
  }
  ++sender.unfinished;
  if (!sender.thread_started) {
    sender.thread_started = true;
    // The thread takes no signal: a handler that waits for the sends runs on
    // the program's thread, never on the one it waits for.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread(SendAll, &sender).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  sender.changed.notify_all();
}

// Async-signal-safe output.
void Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A line for each answer that did not reach the inbox. Once; only reads, and
// the texts of unfinished sends are not touched: async-signal-safe.
void Report(const Sender& sender) {
  for (size_t i = 0; i < sender.sends.size(); ++i) {
    const Send& send = sender.sends[i];
    const bool done = send.done;
    if (done && send.sent) continue;
    // A later save of the same file has taken its place on the disk.
    bool replaced = false;
    for (size_t later = i + 1; later < sender.sends.size(); ++later)
      replaced = replaced || sender.sends[later].path == send.path;
    for (std::string_view piece :
         {std::string_view(sender.program), std::string_view(": "), std::string_view(send.name),
          std::string_view(" was not sent to the inbox "), std::string_view(sender.inbox),
          std::string_view(": "),
          done ? std::string_view(send.why) : std::string_view(kNotAnswered),
          std::string_view(replaced ? "; a later save of it replaced it in "
                                    : "; the answer is kept in "),
          std::string_view(send.path), std::string_view("\n")})
      Write(piece);
  }
}

// At exit, after the front end's clean-up: the sends under way get their
// time, then what did not reach the inbox is said.
void Finish() {
  Sender& sender = *Active;
  std::unique_lock lock(sender.mutex);
  if (sender.reported.exchange(true)) return;
  sender.changed.wait_for(lock, std::chrono::milliseconds(kInboxExitWaitMs),
                          [&sender] { return sender.unfinished == 0; });
  Report(sender);
}

// The process's last exit handler but the libraries' clean-ups. A send
// still under way may be inside OpenSSL, whose clean-up (a destructor of
// libcrypto, run next) frees the locks it is using: the program's end would
// crash. With one under way, the process ends here, the exit status kept.
void EndBeforeTheLibraries(int status, void*) {
  if (Active->unfinished == 0) return;
  std::fflush(nullptr);
  _exit(status);
}

void Settle() {
  Sender* sender = Active;
  if (sender == nullptr || sender->reported.exchange(true)) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = now.tv_sec * 1000 + now.tv_nsec / 1'000'000 + kInboxExitWaitMs;
  for (;;) {
    if (sender->unfinished == 0) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000 + now.tv_nsec / 1'000'000 >= deadline) break;
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  if (!sender->adding) Report(*sender);
}

void Start(const ProgramInfo& program) {
  const char* inbox = SettingText(Setting::kInbox);
  HttpUrl url;
  if (program.answer_files == nullptr || inbox == nullptr || !ParseHttpUrl(inbox, url)) return;
  Active = new Sender;
  Active->program = program.name;
  Active->answer_files = program.answer_files;
  Active->host = url.host;
  Active->inbox = inbox;
  Active->origin = (url.https ? "https://" : "http://") + url.host + ":" + std::to_string(url.port);
  Active->path = url.path;
  DosSetSaveWatch(OnSave);
  // Not atexit: by then the statics made after it (in the libraries the
  // sending thread is using) would be gone.
  AfterMachineShutdown(Finish);
  // Before the front end's and the program's own: it runs after them.
  on_exit(EndBeforeTheLibraries, nullptr);
}

[[maybe_unused]] const bool Registered = RegisterMachineHook({"inbox sender", 0, Start, Settle});

}  // namespace
