/*
 * Serves the login, the list and the answers' pages, with nothing kept in memory between requests
 * but the login limiter. Register binds each route to a member of one shared object, and Guarded
 * wraps the members that use the store, so headers and database failures are handled in one place.
 * A request's cookie becomes a Session through CurrentSession, which asks the store; the handlers
 * then redirect or refuse when it is empty, and the posts that change something also go through
 * PostAllowed. Pages are built as strings by Html, which escapes nothing, so text from an answer
 * must be escaped before it gets there.
 */
#include "inbox/sysop_pages.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "inbox/digest.h"
#include "inbox/login_limit.h"
#include "inbox/password.h"
#include "inbox/report_text.h"
#include "inbox/sysop_request.h"

namespace inbox {
namespace {

// Login, Logout and CurrentSession must agree on this name; changing it logs out everyone who
// holds the old cookie.
constexpr std::string_view kCookieName = "vexa_session";
// Counted before hex encoding: 32 random bytes make the 64 characters that CurrentSession expects
// in the cookie.
constexpr size_t kTokenBytes = 32;
// A password longer than this is wrong without being hashed.
constexpr size_t kMaxPasswordBytes = 1024;
// Answers on one page of the list.
constexpr int64_t kPageSize = 100;

// The class names here are the ones List, LoginForm and the table rows write; renaming one means
// changing both. It has to be a file of its own, since the content policy blocks inline styles.
constexpr std::string_view kStyle =
    R"(body { font-family: sans-serif; margin: 1em auto; max-width: 60em; padding: 0 1em; }
header { display: flex; justify-content: space-between; align-items: center; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.3em 0.6em; border-bottom: 1px solid #ccc; }
td.size { text-align: right; }
tr.new { font-weight: bold; }
tr.blank { color: #666; }
pre { font-family: monospace; background: #f4f4f4; padding: 0.8em; overflow-x: auto; }
dt { font-weight: bold; }
.message { border-left: 4px solid #b00; padding-left: 0.6em; }
)";

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time taken does not tell where two values differ. The lengths are compared first because
// CRYPTO_memcmp reads the same number of bytes from both. Two empty strings count as equal, so a
// caller must rule out an empty secret beforehand, as PostAllowed does with the session's token.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The database keeps only a digest of a session's token, so that a copy of
// it logs no one in. The digest takes in the password's hash as well: a new
// password ends every session made under the old one. The form token is
// another digest of the same secret: a page of another site can read neither.
std::string SessionDigest(std::string_view token, std::string_view password_hash) {
  return Sha256Hex(std::string(token) + "\n" + std::string(password_hash));
}
// Worked out again from the cookie's token on each request, so it is stored nowhere and stays the
// same for the whole session. The prefix keeps its input apart from the one SessionDigest hashes.
std::string FormToken(std::string_view token) {
  return Sha256Hex(std::string("form:") + std::string(token));
}

// Every answer is shown as text, never run or framed: no script at all, style
// from our own file only, forms posting here only.
void SetPageHeaders(httplib::Response& res) {
  // form-action, frame-ancestors and base-uri do not fall back on default-src, so each has to be
  // named to have any effect.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  // Keeps a browser from guessing another type for an answer's raw bytes, such as HTML.
  res.set_header("X-Content-Type-Options", "nosniff");
  // Same-origin, not no-referrer: with no-referrer a browser sends "Origin:
  // null" on our own forms, which would leave nothing to tell them from a
  // sandboxed page of another site.
  res.set_header("Referrer-Policy", "same-origin");
  // Says the same as frame-ancestors, for browsers that do not know that directive.
  res.set_header("X-Frame-Options", "DENY");
  // Answers and form tokens stay out of caches, so the Back button after a logout does not bring
  // up a stored copy.
  res.set_header("Cache-Control", "no-store");
}

// A form post must come from our own pages. A browser names the page's origin
// in Origin (or, failing that, in Referer); it must be this host, as the
// browser or the proxy in front of us named it. "null" is refused: our pages
// never send it. A request with neither header (not a browser's) still needs
// the form token.
bool FromOurOwnPage(const httplib::Request& req) {
  std::string from;
  if (req.has_header("Origin")) {
    // When Origin is there, Referer is not consulted, even if Origin is useless. "null" contains
    // no "://", so NamesHost turns it down for either header below.
    from = req.get_header_value("Origin");
  } else if (req.has_header("Referer")) {
    from = req.get_header_value("Referer");
  } else {
    return true;
  }
  // One match is enough: Host serves a direct connection, X-Forwarded-Host a proxy that puts its
  // own name for this server in Host.
  for (const char* header : {"Host", "X-Forwarded-Host"}) {
    if (req.has_header(header) && NamesHost(from, req.get_header_value(header))) return true;
  }
  return false;
}

bool BehindTls(const httplib::Request& req) {
  // A missing header reads as an empty string and so counts as plain HTTP. The cookie then goes
  // without Secure, as a browser would not keep a Secure cookie from an ordinary HTTP page and the
  // login would not last.
  return strcasecmp(req.get_header_value("X-Forwarded-Proto").c_str(), "https") == 0;
}
// Always UTC, whatever the server's time zone. A time whose year does not fit gives "?", and a
// format that needs more than the buffer gives an empty string, because strftime then returns 0.
std::string FormatTime(int64_t unix_seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "?";
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

// The machine-readable form keeps the seconds and the visible one drops them: 90 gives
// 1970-01-01T00:01:30Z and 1970-01-01 00:01 UTC.
std::string TimeElement(int64_t unix_seconds) {
  return "<time datetime=\"" + FormatTime(unix_seconds, "%Y-%m-%dT%H:%M:%SZ") + "\">" +
         FormatTime(unix_seconds, "%Y-%m-%d %H:%M UTC") + "</time>";
}

// Returns finished HTML, so callers must not escape it again. Escaping comes after the conversion
// from CP437, so that whatever the conversion yields is escaped too.
std::string HandleHtml(const std::string& handle) {
  return handle.empty() ? "<em>no handle</em>" : HtmlEscape(TextFromCp437(handle));
}

// The name a download is saved under: the answer's own file name, which the
// server took only as ART.VXA or DISTRO.VXA; anything else becomes a plain one.
std::string DownloadName(const std::string& file_name) {
  // The name goes between quotes in the Content-Disposition header, so a quote, a space or a line
  // break must not get through. ART.VXA is kept; "MY ART.VXA" has a space and becomes answer.VXA.
  bool plain = !file_name.empty() && file_name.size() <= 64;
  for (char c : file_name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      plain = false;
  }
  return plain ? file_name : "answer.VXA";
}

// Takes the first capture group, so a route that uses this must capture the id first. The routes
// allow at most 18 digits, which fits in 64 bits; the error check still covers a pattern that is
// loosened later.
std::optional<int64_t> AnswerId(const httplib::Request& req) {
  const std::string text = req.matches[1];
  int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// An empty token is the sign of no login. CurrentSession fills in all three fields or none, so
// testing the token is enough.
struct Session {
  std::string token;  // empty: none
  std::string form_token, digest;
};

// One object answers requests from several server threads at once. The handlers keep what belongs
// to a request in local variables; the members are the shared store, fixed options and the
// limiter.
class SysopPages {
 public:
  SysopPages(Store& store, const SysopOptions& options)
      : store_(store),
        options_(options),
        limit_(options.login_failures, options.login_window_seconds) {}

  // The lambda holds `pages` by reference only while this function runs; Guarded takes its own
  // copy of the pointer for each handler. Patterns must match the whole path, so "/inbox" does not
  // catch "/inbox/login".
  static void Register(httplib::Server& server, const std::shared_ptr<SysopPages>& pages) {
    auto page = [&pages](Page p) { return Guarded(pages, p); };
    // Needs no session, because the login page uses it too, and touches no store, so it is not
    // wrapped in Guarded.
    server.Get("/inbox/style.css", [](const httplib::Request&, httplib::Response& res) {
      SetPageHeaders(res);
      res.set_content(kStyle.data(), kStyle.size(), "text/css; charset=utf-8");
    });
    server.Get("/inbox/", [](const httplib::Request&, httplib::Response& res) {
      SetPageHeaders(res);
      res.set_redirect("/inbox", 303);
    });
    server.Get("/inbox/login", page(&SysopPages::LoginPage));
    server.Post("/inbox/login", page(&SysopPages::Login));
    server.Post("/inbox/logout", page(&SysopPages::Logout));
    server.Get("/inbox", page(&SysopPages::List));
    server.Get(R"(/inbox/answers/(\d{1,18}))", page(&SysopPages::Show));
    server.Get(R"(/inbox/answers/(\d{1,18})/raw)", page(&SysopPages::Raw));
    server.Post(R"(/inbox/answers/(\d{1,18})/delete)", page(&SysopPages::Delete));
  }

 private:
  using Page = void (SysopPages::*)(const httplib::Request&, httplib::Response&);

  int64_t Now() const { return options_.now ? options_.now() : SystemNow(); }

  // Every page gets the protective headers, and a database that fails shows
  // as a page that says so rather than as a dropped connection; why goes to
  // the server's log, not to whoever asked. The handlers hold the pages, so
  // they live as long as the server.
  static httplib::Server::Handler Guarded(std::shared_ptr<SysopPages> pages, Page page) {
    return [pages, page](const httplib::Request& req, httplib::Response& res) {
      // Set before the page runs, so redirects, refusals and the failure page below carry them as
      // well.
      SetPageHeaders(res);
      try {
        (pages.get()->*page)(req, res);
      } catch (const StoreError& error) {
        std::fprintf(stderr, "vexa-inbox: the sysop's pages: %s\n", error.what());
        res.status = 503;
        // The handler may have set these before the store threw; a failed request must neither
        // hand out a cookie nor send the browser elsewhere.
        res.headers.erase("Set-Cookie");
        res.headers.erase("Location");
        // Built without a session and without asking the store again, so it still works while the
        // database is down.
        res.set_content(Html("The inbox is unavailable",
                             "<p>The database failed; the server's log says why.</p>"),
                        "text/html; charset=utf-8");
      }
    };
  }

  // Turns the cookie into a session, or an empty one when any step fails. The password's hash is
  // read afresh each time, which is what makes a password change end old sessions at their next
  // request.
  Session CurrentSession(const httplib::Request& req) {
    std::string token = CookieValue(req.get_header_value("Cookie"), kCookieName);
    // A missing cookie or one of the wrong length stops here, without a query to the database.
    if (token.size() != kTokenBytes * 2) return {};
    std::string digest = SessionDigest(token, store_.PasswordHash());
    if (!store_.SessionValid(digest, Now())) return {};
    return {token, FormToken(token), digest};
  }

  // A page asks for a login; a download or a form post is refused outright.
  static void SendToLogin(httplib::Response& res) { res.set_redirect("/inbox/login", 303); }
  static void Refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(Html("Refused", "<p>" + HtmlEscape(why) + "</p>"), "text/html; charset=utf-8");
  }

  // A form post that does not come from our own page with the session's form
  // token; false when refused.
  static bool PostAllowed(const httplib::Request& req, httplib::Response& res,
                          const Session& session) {
    // Has to come before the token comparison: an empty session has an empty form token, which
    // would equal a field that was left out.
    if (session.token.empty()) {
      Refuse(res, 403, "Log in first.");
      return false;
    }
    // Both must hold. The origin test alone lets through a request with neither header, and then
    // the form token decides.
    if (!FromOurOwnPage(req) || !SameSecret(FormValue(req.body, "form"), session.form_token)) {
      Refuse(res, 403, "This request did not come from the inbox's own page.");
      return false;
    }
    return true;
  }

  // Title and body are inserted as they stand, so callers pass fixed text, numbers or HTML they
  // have escaped. With the default empty session the page has no header, hence no logout button.
  static std::string Html(const std::string& title, const std::string& body,
                          const Session& session = {}) {
    std::string header;
    if (!session.token.empty())
      header = "<header><a href=\"/inbox\">All answers</a>" + LogoutForm(session) + "</header>\n";
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title +
           " - VeXA inbox</title>\n<link rel=\"stylesheet\" href=\"/inbox/style.css\">\n"
           "</head>\n<body>\n" +
           header + "<main>\n<h1>" + title + "</h1>\n" + body + "</main>\n</body>\n</html>\n";
  }

  static std::string TokenField(const Session& session) {
    return "<input type=\"hidden\" name=\"form\" value=\"" + session.form_token + "\">";
  }
  // Logging out is a post with the form token, not a link, since Logout goes through PostAllowed;
  // a link on another site cannot log the sysop out.
  static std::string LogoutForm(const Session& session) {
    return "<form method=\"post\" action=\"/inbox/logout\">" + TokenField(session) +
           "<button type=\"submit\">Log out</button></form>";
  }

  // The message is inserted unescaped, so it must be our own text. Without a stored password the
  // form is replaced by instructions, as Login would turn down whatever was typed.
  std::string LoginForm(const std::string& message) {
    std::string body;
    if (!message.empty()) body += "<p class=\"message\" role=\"alert\">" + message + "</p>\n";
    if (store_.PasswordHash().empty()) {
      return body +
             "<p>No password is set. On the server, run <kbd>vexa-inbox passwd --database "
             "URL</kbd> with the inbox's database and type the password on its standard "
             "input.</p>\n";
    }
    return body +
           "<form method=\"post\" action=\"/inbox/login\">\n"
           "<p><label for=\"password\">Password</label>\n"
           "<input type=\"password\" id=\"password\" name=\"password\" "
           "autocomplete=\"current-password\" required autofocus></p>\n"
           "<p><button type=\"submit\">Log in</button></p>\n</form>\n";
  }

  void ShowLogin(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(Html("Sysop login", LoginForm(message)), "text/html; charset=utf-8");
  }

  // Someone already logged in goes straight to the list, rather than making a second session.
  void LoginPage(const httplib::Request& req, httplib::Response& res) {
    if (!CurrentSession(req).token.empty()) return res.set_redirect("/inbox", 303);
    ShowLogin(res, 200, "");
  }

  // There is no session yet and so no form token to check; only the origin test guards this post.
  // The password is then tried through the limiter, and a session is made only when no other
  // outcome has returned.
  void Login(const httplib::Request& req, httplib::Response& res) {
    if (!FromOurOwnPage(req)) return Refuse(res, 403, "This login did not come from our page.");
    const int64_t now = Now();
    // Read once and used both to check the password and to make the session's digest. If the
    // password changes in between, the new session is tied to the old hash and CurrentSession
    // rejects it.
    const std::string encoded = store_.PasswordHash();
    if (encoded.empty()) return ShowLogin(res, 403, "");
    // From the form's body only: a password in a URL would be logged.
    const std::string password = FormValue(req.body, "password");
    // The check is passed as a function, so the limiter decides whether it runs. A password of
    // 1025 bytes or more comes out as wrong like any other, and VerifyPassword is not called for
    // it.
    const LoginLimit::Result tried = limit_.Try(req.remote_addr, now, [&] {
      return password.size() <= kMaxPasswordBytes && VerifyPassword(encoded, password);
    });
    if (tried.outcome == LoginLimit::Outcome::kLimited) {
      res.set_header("Retry-After", std::to_string(tried.wait));
      return ShowLogin(
          res, 429,
          "Too many wrong passwords. Try again in " + std::to_string(tried.wait) + " seconds.");
    }
    if (tried.outcome == LoginLimit::Outcome::kBusy) {
      res.set_header("Retry-After", std::to_string(tried.wait));
      return ShowLogin(res, 503, "Too many logins at once. Try again in a moment.");
    }
    if (tried.outcome == LoginLimit::Outcome::kWrong) return ShowLogin(res, 403, "Wrong password.");

    // A new token for each login; a cookie the browser already had is not taken over. The browser
    // gets the token, the store only its digest.
    const std::string secret = RandomBytes(kTokenBytes);
    const std::string token = Hex(secret);
    // Stored before the cookie is set, so a failing store leaves no cookie for a session that does
    // not exist. The store's expiry and the cookie's Max-Age use the same length, 43200 seconds by
    // default.
    store_.AddSession(SessionDigest(token, encoded), now + options_.session_seconds);
    std::string cookie = std::string(kCookieName) + "=" + token +
                         "; Path=/inbox; Max-Age=" + std::to_string(options_.session_seconds) +
                         "; HttpOnly; SameSite=Strict";
    if (BehindTls(req)) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    res.set_redirect("/inbox", 303);
  }

  void Logout(const httplib::Request& req, httplib::Response& res) {
    const Session session = CurrentSession(req);
    if (!PostAllowed(req, res, session)) return;
    // Removing it from the store is what ends the session: a copy of the cookie kept elsewhere
    // stops working too.
    store_.RemoveSession(session.digest);
    // A browser drops a cookie only when name and Path match the ones it was set with, so these
    // must stay the same as in Login.
    std::string cookie =
        std::string(kCookieName) + "=; Path=/inbox; Max-Age=0; HttpOnly; SameSite=Strict";
    if (BehindTls(req)) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    res.set_redirect("/inbox/login", 303);
  }

  // The list, a page at a time (kPageSize, newest first): ?before=ID the
  // page older than that answer, ?after=ID the page newer (0: the oldest),
  // ?empty=hide without the empty reports. Links carry the choice on.
  void List(const httplib::Request& req, httplib::Response& res) {
    const Session session = CurrentSession(req);
    if (session.token.empty()) return SendToLogin(res);
    PageQuery query;
    query.limit = kPageSize;
    query.hide_blank = req.get_param_value("empty") == "hide";
    // A parameter that is missing, malformed, negative or too large counts as not given, so a bad
    // link shows the newest page instead of an error. Zero is let through because after=0 asks for
    // the oldest page.
    const auto id_param = [&](const char* name) -> std::optional<int64_t> {
      if (!req.has_param(name)) return std::nullopt;
      const std::string text = req.get_param_value(name);
      int64_t id = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (error != std::errc() || end != text.data() + text.size() || id < 0) return std::nullopt;
      return id;
    };
    // When both are given, after wins and before is ignored, so the query carries at most one of
    // them.
    if (const auto after = id_param("after")) {
      query.after = *after;
    } else if (const auto before = id_param("before")) {
      query.before = *before;
    }
    const AnswerPage page = store_.ListPage(query);
    const std::string hide = query.hide_blank ? "empty=hide" : "";
    // The texts and the parameters are our own, so nothing needs escaping except the ampersand
    // between them. With where "before=120" and empty reports hidden, the link carries both; with
    // neither, it is plain /inbox.
    const auto link = [&](const std::string& where, const char* text) {
      std::string href = "/inbox";
      if (!where.empty() || !hide.empty())
        href += "?" + where + (!where.empty() && !hide.empty() ? "&amp;" : "") + hide;
      return "<a href=\"" + href + "\">" + text + "</a>";
    };

    std::string body = "<p>" + std::to_string(page.total) +
                       (page.total == 1 ? " answer, " : " answers, ") +
                       std::to_string(page.unread) + " new";
    if (page.blank > 0) {
      body += ", " + std::to_string(page.blank) +
              (page.blank == 1 ? " empty report" : " empty reports") + " (every answer blank): ";
      // Switching drops the position in the list and starts again at the newest page, since hiding
      // reports changes what falls on each page.
      body += query.hide_blank ? "<a href=\"/inbox\">show them</a>"
                               : "<a href=\"/inbox?empty=hide\">hide them</a>";
    }
    body += ".</p>\n";
    std::string pages;
    // Rows come newest first, so the front row's id bounds the newer page and the back row's the
    // older one. With ids 300 down to 201 on the page, Newer is after=300 and Older is before=201.
    // On an empty page there is no row to count from, and Newer becomes after=0, the oldest page.
    if (page.newer)
      pages += link("", "Newest") + " " +
               link("after=" + std::to_string(page.answers.empty() ? 0 : page.answers.front().id),
                    "Newer");
    if (page.older) {
      if (!pages.empty()) pages += " ";
      pages += link("before=" + std::to_string(page.answers.empty() ? 0 : page.answers.back().id),
                    "Older") +
               " " + link("after=0", "Oldest");
    }
    if (!pages.empty()) pages = "<p class=\"pages\">" + pages + "</p>\n";

    // A page can be empty while the inbox is not, for instance when the answers past a bookmarked
    // id were deleted; the total tells the two cases apart. The page links below are still added,
    // so there is a way back.
    if (page.answers.empty()) {
      body += page.total == 0 ? "<p>No answers yet.</p>\n" : "<p>No answers on this page.</p>\n";
    } else {
      body += pages + "<table>\n<caption>" + std::to_string(page.answers.size()) +
              (page.answers.size() == 1 ? " answer" : " answers") +
              " on this page, newest first</caption>\n<thead><tr><th scope=\"col\">Received</th>"
              "<th scope=\"col\">Form</th><th scope=\"col\">Handle</th>"
              "<th scope=\"col\">Size</th><th scope=\"col\">Read</th></tr></thead>\n<tbody>\n";
      for (const AnswerSummary& a : page.answers) {
        // Unread rows are bold and empty reports grey; an unread empty report has both classes.
        const char* row = a.blank ? (a.read ? "<tr class=\"blank\">" : "<tr class=\"new blank\">")
                                  : (a.read ? "<tr>" : "<tr class=\"new\">");
        body += std::string(row) + "<td>" + TimeElement(a.received_at) + "</td><td>" +
                HtmlEscape(a.form) + "</td><td><a href=\"/inbox/answers/" + std::to_string(a.id) +
                "\">" + (a.blank ? "<em>empty report</em>" : HandleHtml(a.handle)) +
                "</a></td><td class=\"size\">" + std::to_string(a.size) + " bytes</td><td>" +
                (a.read ? "read" : "new") + "</td></tr>\n";
      }
      body += "</tbody>\n</table>\n";
    }
    body += pages;
    res.set_content(Html("Answers", body, session), "text/html; charset=utf-8");
  }

  // An id that cannot be read and one the store does not have end in the same 404 page.
  void Show(const httplib::Request& req, httplib::Response& res) {
    const Session session = CurrentSession(req);
    if (session.token.empty()) return SendToLogin(res);
    const std::optional<int64_t> id = AnswerId(req);
    std::optional<Answer> answer;
    if (id) answer = store_.Get(*id);
    if (!answer) {
      res.status = 404;
      return res.set_content(Html("No such answer", "<p>It may have been deleted.</p>", session),
                             "text/html; charset=utf-8");
    }
    // Opening the page is what marks an answer read, and only once it has been found. The raw
    // download leaves the mark alone.
    store_.MarkRead(answer->id);
    const std::string path = "/inbox/answers/" + std::to_string(answer->id);
    // The form, file name, handle, source and report come from outside and are escaped here; the
    // report is converted from CP437 first. The notices arrive from NoticesHtml already escaped.
    const std::string body =
        "<dl>\n<dt>Received</dt><dd>" + TimeElement(answer->received_at) +
        "</dd>\n<dt>Form</dt><dd>" + HtmlEscape(answer->form) + " (" +
        HtmlEscape(answer->file_name) + ")</dd>\n<dt>Handle</dt><dd>" +
        (answer->blank ? "<em>empty report</em>" : HandleHtml(answer->handle)) +
        "</dd>\n<dt>Size</dt><dd>" + std::to_string(answer->size) +
        " bytes</dd>\n<dt>From</dt><dd>" + HtmlEscape(answer->source) + NoticesHtml(answer->id) +
        "</dd>\n</dl>\n<h2>Report</h2>\n<pre>" + HtmlEscape(TextFromCp437(answer->body)) +
        "</pre>\n<p><a href=\"" + path + "/raw\">Download " +
        HtmlEscape(DownloadName(answer->file_name)) + "</a> (the original bytes)</p>\n" +
        "<form method=\"post\" action=\"" + path + "/delete\">" + TokenField(session) +
        "<button type=\"submit\">Delete this answer</button></form>\n";
    res.set_content(Html("Answer " + std::to_string(answer->id), body, session),
                    "text/html; charset=utf-8");
  }

  // Notices: each of the answer's, a term of the answer's details (the caller
  // closes the last one).
  std::string NoticesHtml(int64_t id) {
    // With no notices set up the result is empty, and the term for the source closes as if nothing
    // had been added.
    if (!options_.notice_states) return "";
    std::string html = "</dd>\n<dt>Notices</dt><dd>";
    std::vector<std::string> lines;
    try {
      lines = options_.notice_states(id);
    } catch (const std::exception& e) {
      // Caught here rather than in Guarded, so that trouble with the notices costs one line and
      // the answer itself can still be read.
      lines = {std::string("cannot be read now: ") + e.what()};
    }
    if (lines.empty()) lines = {"none (the answer came before notices were set)"};
    for (size_t n = 0; n < lines.size(); ++n) html += (n ? "<br>" : "") + HtmlEscape(lines[n]);
    return html;
  }

  void Raw(const httplib::Request& req, httplib::Response& res) {
    if (CurrentSession(req).token.empty()) return Refuse(res, 403, "Log in first.");
    const std::optional<int64_t> id = AnswerId(req);
    std::optional<Answer> answer;
    if (id) answer = store_.Get(*id);
    if (!answer) return Refuse(res, 404, "No such answer.");
    // Sent as an attachment, so a browser saves the bytes instead of showing them on the inbox's
    // own origin.
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + DownloadName(answer->file_name) + "\"");
    res.set_content(answer->body, "application/octet-stream");
  }

  // The session and form token are checked before the id, so a refused request learns nothing
  // about which answers exist. Sending the form twice gives a 404 the second time, as Remove then
  // reports nothing removed.
  void Delete(const httplib::Request& req, httplib::Response& res) {
    const Session session = CurrentSession(req);
    if (!PostAllowed(req, res, session)) return;
    const std::optional<int64_t> id = AnswerId(req);
    if (!id || !store_.Remove(*id)) return Refuse(res, 404, "No such answer.");
    res.set_redirect("/inbox", 303);
  }

  Store& store_;
  const SysopOptions options_;
  LoginLimit limit_;
};

}  // namespace

// The handlers' copies of the pointer keep the object alive after this returns. The options are
// copied into it, so changing the caller's struct later has no effect.
void AddSysopPages(httplib::Server& server, Store& store, const SysopOptions& options) {
  SysopPages::Register(server, std::make_shared<SysopPages>(store, options));
}

}  // namespace inbox
