#include "inbox/notify/outbox.h"

#include <ctime>

#include "inbox/store.h"

namespace inbox::notify {

std::string UtcTime(int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string PostgresArray(const std::vector<std::string>& items) {
  std::string array = "{";
  for (const std::string& item : items) array += (array.size() > 1 ? "," : "") + item;
  return array + "}";
}

std::string PostgresTextArray(const std::vector<std::string>& items) {
  std::string array = "{";
  for (const std::string& item : items) {
    array += array.size() > 1 ? ",\"" : "\"";
    for (const char c : item) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  return array + "}";
}

OutcomeColumns ColumnsOf(const Outcome& outcome, int64_t now) {
  switch (outcome.kind) {
    case Outcome::kSent:
      return {"sent", 0, 0, now};
    case Outcome::kRetry:
      return {"waiting", 1, outcome.next_at, 0};
    case Outcome::kFailed:
      break;
  }
  return {"failed", 1, 0, 0};
}

std::unique_ptr<Outbox> OpenOutbox(const std::string& url) {
  const std::string sqlite = "sqlite:";
  if (url.rfind(sqlite, 0) == 0) return OpenSqliteOutbox(url.substr(sqlite.size()));
  return OpenPostgresOutbox(url);
}

std::string StateWord(const std::vector<NoticeState>& states) {
  if (states.empty()) return "-";
  const NoticeState* waiting = nullptr;
  bool failed = false, pending = false;
  for (const NoticeState& s : states) {
    if (s.state == "waiting" && (!waiting || s.next_at < waiting->next_at)) waiting = &s;
    failed = failed || s.state == "failed";
    pending = pending || s.state == "pending";
  }
  if (failed) return "failed";
  if (pending) return "waiting";
  // Never tried yet (next_at 0): due now, not at the epoch's 00:00.
  if (waiting)
    return waiting->next_at > 0 ? "waiting " + UtcTime(waiting->next_at, "%H:%M") : "waiting";
  return "sent";
}

std::string StateLine(const NoticeState& s) {
  const std::string tries = std::to_string(s.attempts) + (s.attempts == 1 ? " try" : " tries");
  if (s.state == "pending") return (s.target.empty() ? "notices" : s.target) + ": waiting, due now";
  if (s.state == "sent") return s.target + ": sent " + UtcTime(s.done_at, "%F %T UTC");
  if (s.state == "failed") return s.target + ": failed after " + tries + ": " + s.error;
  if (s.next_at <= 0) return s.target + ": waiting, due now";
  std::string line = s.target + ": waiting, next try " + UtcTime(s.next_at, "%F %T UTC");
  if (s.attempts > 0) line += " (" + tries + " failed, the last: " + s.error + ")";
  return line;
}

}  // namespace inbox::notify
