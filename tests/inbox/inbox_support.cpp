/*
 * Builds answer files and drives vexa-inbox from outside, as a running server or as a single
 * command, for the inbox tests. Requests go out through a fresh HTTP client bound to the caller's
 * chosen loopback address, and their results are copied into a plain Reply. A server is forked
 * with its standard error in a log file, and that log is the channel through which the constructor
 * learns the port. A single command is run over three pipes and collected to its end.
 */
#include "tests/inbox/inbox_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/appform/reports.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"

std::string Report(const std::vector<std::string>& layout,
                   const std::map<int, std::string>& answers) {
  std::vector<std::string> lines = layout;
  for (const auto& [line, answer] : answers) lines.at(static_cast<size_t>(line - 1)) += answer;
  return Lines(lines);
}

// Different handles give different bodies, because the name and data lines are the same in every
// report. The layout must hold at least six lines, as the indexing is unchecked.
std::string CoderReport(const std::string& handle) {
  std::vector<std::string> lines = kEmptyCoder;
  lines[1] += handle;
  lines[2] += "Real Name";
  lines[5] = "Data      555-123-4567";
  return Lines(lines);
}

// Ten bytes in pieces of 4 give chunks headed 4, 4 and 2, then the "0" line; sizes are in hex, so
// 16 bytes are headed "10". The piece must be above zero for the loop to advance.
std::string ChunkedBody(const std::string& body, size_t piece) {
  std::string out;
  char size[16];
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n";
}

namespace {

httplib::Client Client(int port, const std::string& from) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(20);
  client.set_write_timeout(20);
  // The callback runs when the client connects, after this function has returned, so it holds its
  // own copy of the address. The port stays 0, which lets the system pick a free one.
  client.set_socket_options([from](int sock) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &address.sin_addr);
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  });
  return client;
}

Reply From(const httplib::Result& result) {
  Reply reply;
  if (!result) {
    reply.error = httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  reply.body = result->body;
  for (const auto& [key, value] : result->headers) reply.headers.emplace(key, value);
  return reply;
}

}  // namespace

Reply Post(int port, const std::string& path, const std::string& body, const std::string& from,
           const std::multimap<std::string, std::string>& headers) {
  httplib::Client client = Client(port, from);
  httplib::Headers sent;
  for (const auto& [key, value] : headers) sent.emplace(key, value);
  return From(client.Post(path.c_str(), sent, body, "application/octet-stream"));
}

Reply Get(int port, const std::string& path, const std::string& from) {
  httplib::Client client = Client(port, from);
  return From(client.Get(path.c_str()));
}

long long IdOf(const Reply& reply) {
  std::smatch match;
  if (!std::regex_search(reply.body, match, std::regex("^\\{\"id\":([0-9]+)[,}]"))) return -1;
  return std::stoll(match[1]);
}

InboxServer::InboxServer(const std::string& dir, const std::vector<std::string>& options)
    : database_("sqlite:" + dir + "/inbox.db"), log_(dir + "/serve.log") {
  std::vector<std::string> args = {DistDir() + "/vexa-inbox", "serve", "--listen", "127.0.0.1:0"};
  bool database_given = false;
  // Options are scanned for a database so that database() names the one really served; the default
  // is added only when none is given.
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != "--database") continue;
    database_given = true;
    database_ = options[i + 1];
  }
  if (!database_given) args.insert(args.end(), {"--database", database_});
  args.insert(args.end(), options.begin(), options.end());
  // A log left by an earlier server in the folder must not be taken for this one's.
  std::filesystem::remove(log_);
  // Prepared before the fork, which leaves the child only descriptors to set up before it calls
  // Exec.
  const PreparedExec serve({args});
  pid_ = fork();
  if (pid_ == 0) {
    const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 2);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    serve.Exec();
  }
  // Up once it names its port; gone if it ended instead.
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::smatch match;
    const std::string log = Log();
    if (std::regex_search(log, match, listening)) {
      port_ = std::stoi(match[1]);
      return;
    }
    int status = 0;
    // WNOHANG keeps this a poll: it returns 0 while the server still runs, and its pid once it has
    // ended.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("vexa-inbox serve ended at start: " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("vexa-inbox serve did not start: " + Log());
}

InboxServer::~InboxServer() {
  if (pid_ > 0) Stop(SIGKILL);
}

int InboxServer::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Forgetting the pid makes a second Stop return -1 and the destructor do nothing, so a reused
  // pid is never signalled. A server ended by SIGKILL (9) gives 137.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string InboxServer::Log() const {
  return FileExists(log_) ? ReadFile(log_) : std::string();
}

CliRun Cli(const std::vector<std::string>& args, const std::string& input, const std::string& dir) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> words = {DistDir() + "/vexa-inbox"};
  words.insert(words.end(), args.begin(), args.end());
  const PreparedExec cli({words});
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep in[1]: holding the write end of its own input, it would never see
    // that input end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    cli.Exec();
  }
  // With the parent's copies of the write ends closed, the reads below end once the child's side
  // closes.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small: it fits the pipe, so writing it first cannot block.
  [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
  close(in[1]);
  CliRun run;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(n));
    close(fd);
  };
  // Both outputs are drained at once; read in turn, a child blocked on a full error pipe would
  // never finish its standard output. The join comes before run.err is used.
  std::thread errors([&] { drain(err[0], run.err); });
  drain(out[0], run.out);
  errors.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
