// The sysop's pages of the real vexa-inbox, over HTTP, on a real database:
// nothing without the password, answers shown as text, deletes only from the
// inbox's own pages, limited logins, sessions that end.
#include "inbox/sysop_pages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inbox/digest.h"
#include "inbox/store.h"
#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::string_literals;

const std::string kPassword = "hunter2 \xC3\xA9t\xC3\xA9";

std::string HeaderOf(const Reply& reply, const std::string& name) {
  auto found = reply.headers.find(name);
  return found == reply.headers.end() ? "" : found->second;
}
bool HasHeader(const Reply& reply, const std::string& name) {
  return reply.headers.count(name) > 0;
}

// A request to the server on `port` as a browser makes it, from `source` (a
// loopback address); a POST's body is a form.
Reply SendTo(int port, const std::string& method, const std::string& path,
             const httplib::Headers& headers, const std::string& body, const std::string& source) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20);
  client.set_socket_options([source](int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  });
  httplib::Result result =
      method == "GET" ? client.Get(path, headers)
                      : client.Post(path, headers, body, "application/x-www-form-urlencoded");
  Reply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  reply.headers.insert(result->headers.begin(), result->headers.end());
  return reply;
}

// A serve process, and requests to it as a browser makes them.
class Server {
 public:
  Server(const std::string& dir, const std::vector<std::string>& options) : inbox_(dir, options) {}

  int port() const { return inbox_.port(); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string Log() const { return inbox_.Log(); }

  // From `source`, a loopback address; a POST's body is a form.
  Reply Send(const std::string& method, const std::string& path, const httplib::Headers& headers,
             const std::string& body = "", const std::string& source = "127.0.0.1") const {
    return SendTo(port(), method, path, headers, body, source);
  }

  // Ends it as SIGTERM does: true when it ended well, with no report from
  // the sanitizers.
  bool Stop() {
    return inbox_.Stop(SIGTERM) == 0 && inbox_.Log().find("Sanitizer") == std::string::npos;
  }

 private:
  InboxServer inbox_;
};

// The sysop's pages in this process, on a database and options the test
// gives (its clock among them).
class PagesInProcess {
 public:
  PagesInProcess(const std::string& database, const inbox::SysopOptions& options)
      : store_(inbox::OpenStore(database, 1 << 20)) {
    inbox::AddSysopPages(http_, *store_, options);
    port_ = http_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    EXPECT_TRUE(WaitUntil([this] { return http_.is_running(); }, "the pages to listen"));
  }
  ~PagesInProcess() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  Reply Send(const std::string& method, const std::string& path, const httplib::Headers& headers,
             const std::string& body = "", const std::string& source = "127.0.0.1") const {
    return SendTo(port_, method, path, headers, body, source);
  }

 private:
  std::unique_ptr<inbox::Store> store_;
  httplib::Server http_;
  int port_ = -1;
  std::thread thread_;
};

std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : hex;
  }
  return out;
}

// The value after `key` up to the next `end` in `text`; empty when absent.
std::string Between(const std::string& text, const std::string& key, const std::string& end) {
  size_t start = text.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  return text.substr(start, text.find(end, start) - start);
}

// An artist's answer, its fields holding what a page must never take for
// markup: < > & " ', control codes the editor takes, and code page 437's
// upper half. Each field within its length.
const std::string kHandle = "<b id=x>";
std::string HostileArtistReport(const std::string& why = "<img src=x onerror=y>") {
  std::vector<std::string> lines = kEmptyArtist;
  lines[1] += kHandle;
  lines[2] += "&\"'<>\x01\x07\x7F";
  lines[3] += "\x82\xAD\xDB\x0C";
  lines[4] += "19";
  lines[26] += "</pre><script>x()</script>";
  lines[33] += why;
  return Lines(lines);
}

// The lines the answer's page must show for that report, as HTML text.
const std::vector<std::string> kHostileLinesShown = {
    " \xC2\xA1VeXA! Artist Application",
    "Handle    &lt;b id=x&gt;",
    "Real Name &amp;&quot;&#39;&lt;&gt;\xE2\x98\xBA\xE2\x80\xA2\xE2\x8C\x82",
    "State     \xC3\xA9\xC2\xA1\xE2\x96\x88\xE2\x99\x80",
    "Age       19",
    "&lt;/pre&gt;&lt;script&gt;x()&lt;/script&gt;",
    "&lt;img src=x onerror=y&gt;",
    " \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80",  // the separator's first three lines
};

