/*
 * Writes the manifest of an export and reads it back. The writer puts out a head and then a line
 * for each answer; ReadManifest checks each line by itself and collects faults instead of
 * stopping, so one bad line does not cost the others. Both directions share one time format and
 * one order of fields, which must change together.
 */
#include "inbox/cli/manifest.h"

#include <cctype>
#include <ctime>

namespace inbox::cli {
namespace {

// Also what ReadManifest skips as the head; a line that differs would be read as an entry.
constexpr char kHead[] = "file\treceived\tread\tsender\tsha256";

// A sender is an address; anything that would break the line goes.
std::string Field(const std::string& text) {
  // A tab or line feed in the text becomes '?', so "a<TAB>b" is written "a?b" and the line keeps
  // five fields. Empty text becomes "-", which ReadManifest turns back.
  std::string field;
  for (const char c : text) field += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return field.empty() ? "-" : field;
}

bool IsDigest(const std::string& text) {
  // Import compares digests as text, so upper-case hex is refused here.
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c)))
      return false;
  return true;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    // Empty fields are kept. On the last field tab is npos, and the count is then large enough to
    // take the rest of the line.
    fields.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

}  // namespace

std::string IsoTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "?";
  char text[40];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::optional<int64_t> ParseIsoTime(const std::string& text) {
  if (text.size() != 20) return std::nullopt;
  // With the shape checked first, the stoi calls below get digits only and cannot throw.
  const char* shape = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(8, 2));
  tm.tm_hour = std::stoi(text.substr(11, 2));
  tm.tm_min = std::stoi(text.substr(14, 2));
  tm.tm_sec = std::stoi(text.substr(17, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  // timegm reads the fields as UTC, whatever the local time zone. It turns February 30, 2027 into
  // March 2, which no longer matches the text.
  const int64_t seconds = timegm(&tm);
  // A day past the month's end would move to the next month: not a time.
  if (IsoTime(seconds) != text) return std::nullopt;
  return seconds;
}

void WriteManifestHead(std::ostream& out) {
  out << "# vexa-inbox export: each answer file beside this one, for vexa-inbox import\n"
      << kHead << '\n';
}

void WriteManifestLine(std::ostream& out, const std::string& file, const Answer& answer) {
  out << file << '\t' << IsoTime(answer.received_at) << '\t' << (answer.read ? "read" : "new")
      << '\t' << Field(answer.source) << '\t' << answer.digest << '\n';
}

Manifest ReadManifest(std::istream& in) {
  Manifest manifest;
  std::string line;
  // Skipped lines are counted too, so a fault names the line an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line == kHead) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::vector<std::string> fields = Split(line);
    if (fields.size() != 5) {
      manifest.faults.push_back(where + "not five fields");
      continue;
    }
    ManifestEntry entry;
    entry.file = fields[0];
    const std::optional<int64_t> received = ParseIsoTime(fields[1]);
    // A name with '/' could lead out of the folder that import joins it to.
    if (entry.file.empty() || entry.file.find('/') != std::string::npos) {
      manifest.faults.push_back(where + "not a file's name");
    } else if (!received) {
      manifest.faults.push_back(where + "not a time such as 2027-01-03T17:09:52Z");
    } else if (fields[2] != "read" && fields[2] != "new") {
      manifest.faults.push_back(where + "neither read nor new");
    } else if (!IsDigest(fields[4])) {
      manifest.faults.push_back(where + "not a SHA-256 in hex");
    } else if (manifest.by_file.count(entry.file) != 0) {
      manifest.faults.push_back(where + entry.file + " named twice");
    } else {
      entry.received_at = *received;
      entry.read = fields[2] == "read";
      entry.sender = fields[3] == "-" ? "" : fields[3];
      entry.sha256 = fields[4];
      // The size before push_back is the new entry's index. An index stays right when the vector
      // grows or the Manifest is moved.
      manifest.by_file[entry.file] = manifest.entries.size();
      manifest.entries.push_back(std::move(entry));
    }
  }
  return manifest;
}

}  // namespace inbox::cli
