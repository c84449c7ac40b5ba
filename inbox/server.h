#pragma once
// vexa-inbox serve: the answers' API, the web pages and the sysop's pages on
// one origin.
#include <cstdint>
#include <string>

#include "inbox/gated_server.h"
#include "inbox/notify/config.h"
#include "inbox/rate_limit.h"
#include "inbox/sysop_pages.h"
#include "inbox/writer.h"

namespace inbox {

inline constexpr size_t kMaxAnswerBytes = 16 * 1024;

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string database = "sqlite:inbox.db";
  std::string site;  // empty: no web pages
  int max_per_hour = 20;
  int64_t max_bytes = int64_t{1} << 30;
  bool behind_proxy = false;  // take the client's address from X-Forwarded-For
  SysopOptions sysop;
  notify::Config notify;  // notices of new answers; none by default
};

// GET /api/inbox and POST /api/answers/<file>.
void AddAnswerApi(httplib::Server& server, Writer& writer, RateLimit& limit);

// Runs until SIGINT or SIGTERM; the exit status (0 after a clean shutdown).
int Serve(const ServeOptions& options);

// `text` as a JSON string, quotes included. Bytes past ASCII (code page 437
// from a report, anything from a URL) are escaped one by one.
std::string JsonString(std::string_view text);

}  // namespace inbox