// The only elements the pages are made of: anything else came from an answer.
const std::set<std::string> kOurElements = {
    "!DOCTYPE", "html",  "head", "meta", "title", "link", "body",  "header",
    "main",     "h1",    "h2",   "p",    "a",     "form", "input", "button",
    "label",    "dl",    "dt",   "dd",   "time",  "pre",  "table", "caption",
    "thead",    "tbody", "tr",   "th",   "td",    "em",   "kbd"};

// Every tag of a page is one of ours, and no control code is left in it.
void ExpectOnlyOurMarkup(const std::string& page) {
  for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    size_t name = at + 1 + (page[at + 1] == '/' ? 1 : 0);
    size_t end = page.find_first_of(" >", name);
    EXPECT_TRUE(kOurElements.contains(page.substr(name, end - name)))
        << "unknown element at " << at << ": " << page.substr(at, 40);
  }
  for (unsigned char c : page) EXPECT_TRUE(c >= 0x20 || c == '\n') << "control code " << int(c);
}

class SysopPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    database_ = "sqlite:" + dir_ + "/inbox.db";
  }

  // A server on this test's database, in a folder of its own; the password
  // set first unless told.
  Server& Start(const std::vector<std::string>& options = {}, bool set_password = true) {
    if (set_password && !password_set_) {
      EXPECT_EQ(Cli({"passwd", "--database", database_}, kPassword + "\n").code, 0);
      password_set_ = true;
    }
    const std::string dir = dir_ + "/serve" + std::to_string(servers_.size());
    std::filesystem::create_directories(dir);
    std::vector<std::string> words = {"--database", database_};
    words.insert(words.end(), options.begin(), options.end());
    servers_.push_back(std::make_unique<Server>(dir, words));
    return *servers_.back();
  }

  void TearDown() override {
    for (auto& server : servers_) EXPECT_TRUE(server->Stop()) << server->Log();
  }

  // Sends an answer file as the pages and the programs do; its id.
  static int64_t Submit(const Server& server, const std::string& name, const std::string& body) {
    Reply reply = Post(server.port(), "/api/answers/" + name, body);
    EXPECT_EQ(reply.status, 201) << reply.body << reply.error;
    return IdOf(reply);
  }

  // Logs in; the session cookie ("vexa_session=...") or empty.
  template <typename Pages>
  static std::string LogIn(const Pages& server, const std::string& password = kPassword,
                           const std::string& source = "127.0.0.1") {
    Reply reply =
        server.Send("POST", "/inbox/login", {}, "password=" + UrlEncoded(password), source);
    std::string cookie = HeaderOf(reply, "Set-Cookie");
    if (reply.status != 303) return "";
    return cookie.substr(0, cookie.find(';'));
  }

  static httplib::Headers With(const std::string& cookie) { return {{"Cookie", cookie}}; }

  // The form token a page gives a logged-in sysop.
  static std::string FormToken(const Server& server, const std::string& cookie) {
    return Between(server.Send("GET", "/inbox", With(cookie)).body, "name=\"form\" value=\"", "\"");
  }

  std::string dir_, database_;
  bool password_set_ = false;
  std::vector<std::unique_ptr<Server>> servers_;
};

