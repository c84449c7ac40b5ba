#pragma once
// The sysop's pages under /inbox: a login with a session cookie, the list of
// answers, each answer's report as text, its raw bytes, and delete. Nothing
// of an answer is served without a valid session.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inbox/store.h"

namespace httplib {
class Server;
}

namespace inbox {

struct SysopOptions {
  // Wrong passwords an address may give in a window; then it waits for the
  // window's end (429 with Retry-After). 0: no limit.
  int login_failures = 5;
  int64_t login_window_seconds = 15 * 60;
  // How long a login lasts.
  int64_t session_seconds = 12 * 60 * 60;
  // The clock, in seconds since 1970; empty: the system's (a test sets its own).
  std::function<int64_t()> now;
  // Notices (inbox/notify/): a line for each of an answer's notices, shown on
  // its page; unset when serve sends none.
  std::function<std::vector<std::string>(int64_t id)> notice_states;
};
// The session cookie is HttpOnly and SameSite=Strict, and Secure when the
// login came through a proxy that says it took it over TLS
// ("X-Forwarded-Proto: https").

// Registers the pages on `server`. The store must outlive the server's run.
void AddSysopPages(httplib::Server& server, Store& store, const SysopOptions& options);

}  // namespace inbox
