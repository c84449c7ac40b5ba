// docs/INBOX.md as a sysop follows it: its marked blocks ("```sh try-..." and
// "```nginx file=...") run as written on a fresh folder holding only
// dist/vexa-inbox, against real SQLite, a private PostgreSQL and a real nginx.
// Two things differ from a sysop's machine, and only those: 127.0.0.1:8080
// becomes a free port (other tests run at the same time), and "sudo -u
// postgres" reaches the private cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inbox/password.h"
#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/failing_inbox.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "a sysop's long password";

struct Block {
  std::string info, text;
};

// The fenced blocks of a Markdown file, by their info strings.
std::vector<Block> FencedBlocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<Block> blocks;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) blocks.push_back({line.substr(3), ""});
      inside = !inside;
    } else if (inside) {
      blocks.back().text += line + "\n";
    }
  }
  return blocks;
}

const std::vector<Block>& Doc() {
  static const std::vector<Block> blocks = FencedBlocks(VEXA_SOURCE_DIR "/docs/INBOX.md");
  return blocks;
}

// The block marked `tag` (the info string's second word).
std::string Marked(const std::string& tag) {
  for (const Block& block : Doc()) {
    std::istringstream words(block.info);
    std::string language, mark;
    words >> language >> mark;
    if (mark == tag) return block.text;
  }
  ADD_FAILURE() << "INBOX.md has no block marked " << tag;
  return "";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct ShellRun {
  int code = -1;
  std::string out, err;
};

// `script` by sh -e in `dir`, `input` on its standard input.
ShellRun Shell(const std::string& dir, const std::string& script, const std::string& input = "") {
  WriteFile(dir + "/.block.sh", script);
  WriteFile(dir + "/.block.in", input);
  const std::string line =
      "cd '" + dir + "' && sh -e .block.sh <.block.in >.block.out 2>.block.err";
  const int status = std::system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir + "/.block.out"),
          ReadFile(dir + "/.block.err")};
}

