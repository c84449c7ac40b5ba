// vexa-inbox: the group's inbox for answer files, and the sysop's tools for it.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "appform/forms.h"
#include "inbox/digest.h"
#include "inbox/password.h"
#include "inbox/report_check.h"
#include "inbox/report_text.h"
#include "inbox/server.h"
#include "inbox/store.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

constexpr char kUsageText[] =
    "Usage: vexa-inbox COMMAND [OPTIONS]\n"
    "  serve [--listen HOST:PORT] [--database URL] [--site DIR] [--max-per-hour N]\n"
    "        [--max-size BYTES]   take answers over HTTP (default 127.0.0.1:8080)\n"
    "        [--login-limit N] [--session-seconds N]   the sysop's pages at /inbox: wrong\n"
    "        passwords an address may give in 15 minutes (default 5, 0 for no limit),\n"
    "        how long a login lasts (default 43200)\n"
    "        [--behind-proxy]   the client's address is the last one X-Forwarded-For\n"
    "        names (only for a serve that nothing but the proxy reaches)\n"
    "  passwd   set the sysop's password, read as one line from standard input\n"
    "  list     the answers, newest first\n"
    "  show ID  an answer's report as text\n"
    "  export DIR       each answer as a file of its own bytes, DIR/<id>-<file>\n"
    "  delete ID        removes an answer\n"
    "  import FILE...   stores answer files (a file stored already is not stored again)\n"
    "Every command takes --database URL: sqlite:PATH (default sqlite:inbox.db) or\n"
    "postgresql://...\n"
    "  --help, --version\n";

struct UsageError {
  std::string message;
};

bool ParseNumber(const std::string& text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}
int64_t Number(const std::string& option, const std::string& text) {
  int64_t value = 0;
  if (!ParseNumber(text, value)) throw UsageError{option + " takes a number, not \"" + text + "\""};
  return value;
}

// The command's options and its other words, in order.
struct Words {
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;
};
// Options that take no value.
const std::vector<std::string> kFlags = {"--behind-proxy"};

Words Parse(int argc, char** argv, const std::vector<std::string>& allowed) {
  Words words;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      words.rest.push_back(word);
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), word) == allowed.end())
      throw UsageError{"unknown option " + word + " for " + argv[1]};
    if (std::find(kFlags.begin(), kFlags.end(), word) != kFlags.end()) {
      words.options[word] = "yes";
      continue;
    }
    if (i + 1 >= argc) throw UsageError{word + " needs a value"};
    words.options[word] = argv[++i];
  }
  return words;
}
std::string Option(const Words& words, const std::string& name, const std::string& otherwise) {
  const auto it = words.options.find(name);
  return it == words.options.end() ? otherwise : it->second;
}

std::unique_ptr<inbox::Store> Open(const Words& words) {
  return inbox::OpenStore(Option(words, "--database", "sqlite:inbox.db"), 0);
}

std::string Time(int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

int64_t Id(const Words& words) {
  if (words.rest.size() != 1) throw UsageError{"give one answer's ID"};
  return Number("ID", words.rest[0]);
}

int Serve(const Words& words) {
  if (!words.rest.empty()) throw UsageError{"serve takes no " + words.rest[0]};
  inbox::ServeOptions options;
  const std::string listen = Option(words, "--listen", "127.0.0.1:8080");
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw UsageError{"--listen takes HOST:PORT, not \"" + listen + "\""};
  options.host = listen.substr(0, colon);
  if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  const int64_t port = Number("--listen's port", listen.substr(colon + 1));
  if (port > 65535) throw UsageError{"--listen: no port " + std::to_string(port)};
  options.port = static_cast<int>(port);
  options.database = Option(words, "--database", options.database);
  options.site = Option(words, "--site", "");
  options.behind_proxy = words.options.count("--behind-proxy") != 0;
  options.max_per_hour = static_cast<int>(
      std::min<int64_t>(Number("--max-per-hour", Option(words, "--max-per-hour", "20")), 1 << 30));
  options.max_bytes =
      Number("--max-size", Option(words, "--max-size", std::to_string(options.max_bytes)));
  options.sysop.login_failures = static_cast<int>(std::min<int64_t>(
      Number("--login-limit",
             Option(words, "--login-limit", std::to_string(options.sysop.login_failures))),
      1 << 30));
  // At least a second; at most ten years, so that no expiry time overflows.
  const int64_t session =
      Number("--session-seconds",
             Option(words, "--session-seconds", std::to_string(options.sysop.session_seconds)));
  if (session < 1) throw UsageError{"--session-seconds takes 1 or more"};
  options.sysop.session_seconds = std::min<int64_t>(session, int64_t{10} * 366 * 24 * 3600);
  return inbox::Serve(options);
}

int Passwd(const Words& words) {
  if (!words.rest.empty()) throw UsageError{"passwd reads the password from standard input"};
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "vexa-inbox: no password given (one line on standard input)\n");
    return kFailed;
  }
  Open(words)->SetPasswordHash(inbox::HashPassword(password));
  std::printf("The sysop's password is set.\n");
  return kOk;
}

