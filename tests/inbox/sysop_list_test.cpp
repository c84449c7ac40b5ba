// The sysop's list as vexa-inbox serves it: pages of 100 with links that
// walk every answer, empty reports (every answer blank) marked, and a plain
// link that hides them, kept on by the other links; no script anywhere.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/run_program.h"

namespace {

const std::string kPassword = "a sysop's password";
const std::string kArt = "/api/answers/ART.VXA";

// The href of the link named `text`, with &amp; read as &; "" when none.
std::string Link(const std::string& page, const std::string& text) {
  std::smatch match;
  if (!std::regex_search(page, match, std::regex("<a href=\"([^\"]*)\">" + text + "</a>")))
    return "";
  return std::regex_replace(match[1].str(), std::regex("&amp;"), "&");
}

// The rows of a page: each one's <tr ...> and its handle cell's text.
std::vector<std::pair<std::string, std::string>> Rows(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> rows;
  const std::regex row(
      "(<tr[^>]*>)<td><time[^<]*</time></td><td>[^<]*</td><td><a href=\"/inbox/"
      "answers/\\d+\">(.*?)</a></td>");
  for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
    rows.emplace_back((*it)[1].str(), (*it)[2].str());
  return rows;
}

class SysopList : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("sysop-list");
    const std::string url = "sqlite:" + dir_ + "/inbox.db";
    ASSERT_EQ(Cli({"passwd", "--database", url}, kPassword + "\n").code, 0);
    server_ = std::make_unique<InboxServer>(dir_, std::vector<std::string>{"--max-per-hour", "0"});
    httplib::Client client("127.0.0.1", server_->port());
    auto login = client.Post("/inbox/login", "password=a+sysop%27s+password",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303);
    const std::string cookie = login->get_header_value("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  void TearDown() override { EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Log(); }

  std::string Page(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->port());
    auto page = client.Get(path, {{"Cookie", cookie_}});
    EXPECT_TRUE(page && page->status == 200) << path;
    if (!page) return "";
    EXPECT_EQ(page->body.find("<script"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    return page->body;
  }

  std::string dir_, cookie_;
  std::unique_ptr<InboxServer> server_;
};

TEST_F(SysopList, PagesWalkEveryAnswerAndEmptyReportsAreMarkedAndCanBeHidden) {
  // 230 answers; the 10th and the 150th are empty reports of two forms.
  std::set<std::string> handles;
  for (int n = 0; n < 230; ++n) {
    std::string body;
    if (n == 10) {
      body = Lines(kEmptyArtist);
    } else if (n == 150) {
      body = Lines(kEmptyCoder);
    } else {
      body = CoderReport("h" + std::to_string(n));
      handles.insert("h" + std::to_string(n));
    }
    ASSERT_EQ(Post(server_->port(), kArt, body).status, 201) << n;
  }

  const std::string first = Page("/inbox");
  EXPECT_NE(first.find("230 answers, 230 new, 2 empty reports"), std::string::npos)
      << first.substr(0, 1500);
  EXPECT_TRUE(Link(first, "Newer").empty());
  std::set<std::string> seen;
  int empty = 0, pages = 0;
  for (std::string page = first, next;; page = Page(next)) {
    ++pages;
    for (const auto& [tr, handle] : Rows(page)) {
      if (handle == "<em>empty report</em>") {
        ++empty;
        EXPECT_EQ(tr, "<tr class=\"new blank\">");
      } else {
        EXPECT_EQ(tr, "<tr class=\"new\">");
        EXPECT_TRUE(seen.insert(handle).second) << handle << " twice";
      }
    }
    next = Link(page, "Older");
    if (next.empty()) break;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(empty, 2);
  EXPECT_EQ(seen, handles);
  // Its own page says so too (the 11th answer), and an answer's its handle.
  EXPECT_NE(Page("/inbox/answers/11").find("<dt>Handle</dt><dd><em>empty report</em>"),
            std::string::npos);
  EXPECT_NE(Page("/inbox/answers/12").find("<dt>Handle</dt><dd>h11</dd>"), std::string::npos);

  // Hidden: the link on the page, then every page without them, the links
  // keeping them hidden; the way back shows them again.
  const std::string hide = Link(first, "hide them");
  ASSERT_EQ(hide, "/inbox?empty=hide");
  seen.clear();
  pages = 0;
  std::string last;
  for (std::string page = Page(hide), next;; page = Page(next)) {
    ++pages;
    last = page;
    for (const auto& [tr, handle] : Rows(page)) {
      EXPECT_NE(handle, "<em>empty report</em>");
      seen.insert(handle);
    }
    next = Link(page, "Older");
    if (next.empty()) break;
    EXPECT_NE(next.find("empty=hide"), std::string::npos) << next;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen, handles);
  EXPECT_EQ(pages, 3);  // 228 shown: 100, 100, 28
  EXPECT_NE(Link(last, "Newer").find("empty=hide"), std::string::npos);
  EXPECT_EQ(Link(last, "show them"), "/inbox");
  // The oldest page, from the newest, hidden too.
  const std::string oldest = Page(Link(Page(hide), "Oldest"));
  EXPECT_EQ(Rows(oldest).size(), 100u);
  EXPECT_EQ(Rows(oldest).back().second, "h0");
}

TEST_F(SysopList, AnEmptyInboxAndNonsenseInTheLinksGiveAPageAllTheSame) {
  EXPECT_NE(Page("/inbox").find("No answers yet."), std::string::npos);
  ASSERT_EQ(Post(server_->port(), kArt, CoderReport("only")).status, 201);
  for (const char* path :
       {"/inbox?before=x", "/inbox?after=-5", "/inbox?before=999999999999999999999",
        "/inbox?empty=maybe", "/inbox?after=0&before=0"}) {
    const std::string page = Page(path);
    EXPECT_NE(page.find("1 answer, 1 new"), std::string::npos) << path;
    EXPECT_EQ(Rows(page).size(), 1u) << path;
  }
}

}  // namespace
