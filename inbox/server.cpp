#include "inbox/server.h"

#include <malloc.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "appform/forms.h"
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
// A request that should never have been sent like this: the connection is
// not used again. (The gate has read its whole body all the same.)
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
    // The common refusal keeps its connection: a sender may come back later on it.
    res.set_header("Retry-After", std::to_string(wait));
    return Error(res, 429, "too many answers from this address; try again later");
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
  } catch (const StoreError&) {
    // The writer logs an outage once, not each answer it refuses.
    limit.Release(address, now);
    res.set_header("Retry-After", "10");
    Error(res, 503, "the inbox cannot store answers now");
  }
}

// A file of the site, read in pieces as the client takes them (a slow
// reader holds a piece, not the file), ranges and all. The path's segments
// are plain names: none is empty past the end, "." or "..".
void ServeFile(const std::string& dir, const std::map<std::string, std::string>& by_extension,
               const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path;
  if (path.ends_with('/')) path += "index.html";
  // The status stays unset on success: httplib makes it 200 or 206.
  const auto missing = [&res] { res.status = 404; };
  if (!path.starts_with('/')) return missing();
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = std::string_view(path).substr(at, end - at);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos)
      return missing();
    at = end + 1;
  }
  const std::string file = dir + path;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return missing();
  const uintmax_t size = std::filesystem::file_size(file, error);
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (error || !*stream) return missing();
  // One range wholly past the end (the gate lets several through only when
  // they are explicit and apart) is not there to give.
  if (req.ranges.size() == 1) {
    const auto [first, last] = req.ranges[0];
    if ((first >= 0 && static_cast<uintmax_t>(first) >= size) || (first < 0 && last == 0)) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
  }
  const size_t dot = path.rfind('.');
  const auto type = dot == std::string::npos || dot < path.rfind('/')
                        ? by_extension.end()
                        : by_extension.find(path.substr(dot + 1));
  // The mark a page reads from its own load (Server-Timing is visible to the
  // page's script) to know that an inbox serves it, so that a page on any
  // other server never asks for api/inbox and draws a 404.
  res.set_header("Server-Timing", "vexa-inbox");
  res.set_content_provider(static_cast<size_t>(size),
                           type == by_extension.end() ? "application/octet-stream" : type->second,
                           [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
                             stream->seekg(static_cast<std::streamoff>(offset));
                             stream->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                             if (stream->gcount() <= 0) return false;
                             return sink.write(piece.data(), static_cast<size_t>(stream->gcount()));
                           });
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
  if (!std::filesystem::is_directory(dir))
    throw std::runtime_error("--site: " + dir + " is not a folder");
  std::map<std::string, std::string> by_extension;
  for (const auto& [ext, type] : types) by_extension[ext] = type;
  // Registered after every other GET, so it takes only what they do not.
  server.Get(".*", [dir, by_extension](const httplib::Request& req, httplib::Response& res) {
    ServeFile(dir, by_extension, req, res);
  });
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
    std::string accepts;
    for (const char* const* name = kAnswerFileNames; *name != nullptr; ++name)
      accepts += std::string(accepts.empty() ? "\"" : ",\"") + *name + "\"";
    Json(res, 200,
         "{\"inbox\":\"vexa-inbox\",\"version\":\"" VEXA_VERSION "\",\"accepts\":[" + accepts +
             "]}");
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

  // Large blocks (an Argon2id check's 19 MiB) are mapped and unmapped each
  // time, not kept in the heap of whichever worker ran it: without a fixed
  // threshold glibc raises it after the first such block, and a burst of
  // logins leaves its memory behind in every arena.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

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
  std::string why;
  const int port = server.Listen(options.host, options.port, why);
  if (port <= 0) {
    std::fprintf(stderr, "vexa-inbox: cannot listen on %s:%d: %s\n", options.host.c_str(),
                 options.port, why.c_str());
    return 1;
  }
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    server.Stop();
  });
  std::fprintf(stderr, "vexa-inbox: listening on %s:%d\n", options.host.c_str(), port);
  server.Run();
  writer.Stop();
  // The stopper may still be waiting when the loop ended by itself.
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  std::fprintf(stderr, "vexa-inbox: stopped\n");
  return 0;
}

}  // namespace inbox