int List(const Words& words) {
  if (!words.rest.empty()) throw UsageError{"list takes no " + words.rest[0]};
  for (const inbox::AnswerSummary& a : Open(words)->List()) {
    std::printf("%6lld  %s UTC  %-12s %-10s %5lld bytes  %s  %s\n", static_cast<long long>(a.id),
                Time(a.received_at).c_str(), a.form.c_str(), a.file_name.c_str(),
                static_cast<long long>(a.size), a.read ? "read" : "new ",
                inbox::TextFromCp437(a.handle).c_str());
  }
  return kOk;
}

int Show(const Words& words) {
  const int64_t id = Id(words);
  const std::optional<inbox::Answer> answer = Open(words)->Get(id);
  if (!answer) {
    std::fprintf(stderr, "vexa-inbox: no answer %lld\n", static_cast<long long>(id));
    return kFailed;
  }
  std::fputs(inbox::TextFromCp437(answer->body).c_str(), stdout);
  return kOk;
}

int Delete(const Words& words) {
  const int64_t id = Id(words);
  if (!Open(words)->Remove(id)) {
    std::fprintf(stderr, "vexa-inbox: no answer %lld\n", static_cast<long long>(id));
    return kFailed;
  }
  std::printf("Answer %lld deleted.\n", static_cast<long long>(id));
  return kOk;
}

int Export(const Words& words) {
  if (words.rest.size() != 1) throw UsageError{"export takes one folder"};
  const std::filesystem::path dir = words.rest[0];
  std::unique_ptr<inbox::Store> store = Open(words);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "vexa-inbox: cannot make %s: %s\n", dir.c_str(), error.message().c_str());
    return kFailed;
  }
  int count = 0;
  for (const inbox::AnswerSummary& summary : store->List()) {
    const std::optional<inbox::Answer> answer = store->Get(summary.id);
    if (!answer) continue;  // deleted meanwhile
    const std::filesystem::path path = dir / (std::to_string(answer->id) + "-" + answer->file_name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(answer->body.data(), static_cast<std::streamsize>(answer->body.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "vexa-inbox: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return kFailed;
    }
    ++count;
  }
  std::printf("%d answers written to %s\n", count, dir.c_str());
  return kOk;
}

// A file's report, whichever answer file it was written as (its name on a
// door node's disk may be anything).
int Import(const Words& words) {
  if (words.rest.empty()) throw UsageError{"import takes answer files"};
  std::unique_ptr<inbox::Store> store = Open(words);
  int result = kOk;
  for (const std::string& file : words.rest) {
    std::ifstream in(file, std::ios::binary);
    std::string body;
    if (in) {
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      in.seekg(0);
      if (size > static_cast<std::streamoff>(inbox::kMaxAnswerBytes)) {
        std::printf("%s: refused: over 16 KiB\n", file.c_str());
        result = kFailed;
        continue;
      }
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!in && !in.eof()) {
      std::printf("%s: cannot read: %s\n", file.c_str(), std::strerror(errno));
      result = kFailed;
      continue;
    }
    inbox::ReportCheck check;
    std::string name;
    for (const char* const* answer = kAnswerFileNames; *answer != nullptr; ++answer) {
      const char* candidate = *answer;
      inbox::ReportCheck c = inbox::CheckReport(candidate, body);
      if (c.ok || check.message.empty()) check = c;
      if (c.ok) {
        name = candidate;
        break;
      }
    }
    if (!check.ok) {
      std::printf("%s: refused: not an answer file as appform writes it: %s\n", file.c_str(),
                  check.message.c_str());
      result = kFailed;
      continue;
    }
    const inbox::Stored stored = store->AddAll(
        {{name, check.form, check.handle, body, inbox::Sha256Hex(body), "import"}})[0];
    std::printf(stored.created ? "%s: stored as answer %lld\n"
                               : "%s: already in the inbox as answer %lld\n",
                file.c_str(), static_cast<long long>(stored.id));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string command = argv[1];
  bool help = false;
  for (int i = 1; i < argc; ++i) help = help || std::strcmp(argv[i], "--help") == 0;
  if (help || command == "-h") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (command == "--version") {
    std::printf("vexa-inbox %s\n", VEXA_VERSION);
    return kOk;
  }
  try {
    const std::vector<std::string> database = {"--database"};
    if (command == "serve")
      return Serve(Parse(argc, argv,
                         {"--listen", "--database", "--site", "--max-per-hour", "--max-size",
                          "--login-limit", "--session-seconds", "--behind-proxy"}));
    if (command == "passwd") return Passwd(Parse(argc, argv, database));
    if (command == "list") return List(Parse(argc, argv, database));
    if (command == "show") return Show(Parse(argc, argv, database));
    if (command == "export") return Export(Parse(argc, argv, database));
    if (command == "delete") return Delete(Parse(argc, argv, database));
    if (command == "import") return Import(Parse(argc, argv, database));
    throw UsageError{"unknown command " + command};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vexa-inbox: %s\n%s", e.message.c_str(), kUsageText);
    return kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa-inbox: %s\n", e.what());
    return kFailed;
  }
}
