#pragma once
// Inboxes that fail, for the senders' tests (a closed port, one that never
// answers, one that refuses after a while), and what the real inbox
// (tests/inbox/inbox_support.h) holds, as `vexa-inbox export` writes it.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// A loopback port that nothing listened on a moment ago, for a server to
// take; another process may take it first.
int FreePort();

// A loopback port held bound and never listened on, while it lives: a
// connection to it is refused, and no other process can take the port
// meanwhile (as one could FreePort's, and answer in its place).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::string Url() const;

 private:
  int fd_ = -1, port_ = 0;
};

// The answers `vexa-inbox export` writes from `database` into a new folder
// under `dir`, each file's bytes, in the order of their names; `why` says
// what failed.
std::vector<std::string> ExportedAnswers(const std::string& database, const std::string& dir,
                                         std::string& why);

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem),
// made with openssl(1); false when it could not be made.
bool MakeCertificate(const std::string& dir);

// Takes connections into its backlog and never reads or answers them.
class SilentInbox {
 public:
  SilentInbox();
  ~SilentInbox();
  std::string Url() const;

 private:
  int fd_ = -1, port_ = 0;
};

// Answers every request with one status and JSON body after `delay_ms`: an
// inbox that refuses (503 while it starts), or one slow to take an answer.
// With `tls_dir` (see MakeCertificate) it speaks https with that certificate.
class OneAnswerInbox {
 public:
  OneAnswerInbox(int status, const std::string& body, int delay_ms = 0,
                 const std::string& tls_dir = "");
  ~OneAnswerInbox();
  std::string Url() const;
  int Requests() const;
  // The last request's body.
  std::string LastBody() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