// The same pages on each kind of database: what the pages keep there (read
// marks, deletes, sessions) must hold on both.
class SysopStoreTest : public SysopPagesTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    SysopPagesTest::SetUp();
    static int databases = 0;
    if (GetParam() == "postgresql")
      database_ = SharedCluster().NewDatabase("sysop" + std::to_string(++databases));
  }
};
INSTANTIATE_TEST_SUITE_P(Databases, SysopStoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_F(SysopPagesTest, NothingOfAnAnswerWithoutAValidSession) {
  Server& server = Start();
  const std::string report = HostileArtistReport("secret reason");
  const int64_t id = Submit(server, "ART.VXA", report);
  const std::string answer = "/inbox/answers/" + std::to_string(id);

  // A session that was valid and ended, and a digest of a valid one: neither
  // is a key.
  const std::string ended = LogIn(server);
  ASSERT_FALSE(ended.empty());
  ASSERT_EQ(
      server.Send("POST", "/inbox/logout", With(ended), "form=" + FormToken(server, ended)).status,
      303);
  const std::string valid = LogIn(server);
  const std::string digest = "vexa_session=" + inbox::Sha256Hex(valid.substr(valid.find('=') + 1));

  const struct {
    const char* what;
    httplib::Headers headers;
  } credentials[] = {
      {"no cookie", {}},
      {"an empty session", With("vexa_session=")},
      {"a made-up session", With("vexa_session=" + std::string(64, 'a'))},
      {"a session of the wrong length", With(valid + "00")},
      {"an ended session", With(ended)},
      {"a digest of a valid session", With(digest)},
      {"the session under another name", With("other" + valid)},
      {"basic authentication", {{"Authorization", "Basic c3lzb3A6aHVudGVyMg=="}}},
  };
  const struct {
    const char* method;
    std::string path;
    int status;
    const char* location;
  } routes[] = {
      {"GET", "/inbox", 303, "/inbox/login"},
      {"GET", answer, 303, "/inbox/login"},
      {"GET", "/inbox/answers/999999", 303, "/inbox/login"},
      {"GET", answer + "/raw", 403, ""},
      {"POST", answer + "/delete", 403, ""},
      {"POST", "/inbox/logout", 403, ""},
  };
  for (const auto& credential : credentials) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(credential.what) + ": " + route.method + " " + route.path);
      Reply reply = server.Send(route.method, route.path, credential.headers, "form=x");
      EXPECT_EQ(reply.status, route.status);
      EXPECT_EQ(HeaderOf(reply, "Location"), route.location);
      for (const char* secret : {"id=x", "secret reason", "Real Name", "ART.VXA"})
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
    }
  }
  // The valid session sees it still there, still unread.
  Reply list = server.Send("GET", "/inbox", With(valid));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<td>new</td>"), std::string::npos) << list.body;
  EXPECT_EQ(server.Send("GET", answer + "/raw", With(valid)).body, report);
}

TEST_F(SysopPagesTest, AWrongPasswordGivesNoSession) {
  Server& server = Start();
  const std::string wrong[] = {"",
                               "hunter2",
                               kPassword + " ",
                               " " + kPassword,
                               kPassword.substr(0, kPassword.size() - 1),
                               std::string(5000, 'x')};
  // Each from an address of its own, clear of the login limit.
  int source = 10;
  for (const std::string& password : wrong) {
    SCOPED_TRACE(password.substr(0, 40));
    Reply reply = server.Send("POST", "/inbox/login", {}, "password=" + UrlEncoded(password),
                              "127.0.0." + std::to_string(source++));
    EXPECT_EQ(reply.status, 403);
    EXPECT_FALSE(HasHeader(reply, "Set-Cookie"));
    EXPECT_NE(reply.body.find("Wrong password."), std::string::npos);
  }
  // A form without the field at all, and one of another kind.
  EXPECT_EQ(server.Send("POST", "/inbox/login", {}, "pass=" + kPassword, "127.0.0.3").status, 403);
  EXPECT_FALSE(LogIn(server, kPassword, "127.0.0.4").empty());
}

