#include "inbox/server.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <thread>

#include "inbox/digest.h"
#include "inbox/notify/sender.h"
#include "inbox/report_check.h"
#include "inbox/sysop_pages.h"

namespace inbox {
namespace {

void Json(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}
void Error(httplib::Response& res, int status, std::string_view message) {
  Json(res, status, "{\"error\":" + JsonString(message) + "}");
}
// An answer refused before its body is read: the connection is not reused.
void Refuse(httplib::Response& res, int status, std::string_view message) {
  Error(res, status, message);
  GatedServer::CloseAfterResponse(res);
}

// The Content-Length given, if any and readable.
bool DeclaredLength(const httplib::Request& req, uint64_t& length) {
  if (!req.has_header("Content-Length")) return false;
  const std::string value = req.get_header_value("Content-Length");
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return error == std::errc() && end == value.data() + value.size();
}

void PostAnswer(Writer& writer, RateLimit& limit, const httplib::Request& req,
                httplib::Response& res, const httplib::ContentReader& content_reader) {
  const std::string name = req.matches[1];
  if (!IsAnswerFileName(name)) return Refuse(res, 404, "no answer file " + name);
  uint64_t length = 0;
  const bool declared = DeclaredLength(req, length);
  if (!declared && req.get_header_value("Transfer-Encoding") != "chunked")
    return Refuse(res, 411, "the answer's length is not given");
  if (declared && length > kMaxAnswerBytes) return Refuse(res, 413, "over 16 KiB");

  const std::string& address = req.remote_addr;
  const int64_t now = std::time(nullptr);
  if (const int64_t wait = limit.Take(address, now); wait > 0) {
    res.set_header("Retry-After", std::to_string(wait));
    return Refuse(res, 429, "too many answers from this address; try again later");
  }
  // From here every way out that stores nothing gives the slot back.
  std::string body;
  bool over = false;
  const bool read = content_reader([&](const char* data, size_t size) {
    if (body.size() + size > kMaxAnswerBytes) {
      over = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (over || !read) {
    limit.Release(address, now);
    return Refuse(res, over ? 413 : 400, over ? "over 16 KiB" : "the answer was cut off");
  }
  const ReportCheck check = CheckReport(name, body);
  if (!check.ok) {
    limit.Release(address, now);
    return Error(res, 400, "not an answer file as appform writes it: " + check.message);
  }
  NewAnswer answer{name, check.form, check.handle, body, Sha256Hex(body), address};
  try {
    const Stored stored = writer.Add(answer);
    if (stored.created) return Json(res, 201, "{\"id\":" + std::to_string(stored.id) + "}");
    limit.Release(address, now);
    Json(res, 200, "{\"id\":" + std::to_string(stored.id) + ",\"duplicate\":true}");
  } catch (const StoreFull&) {
    limit.Release(address, now);
    Error(res, 507, "the inbox is full");
  } catch (const StoreError& e) {
    limit.Release(address, now);
    std::fprintf(stderr, "vexa-inbox: %s\n", e.what());
    res.set_header("Retry-After", "10");
    Error(res, 503, "the inbox cannot store answers now");
  }
}

// The page's files, by type, as browsers insist on for modules and wasm.
void AddSite(httplib::Server& server, const std::string& dir) {
  const std::pair<const char*, const char*> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"json", "application/json"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"data", "application/octet-stream"},
  };
  for (const auto& [ext, type] : types) server.set_file_extension_and_mimetype_mapping(ext, type);
  // The mark a page reads from its own load (Server-Timing is visible to the
  // page's script) to know that an inbox serves it, so that a page on any
  // other server never asks for api/inbox and draws a 404.
  if (!server.set_mount_point("/", dir, {{"Server-Timing", "vexa-inbox"}}))
    throw std::runtime_error("--site: " + dir + " is not a folder");
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "no such path";
    case 405:
      return "method not allowed";
    case 413:
      return "over 16 KiB";
    case 414:
      return "path too long";
    case 431:
      return "headers too large";
    default:
      return "the request failed";
  }
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void AddAnswerApi(httplib::Server& server, Writer& writer, RateLimit& limit) {
  server.Get("/api/inbox", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200,
         "{\"inbox\":\"vexa-inbox\",\"version\":\"" VEXA_VERSION
         "\",\"accepts\":[\"ART.VXA\",\"DISTRO.VXA\"]}");
  });
  server.Post("/api/answers/(.*)",
              [&writer, &limit](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
                PostAnswer(writer, limit, req, res, reader);
              });
  // Whatever else goes wrong under /api/ is told in JSON too.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || req.path.rfind("/api/", 0) != 0)
          return httplib::Server::HandlerResponse::Unhandled;
        Error(res, res.status, StatusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
}

int Serve(const ServeOptions& options) {
  std::unique_ptr<Store> store = OpenStore(options.database, options.max_bytes);
  // The signals are taken by one thread, which stops the accept loop; the
  // rest of the shutdown runs here, in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Notices: written with each answer, sent by a thread of their own, which
  // each commit wakes; shown on the answer's page.
  const std::unique_ptr<notify::Sender> notices =
      notify::StartNotices(*store, options.database, options.notify);
  SysopOptions sysop = options.sysop;
  if (notices) sysop.notice_states = [&notices](int64_t id) { return notices->StateLines(id); };
  Writer writer(*store);
  if (notices) writer.OnCommit([&notices] { notices->Wake(); });
  RateLimit limit(options.max_per_hour);
  ConnectionLimits limits;
  limits.trust_forwarded_for = options.behind_proxy;
  GatedServer server{limits};
  // Bodies that no handler reads in pieces (the sysop's forms) stay small.
  server.set_payload_max_length(kMaxAnswerBytes);
  AddAnswerApi(server, writer, limit);
  AddSysopPages(server, *store, sysop);
  if (!options.site.empty()) AddSite(server, options.site);

  // Port 0: one the system picks, told on standard error (for tests).
  const int port = server.Bind(options.host, options.port);
  if (port <= 0) {
    std::fprintf(stderr, "vexa-inbox: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    server.stop();
  });
  std::fprintf(stderr, "vexa-inbox: listening on %s:%d\n", options.host.c_str(), port);
  const bool listened = server.listen_after_bind();
  server.Shutdown();
  writer.Stop();
  // The stopper may still be waiting when the loop ended by itself.
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  std::fprintf(stderr, "vexa-inbox: stopped\n");
  return listened ? 0 : 1;
}

}  // namespace inbox
