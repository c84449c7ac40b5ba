// vexa-inbox: the group's inbox for answer files, and the sysop's tools for it.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inbox/cli/commands.h"
#include "inbox/cli/notices.h"
#include "inbox/cli/options.h"
#include "inbox/notify/config.h"
#include "inbox/server.h"
#include "inbox/store.h"

namespace {

using inbox::cli::kFailed;
using inbox::cli::kOk;
using inbox::cli::kUsage;
using inbox::cli::Number;
using inbox::cli::OptionRule;
using inbox::cli::UsageError;
using inbox::cli::Words;

// The defaults named here are plain text: a default changed in the code, or an option added to the
// table below, has to be changed here by hand.
constexpr char kUsageText[] =
    "Usage: vexa-inbox COMMAND [OPTIONS]\n"
    "  serve [--listen HOST:PORT] [--database URL] [--site DIR] [--max-per-hour N]\n"
    "        [--max-size BYTES]   take answers over HTTP (default 127.0.0.1:8080)\n"
    "        [--login-limit N] [--session-seconds N]   the sysop's pages at /inbox: wrong\n"
    "        passwords an address may give in 15 minutes (default 5, 0 for no limit),\n"
    "        how long a login lasts (default 43200)\n"
    "        [--behind-proxy]   the client's address is the last one X-Forwarded-For\n"
    "        names (only for a serve that nothing but the proxy reaches)\n"
    "        [--notify-mail ADDRESS[,ADDRESS...] --smtp smtp[s]://HOST:PORT\n"
    "         --mail-from ADDRESS [--smtp-password-file FILE]]   a mail for each new\n"
    "        answer, its file attached (FILE: the user, then the password, a line each)\n"
    "        [--notify-url URL --notify-secret-file FILE]   a POST for each new answer,\n"
    "        signed with FILE's secret (X-Vexa-Signature); both retried for two days\n"
    "  notify-test [serve's notice options]   one test notice to each target\n"
    "  passwd   set the sysop's password: asked twice at a terminal, else one line\n"
    "           from standard input; 8 characters or more\n"
    "  list     the answers, newest first: ID, RECEIVED (UTC), FORM, FILE, BYTES,\n"
    "           READ, NOTICE, HANDLE; then the notices that failed, and why\n"
    "  show ID  an answer's report as text\n"
    "  export DIR       each answer as a file of its own bytes, DIR/<id>-<file>, and\n"
    "                   DIR/manifest.tsv with each one's received time, sender, read state\n"
    "  delete ID        removes an answer\n"
    "  import FILE|DIR...   stores answer files (a file stored already is not stored\n"
    "                   again); a folder's manifest.tsv gives back what export kept\n"
    "Every command takes --database URL: sqlite:PATH (default sqlite:inbox.db) or\n"
    "postgresql://...; only serve, passwd and import create a database.\n"
    "Options may be given as --name VALUE or --name=VALUE.\n"
    "  --help, --version\n";

// Follows the message of a usage error on stderr, in place of the whole help text.
constexpr char kMoreHelp[] = "See vexa-inbox --help, or man vexa-inbox.\n";

// Shared by serve, notify-test and the commands in kCommands, so that the option reads the same
// everywhere.
const OptionRule kDatabase = {"--database", true};

// serve's options, each with where its value goes. New ones go here.
struct ServeOption {
  // The rule is what the parser needs to know; `apply` checks the value, stores it in the options
  // and throws UsageError when it is bad.
  OptionRule rule;
  std::function<void(inbox::ServeOptions&, const std::string&)> apply;
};

// Lowers a number that is too large instead of refusing it, so that the caller's cast to int
// cannot overflow: with a limit of 1 << 30, 5000000000 becomes 1073741824.
int64_t AtMost(int64_t limit, const char* name, const std::string& text) {
  return std::min(Number(name, text), limit);
}

// Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:8080" splits at index 5
// into "[::1]" and "8080", and the host is stored as "::1". A text with no colon or with nothing
// before it is refused.
void ApplyListen(inbox::ServeOptions& options, const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw UsageError{"--listen takes HOST:PORT, not \"" + listen + "\""};
  options.host = listen.substr(0, colon);
  // More than two characters, so that "[]" is not turned into an empty host.
  if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  // Read as 64 bits and compared before the cast, so that a large number is refused and not cut
  // down to some other port.
  const int64_t port = Number("--listen's port", listen.substr(colon + 1));
  if (port > 65535) throw UsageError{"--listen: no port " + std::to_string(port)};
  options.port = static_cast<int>(port);
}

// Builds the table on the first call and returns the same one from then on. Serve goes through it
// twice, for the parser's rules and for the values, so an entry here is all a new option needs to
// be both accepted and applied.
const std::vector<ServeOption>& ServeOptionTable() {
  static const std::vector<ServeOption> table = {
      {{"--listen", true}, ApplyListen},
      {kDatabase, [](inbox::ServeOptions& o, const std::string& v) { o.database = v; }},
      {{"--site", true}, [](inbox::ServeOptions& o, const std::string& v) { o.site = v; }},
      {{"--max-per-hour", true},
       [](inbox::ServeOptions& o, const std::string& v) {
         o.max_per_hour = static_cast<int>(AtMost(1 << 30, "--max-per-hour", v));
       }},
      {{"--max-size", true},
       [](inbox::ServeOptions& o, const std::string& v) { o.max_bytes = Number("--max-size", v); }},
      {{"--login-limit", true},
       [](inbox::ServeOptions& o, const std::string& v) {
         o.sysop.login_failures = static_cast<int>(AtMost(1 << 30, "--login-limit", v));
       }},
      // At least a second; at most ten years, so that no expiry time overflows.
      {{"--session-seconds", true},
       [](inbox::ServeOptions& o, const std::string& v) {
         const int64_t session = Number("--session-seconds", v);
         if (session < 1) throw UsageError{"--session-seconds takes 1 or more"};
         // The cap is 316224000 seconds; a longer session is shortened to it without an error.
         // int64_t{10} makes the whole product 64 bits wide.
         o.sysop.session_seconds = std::min<int64_t>(session, int64_t{10} * 366 * 24 * 3600);
       }},
      {{"--behind-proxy", false},
       [](inbox::ServeOptions& o, const std::string&) { o.behind_proxy = true; }},
  };
  // A second static, as the notice options come from a list known only at run time: the fixed
  // table is copied and one entry added for each rule.
  static const std::vector<ServeOption> with_notices = [] {
    std::vector<ServeOption> all = table;
    // Notices: each option's value checked as it is set, the whole in Serve.
    for (const OptionRule& rule : inbox::cli::NotifyOptionRules())
      all.push_back(
          {rule, [name = std::string(rule.name)](inbox::ServeOptions& o, const std::string& v) {
             // main has no handler for a ConfigError, so it must become a UsageError here, which
             // also gives it the usage exit status.
             try {
               inbox::notify::Set(o.notify, name, v);
             } catch (const inbox::notify::ConfigError& e) {
               throw UsageError{e.message};
             }
           }});
    return all;
  }();
  return with_notices;
}

// Parses the words, fills the options, checks the notice settings as a whole and only then starts
// the server, so a mistake in the command line shows before anything runs.
int Serve(const std::vector<std::string>& args) {
  std::vector<OptionRule> rules;
  for (const ServeOption& option : ServeOptionTable()) rules.push_back(option.rule);
  const Words words = inbox::cli::Parse("serve", args, rules);
  if (!words.rest.empty()) throw UsageError{"serve takes no " + words.rest[0]};
  inbox::ServeOptions options;
  // Values are applied in the table's order, not the command line's: with both --listen and
  // --session-seconds wrong, the message is about --listen. An option not given keeps its default
  // from ServeOptions.
  for (const ServeOption& option : ServeOptionTable()) {
    if (words.Has(option.rule.name)) option.apply(options, words.Option(option.rule.name, ""));
  }
  // Has to come after the loop: these rules tie options together, such as --notify-mail and
  // --smtp, and no single Set can tell whether the other one is still to come.
  try {
    inbox::notify::Check(options.notify);
  } catch (const inbox::notify::ConfigError& e) {
    throw UsageError{e.message};
  }
  return inbox::Serve(options);
}

// A command whose only option is --database. serve and notify-test have rules of their own and are
// told apart in Run.
struct Command {
  const char* name;
  int (*run)(const Words&);
};
constexpr Command kCommands[] = {
    {"passwd", inbox::cli::Passwd}, {"list", inbox::cli::List},     {"show", inbox::cli::Show},
    {"export", inbox::cli::Export}, {"delete", inbox::cli::Delete}, {"import", inbox::cli::Import},
};

// Finds the command by its exact name and returns its exit status. Each branch parses with its own
// rules, so an option of serve is not among those of list, for example.
int Run(const std::string& command, const std::vector<std::string>& args) {
  if (command == "serve") return Serve(args);
  if (command == "notify-test") {
    // --database too, so that serve's own line can be tried as it is.
    std::vector<OptionRule> rules = inbox::cli::NotifyOptionRules();
    rules.push_back(kDatabase);
    return inbox::cli::NotifyTest(inbox::cli::Parse(command, args, rules));
  }
  for (const Command& c : kCommands) {
    if (command == c.name) return c.run(inbox::cli::Parse(command, args, {kDatabase}));
  }
  throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
  // argc may be 0; then both ends are argv and the list is empty, where argv + 1 would lie past
  // the end.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  // Help is looked for among all the words before anything is parsed, so "delete 7 --help" prints
  // the help and deletes nothing.
  for (const std::string& word : words) {
    if (word == "--help" || word == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
  }
  // Counts only as the first word; further on it is left to the command's parser.
  if (!words.empty() && words[0] == "--version") {
    std::printf("vexa-inbox %s\n", VEXA_VERSION);
    return kOk;
  }
  try {
    if (words.empty())
      throw UsageError{"which command? serve, passwd, list, show, export, delete or import"};
    // `words` is not empty here, so begin() + 1 is at most end(), and a command alone gets an
    // empty list.
    return Run(words[0], {words.begin() + 1, words.end()});
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vexa-inbox: %s\n%s", e.message.c_str(), kMoreHelp);
    return kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa-inbox: %s\n", e.what());
    return kFailed;
  }
}
