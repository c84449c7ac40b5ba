#pragma once
// The group's inbox for the tests: the real vexa-inbox from dist/ serving on
// a free loopback port with a database of its own, and stand-ins for an inbox
// that fails (a closed port, one that never answers, one that refuses).
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// A loopback port that nothing listened on a moment ago.
int FreePort();

class InboxServer {
 public:
  // `vexa-inbox serve` with its database in `dir` and `options` besides (such
  // as --site DIR, --max-size BYTES). Up() says whether it answers.
  explicit InboxServer(const std::string& dir, const std::vector<std::string>& options = {});
  ~InboxServer();
  InboxServer(const InboxServer&) = delete;
  InboxServer& operator=(const InboxServer&) = delete;

  bool Up() const { return up_; }
  // http://127.0.0.1:PORT
  std::string Url() const;
  // What the server said on its standard error and output.
  std::string Log() const;
  // Ends the server (SIGTERM, then SIGKILL after 5 s).
  void Stop();
  // The answers as `vexa-inbox export` writes them, each file's bytes, in
  // the order of the exported files' names; `why` says what failed.
  std::vector<std::string> Exported(std::string& why) const;

 private:
  std::string dir_, database_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

// Takes connections into its backlog and never reads or answers them.
class SilentInbox {
 public:
  SilentInbox();
  ~SilentInbox();
  std::string Url() const;

 private:
  int fd_ = -1, port_ = 0;
};

// Answers every request with one status and JSON body, as a failing inbox
// would (503 while it starts, 507 when full), after `delay_ms`.
class RefusingInbox {
 public:
  RefusingInbox(int status, const std::string& body, int delay_ms = 0);
  ~RefusingInbox();
  std::string Url() const;
  int Requests() const;
  // The last request's body.
  std::string LastBody() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET <url>/api/inbox: whether an inbox answers there.
bool InboxAnswers(const std::string& url);