TEST_F(SysopPagesTest, WithoutAPasswordSetNoOneLogsIn) {
  Server& server = Start({}, false);
  Submit(server, "ART.VXA", HostileArtistReport());
  Reply page = server.Send("GET", "/inbox/login", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("vexa-inbox passwd"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("type=\"password\""), std::string::npos);
  for (const std::string& password : {""s, kPassword, "x"s}) {
    Reply reply = server.Send("POST", "/inbox/login", {}, "password=" + UrlEncoded(password));
    EXPECT_EQ(reply.status, 403);
    EXPECT_FALSE(HasHeader(reply, "Set-Cookie"));
  }
  EXPECT_EQ(server.Send("GET", "/inbox", {}).status, 303);
}

TEST_P(SysopStoreTest, AnswersShowAsTextNeverAsMarkup) {
  Server& server = Start();
  const std::string report = HostileArtistReport();
  const int64_t id = Submit(server, "ART.VXA", report);
  const std::string cookie = LogIn(server);
  ASSERT_FALSE(cookie.empty());

  Reply list = server.Send("GET", "/inbox", With(cookie));
  ASSERT_EQ(list.status, 200);
  ExpectOnlyOurMarkup(list.body);
  const std::string row = Between(list.body, "<tr class=\"new\">", "</tr>");
  EXPECT_NE(row.find("<td>artist</td>"), std::string::npos) << row;
  EXPECT_NE(row.find(">&lt;b id=x&gt;</a>"), std::string::npos) << row;
  EXPECT_NE(row.find(">" + std::to_string(report.size()) + " bytes<"), std::string::npos) << row;
  EXPECT_NE(row.find("<td>new</td>"), std::string::npos) << row;
  const int64_t received = [&] {
    std::tm tm{};
    strptime(Between(row, "datetime=\"", "\"").c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return static_cast<int64_t>(timegm(&tm));
  }();
  EXPECT_NEAR(received, std::time(nullptr), 60);

  Reply page = server.Send("GET", "/inbox/answers/" + std::to_string(id), With(cookie));
  ASSERT_EQ(page.status, 200);
  ExpectOnlyOurMarkup(page.body);
  EXPECT_EQ(HeaderOf(page, "Content-Type"), "text/html; charset=utf-8");
  const std::string shown = "\n" + Between(page.body, "<pre>", "</pre>");
  for (const std::string& line : kHostileLinesShown)
    EXPECT_NE(shown.find("\n" + line), std::string::npos) << line << "\nin:" << shown;
  EXPECT_NE(page.body.find("<dd>&lt;b id=x&gt;</dd>"), std::string::npos);

  // Seen once, it is read.
  list = server.Send("GET", "/inbox", With(cookie));
  EXPECT_EQ(list.body.find("<tr class=\"new\">"), std::string::npos);
  EXPECT_NE(list.body.find("<td>read</td>"), std::string::npos);
}

TEST_F(SysopPagesTest, EveryPageCarriesTheProtectiveHeaders) {
  Server& server = Start();
  const int64_t id = Submit(server, "ART.VXA", HostileArtistReport());
  const std::string cookie = LogIn(server);
  const std::string answer = "/inbox/answers/" + std::to_string(id);
  const struct {
    std::string path;
    httplib::Headers headers;
    int status;
  } pages[] = {
      {"/inbox/login", {}, 200},
      {"/inbox", {}, 303},
      {"/inbox", With(cookie), 200},
      {answer, With(cookie), 200},
      {answer + "/raw", With(cookie), 200},
      {answer + "/raw", {}, 403},
      {"/inbox/style.css", {}, 200},
      {"/inbox/answers/424242", With(cookie), 404},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    Reply reply = server.Send("GET", page.path, page.headers);
    EXPECT_EQ(reply.status, page.status);
    const std::string policy = HeaderOf(reply, "Content-Security-Policy");
    EXPECT_TRUE(policy.starts_with("default-src 'none'; style-src 'self';")) << policy;
    EXPECT_EQ(policy.find("script"), std::string::npos) << policy;
    EXPECT_EQ(HeaderOf(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(reply, "X-Frame-Options"), "DENY");
    EXPECT_EQ(HeaderOf(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderOf(reply, "Referrer-Policy"), "same-origin");
  }
  // The style sheet is what the policy lets the pages use.
  EXPECT_TRUE(
      HeaderOf(server.Send("GET", "/inbox/style.css", {}), "Content-Type").starts_with("text/css"));
}

TEST_F(SysopPagesTest, RawDownloadIsTheOriginalBytes) {
  Server& server = Start();
  std::vector<std::string> distribution = kEmptyDistribution;
  distribution[1] += "\xB0\xB1\xB2\xDB\xFE\x01\x1F";
  distribution[8] += "The \"Board\" & <Co>";
  const struct {
    std::string name, body;
  } answers[] = {{"ART.VXA", HostileArtistReport()}, {"DISTRO.VXA", Lines(distribution)}};
  const std::string cookie = LogIn(server);
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.name);
    const int64_t id = Submit(server, answer.name, answer.body);
    Reply raw = server.Send("GET", "/inbox/answers/" + std::to_string(id) + "/raw", With(cookie));
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, answer.body);
    EXPECT_EQ(HeaderOf(raw, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderOf(raw, "Content-Disposition"), "attachment; filename=\"" + answer.name + "\"");
  }
}

TEST_P(SysopStoreTest, CrossSiteDeletesAreRefusedAndTheAnswerStays) {
  Server& server = Start();
  const int64_t id = Submit(server, "ART.VXA", HostileArtistReport());
  const std::string path = "/inbox/answers/" + std::to_string(id);
  const std::string cookie = LogIn(server);
  const std::string token = FormToken(server, cookie);
  const std::string other_token = FormToken(server, LogIn(server));
  ASSERT_EQ(token.size(), 64u);
  ASSERT_NE(token, other_token);
  const std::string own = server.Origin();

  const struct {
    const char* what;
    std::string body;
    httplib::Headers headers;
  } refused[] = {
      {"no form token", "", {{"Origin", own}}},
      {"an empty form token", "form=", {{"Origin", own}}},
      {"a wrong form token", "form=" + std::string(64, '0'), {{"Origin", own}}},
      {"another session's form token", "form=" + other_token, {{"Origin", own}}},
      {"the session token as form token", "form=" + cookie.substr(13), {{"Origin", own}}},
      {"another site's origin", "form=" + token, {{"Origin", "http://evil.example"}}},
      {"an origin on another port", "form=" + token, {{"Origin", "http://127.0.0.1:1"}}},
      {"a sandboxed page's origin", "form=" + token, {{"Origin", "null"}}},
      {"another site's referrer", "form=" + token, {{"Referer", "http://evil.example/x"}}},
      {"a referrer naming us only in its path",
       "form=" + token,
       {{"Referer", "http://evil.example/" + own}}},
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.what);
    httplib::Headers headers = request.headers;
    headers.emplace("Cookie", cookie);
    EXPECT_EQ(server.Send("POST", path + "/delete", headers, request.body).status, 403);
    EXPECT_EQ(server.Send("GET", path, With(cookie)).status, 200) << "the answer stays";
    EXPECT_EQ(server.Send("POST", "/inbox/logout", headers, request.body).status, 403);
  }
  EXPECT_EQ(server.Send("GET", "/inbox", With(cookie)).status, 200) << "the session stays";

  // From the inbox's own page, as a browser sends it, the answer goes.
  Reply deleted =
      server.Send("POST", path + "/delete",
                  {{"Cookie", cookie}, {"Origin", own}, {"Referer", own + path}}, "form=" + token);
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(HeaderOf(deleted, "Location"), "/inbox");
  EXPECT_EQ(server.Send("GET", path, With(cookie)).status, 404);
  EXPECT_EQ(server.Send("GET", path + "/raw", With(cookie)).status, 404);
  EXPECT_EQ(server.Send("GET", "/inbox", With(cookie)).body.find(path), std::string::npos);
  EXPECT_EQ(server.Send("POST", path + "/delete", {{"Cookie", cookie}}, "form=" + token).status,
            404);
}

TEST_F(SysopPagesTest, LoginAttemptsAreLimitedPerAddress) {
  Server& server = Start({"--login-limit", "3"});
  // Right passwords use up nothing.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(LogIn(server, kPassword, "127.0.0.2").empty());
  for (int i = 0; i < 3; ++i) {
    Reply reply = server.Send("POST", "/inbox/login", {}, "password=wrong", "127.0.0.2");
    EXPECT_EQ(reply.status, 403) << "attempt " << i + 1;
  }
  for (const std::string& password : {"wrong"s, kPassword}) {
    Reply reply =
        server.Send("POST", "/inbox/login", {}, "password=" + UrlEncoded(password), "127.0.0.2");
    EXPECT_EQ(reply.status, 429);
    EXPECT_FALSE(HasHeader(reply, "Set-Cookie"));
    const int wait = std::atoi(HeaderOf(reply, "Retry-After").c_str());
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 15 * 60);
  }
  // Another address is not held back by that one.
  EXPECT_EQ(server.Send("POST", "/inbox/login", {}, "password=wrong", "127.0.0.3").status, 403);
  EXPECT_FALSE(LogIn(server, kPassword, "127.0.0.3").empty());
}

