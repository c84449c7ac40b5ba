#pragma once
// The inbox as its users meet it: vexa-inbox from dist/ in a process of its
// own, HTTP through cpp-httplib's client from a chosen loopback address, and
// answer files built on the report layouts appform's own tests hold.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Answers added to a report layout (tests/appform/reports.h): line number
// (1-based) to the text after its label.
std::string Report(const std::vector<std::string>& layout,
                   const std::map<int, std::string>& answers);
// A coder's report with this handle: many distinct good answers.
std::string CoderReport(const std::string& handle);
// `body` as chunks of `piece` bytes, up to the last chunk's line "0\r\n":
// trailers, if any, and the blank line that ends them are the caller's.
std::string ChunkedBody(const std::string& body, size_t piece);

struct Reply {
  int status = 0;  // 0: no reply (the error says why)
  std::string body, error;
  std::multimap<std::string, std::string> headers;
};
// From `from`, one of the loopback addresses (127.0.0.1 to 127.255.255.254).
Reply Post(int port, const std::string& path, const std::string& body,
           const std::string& from = "127.0.0.1",
           const std::multimap<std::string, std::string>& headers = {});
Reply Get(int port, const std::string& path, const std::string& from = "127.0.0.1");
// The id in a reply's {"id":N...}; -1 when there is none.
long long IdOf(const Reply& reply);

// `vexa-inbox serve` on a port of its own, its database in `dir`.
class InboxServer {
 public:
  explicit InboxServer(const std::string& dir, const std::vector<std::string>& options = {});
  ~InboxServer();
  InboxServer(const InboxServer&) = delete;
  InboxServer& operator=(const InboxServer&) = delete;

  // Sends `signal` and waits: the exit status, or 128 + the signal that ended it.
  int Stop(int signal);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& database() const { return database_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string database_, log_;
};

struct CliRun {
  int code = -1;
  std::string out, err;
};
// dist/vexa-inbox with `args`, `input` on its standard input, in folder `dir`
// (the test's own when empty).
CliRun Cli(const std::vector<std::string>& args, const std::string& input = "",
           const std::string& dir = "");