// A command of the doc left running (serve, nginx) in `dir`.
class Background {
 public:
  Background(const std::string& dir, const std::string& command) {
    WriteFile(dir + "/.background.sh", "exec " + command);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl("/bin/sh", "sh", ".background.sh", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool Running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits 20 s at most for `ready`.
template <typename Ready>
bool WaitUntil(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A folder as a fresh checkout's after ./setup run, as far as the inbox goes.
std::string FreshTree(const std::string& name) {
  const std::string tree = MakeTempDir(name);
  fs::create_directories(tree + "/dist");
  fs::copy_file(DistDir() + "/vexa-inbox", tree + "/dist/vexa-inbox");
  WriteFile(tree + "/ART.VXA", CoderReport("Doc Reader"));
  return tree;
}

TEST(InboxDoc, QuotesThePackagesProxyExamplesVerbatim) {
  int quoted = 0;
  for (const Block& block : Doc()) {
    const size_t file = block.info.find(" file=");
    if (file == std::string::npos) continue;
    const std::string path = block.info.substr(file + 6);
    EXPECT_EQ(block.text, ReadFile(VEXA_SOURCE_DIR "/" + path)) << path;
    ++quoted;
  }
  EXPECT_EQ(quoted, 2);
}

// nginx from the doc in front of `inbox_port`, on `tls_port` (not 443) with
// a certificate of our own; `host_header` in place of the doc's, to see what
// the doc's choice is worth. The nginx command, to run in `dir`.
std::string NginxFromTheDoc(const std::string& dir, int inbox_port, int tls_port, int plain_port) {
  std::string site;
  for (const Block& block : Doc())
    if (block.info == "nginx file=packaging/nginx-vexa-inbox.conf") site = block.text;
  site = Replaced(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(inbox_port));
  site = Replaced(site, "listen 443 ssl", "listen 127.0.0.1:" + std::to_string(tls_port) + " ssl");
  site = Replaced(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(plain_port) + ";");
  site = Replaced(site, "/etc/letsencrypt/live/inbox.example.org/fullchain.pem", dir + "/cert.pem");
  site = Replaced(site, "/etc/letsencrypt/live/inbox.example.org/privkey.pem", dir + "/key.pem");
  WriteFile(dir + "/site.conf", site);
  fs::create_directories(dir + "/temp");
  WriteFile(dir + "/nginx.conf", "pid " + dir + "/nginx.pid;\nerror_log " + dir +
                                     "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
                                     "  client_body_temp_path " +
                                     dir + "/temp;\n  proxy_temp_path " + dir +
                                     "/temp;\n  include " + dir + "/site.conf;\n}\n");
  return "nginx -p " + dir + " -c " + dir + "/nginx.conf -g 'daemon off;'";
}

TEST(InboxDoc, FromAFreshCheckoutWithSqliteAndNginxOnAPortOtherThan443) {
  const std::string tree = FreshTree("doc-checkout");
  const int port = FreePort();
  auto here = [&](const std::string& block) {
    return Replaced(block, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(port));
  };
  ShellRun run = Shell(tree, here(Marked("try-setup")), std::string(kPassword) + "\n");
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "The sysop's password is set.\n");
  ASSERT_TRUE(FileExists(tree + "/inbox-state/inbox.db"));

  {
    Background serve(tree, here(Marked("try-serve")));
    ASSERT_TRUE(WaitUntil([&] { return Get(port, "/api/inbox").status == 200; }))
        << "serve as the doc starts it never answered";

    run = Shell(tree, here(Marked("try-use")));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("{\"id\":1}"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    ID  RECEIVED (UTC)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  coder         ART.VXA"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Handle    Doc Reader"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 answers written to inbox-backup"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(tree + "/inbox-backup/1-ART.VXA"), CoderReport("Doc Reader"));
    EXPECT_TRUE(FileExists(tree + "/inbox-backup/manifest.tsv"));
  }

  if (std::system("command -v nginx >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no nginx installed (tools/packages/tests.txt names it)";
  // Behind the proxy, as the doc starts it there.
  Background serve(tree, here(Marked("try-serve-proxy")));
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/api/inbox").status == 200; }))
      << "serve --behind-proxy as the doc starts it never answered";
  const std::string proxy = tree + "/nginx";
  fs::create_directories(proxy);
  ASSERT_TRUE(MakeCertificate(proxy));
  const int tls_port = FreePort(), plain_port = FreePort();
  const std::string origin = "https://inbox.example.org:" + std::to_string(tls_port);
  // The sysop's browser: the login form posted from the login page.
  WriteFile(proxy + "/password", kPassword);
  auto login = [&] {
    return Shell(proxy, "curl -sk --resolve inbox.example.org:" + std::to_string(tls_port) +
                            ":127.0.0.1 -o /dev/null -D - -H 'Origin: " + origin +
                            "' --data-urlencode password@password " + origin + "/inbox/login");
  };
  {
    Background nginx(proxy, NginxFromTheDoc(proxy, port, tls_port, plain_port));
    ASSERT_TRUE(WaitUntil([&] { return !login().out.empty() || !nginx.Running(); }));
    ASSERT_TRUE(nginx.Running()) << ReadFile(proxy + "/error.log");
    run = login();
    EXPECT_NE(run.out.find("HTTP/2 303"), std::string::npos) << run.out << run.err;
    const std::regex cookie("set-cookie: ([^=]+=[0-9a-f]+);[^\\r]*Secure");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, cookie)) << run.out;
    // The session works through the proxy: the list shows the answer.
    const ShellRun page =
        Shell(proxy, "curl -sk --resolve inbox.example.org:" + std::to_string(tls_port) +
                         ":127.0.0.1 -H 'Cookie: " + match[1].str() + "' " + origin + "/inbox");
    EXPECT_NE(page.out.find("Doc Reader"), std::string::npos) << page.out;
  }
  // What the doc's $http_host is for: with nginx's $host the port is lost
  // and the login is refused as coming from another site.
  WriteFile(proxy + "/site.conf",
            Replaced(ReadFile(proxy + "/site.conf"), "Host $http_host", "Host $host"));
  Background nginx(proxy, "nginx -p " + proxy + " -c " + proxy + "/nginx.conf -g 'daemon off;'");
  ASSERT_TRUE(WaitUntil([&] { return !login().out.empty() || !nginx.Running(); }));
  EXPECT_NE(login().out.find("HTTP/2 403"), std::string::npos);
}

TEST(InboxDoc, TheCaddyExampleIsACaddyfile) {
  if (std::system("command -v caddy >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no caddy installed (tools/packages/tests.txt names it)";
  const std::string dir = MakeTempDir("doc-caddy");
  ShellRun run = Shell(
      dir, "caddy adapt --adapter caddyfile --config " VEXA_SOURCE_DIR "/packaging/Caddyfile");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("\"upstreams\":[{\"dial\":\"127.0.0.1:8080\"}]"), std::string::npos)
      << run.out;
}

TEST(InboxDoc, PostgresqlsRoleAndDatabaseAsTheDocMakesThem) {
  PostgresCluster& cluster = SharedCluster();
  const std::string tree = FreshTree("doc-postgres");
  // "sudo -u postgres" is the cluster's superuser, over its own socket.
  const std::string url = cluster.Url("x");
  const std::string host = url.substr(url.find("host=") + 5, url.find('&') - url.find("host=") - 5);
  fs::create_directories(tree + "/bin");
  WriteFile(
      tree + "/bin/sudo",
      "#!/bin/sh\n[ \"$1\" = -u ] || exit 2\nuser=$2\nshift 2\n"
      "if [ \"$(id -u)\" = 0 ]; then exec env PGUSER=\"$user\" runuser -u \"$user\" -- \"$@\"; fi\n"
      "exec env PGUSER=\"$user\" \"$@\"\n");
  fs::permissions(tree + "/bin/sudo", fs::perms::owner_all);
  std::string user = std::getenv("USER") ? std::getenv("USER") : "";
  if (user.empty()) user = geteuid() == 0 ? "root" : "postgres";
  const std::string env = "export PATH='" + tree + "/bin':\"$PATH\" PGHOST='" + host +
                          "' PGPORT=5432 USER='" + user + "'\n";
  ShellRun run = Shell(tree, env + Marked("try-postgres"), std::string(kPassword) + "\n");
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "The sysop's password is set.\n"
            "    ID  RECEIVED (UTC)       FORM          FILE        BYTES  READ  NOTICE         "
            "HANDLE\n");
  EXPECT_EQ(cluster.Query("vexa",
                          "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = "
                          "'vexa'"),
            user);
  const std::string hash = cluster.Query("vexa", "SELECT password_hash FROM inbox_state");
  EXPECT_TRUE(inbox::VerifyPassword(hash, kPassword));
}

}  // namespace