TEST_F(SysopPagesTest, ParallelWrongPasswordsPassTheLimitNoFurther) {
  Server& server = Start({"--login-limit", "3"});
  std::vector<int> statuses(12);
  std::vector<std::thread> threads;
  for (int& status : statuses)
    threads.emplace_back([&server, &status] {
      status = server.Send("POST", "/inbox/login", {}, "password=wrong", "127.0.0.5").status;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 9);
}

TEST_F(SysopPagesTest, TheCookieIsHttpOnlyStrictAndSecureBehindTls) {
  // The proxy's word on the scheme counts only behind a proxy.
  Server& server = Start({"--behind-proxy"});
  const struct {
    httplib::Headers headers;
    bool secure;
  } cases[] = {
      {{}, false},
      {{{"X-Forwarded-Proto", "http"}}, false},
      {{{"X-Forwarded-Proto", "https"}}, true},
      {{{"X-Forwarded-Proto", "HTTPS"}}, true},
  };
  for (const auto& c : cases) {
    Reply reply =
        server.Send("POST", "/inbox/login", c.headers, "password=" + UrlEncoded(kPassword));
    const std::string cookie = HeaderOf(reply, "Set-Cookie");
    SCOPED_TRACE(cookie);
    EXPECT_EQ(reply.status, 303);
    EXPECT_TRUE(cookie.starts_with("vexa_session="));
    EXPECT_EQ(cookie.substr(13, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/inbox"})
      EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure);
  }
}

TEST_P(SysopStoreTest, LogoutEndsTheSessionInEveryServeProcess) {
  Server& first = Start();
  Server& second = Start();
  const std::string cookie = LogIn(first);
  const std::string other = LogIn(first);
  // One database, one set of sessions.
  EXPECT_EQ(second.Send("GET", "/inbox", With(cookie)).status, 200);
  Reply out =
      second.Send("POST", "/inbox/logout", With(cookie), "form=" + FormToken(second, cookie));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(HeaderOf(out, "Location"), "/inbox/login");
  EXPECT_NE(HeaderOf(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
  for (Server* server : {&first, &second}) {
    EXPECT_EQ(server->Send("GET", "/inbox", With(cookie)).status, 303);
    EXPECT_EQ(server->Send("GET", "/inbox", With(other)).status, 200) << "the other login stays";
  }
}

// The real server takes the option; the pages in this process, on the same
// database and a clock the test moves, end the session when it runs out.
TEST_P(SysopStoreTest, SessionsExpire) {
  Server& server = Start({"--session-seconds", "2"});
  Reply login = server.Send("POST", "/inbox/login", {}, "password=" + UrlEncoded(kPassword));
  EXPECT_NE(HeaderOf(login, "Set-Cookie").find("; Max-Age=2;"), std::string::npos);

  // From the system's time on: the PostgreSQL store clears ended sessions by
  // the database's clock.
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::atomic<int64_t> now{start};
  inbox::SysopOptions options;
  options.session_seconds = 60;
  options.now = [&now] { return now.load(); };
  PagesInProcess pages(database_, options);
  ASSERT_GT(pages.port(), 0);
  const std::string cookie = LogIn(pages);
  ASSERT_FALSE(cookie.empty());
  const std::pair<int, int> steps[] = {{0, 200}, {59, 200}, {61, 303}};
  for (const auto& [later, status] : steps) {
    now = start + later;
    EXPECT_EQ(pages.Send("GET", "/inbox", With(cookie)).status, status) << later << " s later";
  }
  EXPECT_EQ(pages.Send("GET", "/inbox/login", With(cookie)).status, 200);
}

TEST_P(SysopStoreTest, ANewPasswordEndsEverySession) {
  Server& server = Start();
  const std::string cookie = LogIn(server);
  ASSERT_EQ(server.Send("GET", "/inbox", With(cookie)).status, 200);
  ASSERT_EQ(Cli({"passwd", "--database", database_}, "another one\n").code, 0);
  EXPECT_EQ(server.Send("GET", "/inbox", With(cookie)).status, 303);
  EXPECT_TRUE(LogIn(server).empty()) << "the old password";
  const std::string fresh = LogIn(server, "another one");
  EXPECT_EQ(server.Send("GET", "/inbox", With(fresh)).status, 200);
}

}  // namespace
