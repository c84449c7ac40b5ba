/*
 * Turns environment variables into checked values, driven by one table whose rows give each
 * variable's kind, limits and default. A lookup goes from the enumerator to its row, from the row
 * to the environment text, and through `ParseSetting`, whose switch on the kind picks the rule; a
 * refused value ends the process with a message on standard error. Nothing is cached, so each
 * lookup reads and checks the environment again. The program's name in those messages is shared
 * state that `CheckSettings` sets, so that call belongs before the first lookup.
 */
#include "platform/settings/settings.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/settings/key_script.h"

// `SettingInfoOf` uses the enumerator as the index here, so a new row goes at its enumerator's
// position; two swapped rows would still compile and give each setting the other's rule. A number
// row needs its `max`, since without one only 0 would pass.
const SettingInfo kSettings[] = {
    {.name = "VPC_FRONTEND",
     .kind = SettingKind::kChoice,
     .choices = {"window", "terminal", "headless"},
     .default_value = "chosen: a window, else the terminal, else headless",
     .help = "the front end"},
    {.name = "VPC_WINDOW_RENDER",
     .kind = SettingKind::kChoice,
     .choices = {"gpu", "surface", "sdl-surface"},
     .default_value = "`gpu` with a GPU, else `surface`",
     .help = "how the window's frames reach the screen"},
    {.name = "VPC_TERMINAL_COLOURS",
     .kind = SettingKind::kChoice,
     .choices = {"24bit", "256", "16"},
     .default_value = "what the terminal announces, `16` on a BBS terminal",
     .help = "the terminal's colours"},
    // Well under 2 MB/s, yet a full screen every frame or two.
    {.name = "VPC_TERMINAL_RATE",
     .kind = SettingKind::kByteRate,
     .max = 1'000'000'000'000,
     .number = 1'500'000,
     .values = "bytes a second (`1500000`, `1500k`, `1.5M`), `0` for no limit",
     .default_value = "`1500000`",
     .help = "the terminal's byte budget"},
    // One and a half steps of the DAC's six bits: differences the eye does not
    // tell apart, and a quarter of the show's stream.
    {.name = "VPC_TERMINAL_TOLERANCE",
     .kind = SettingKind::kNumber,
     .max = 255,
     .number = 6,
     .values = "`0` to `255`",
     .default_value = "`6`",
     .help = "24-bit graphics: colour drift per channel left unsent (`0`: exact)"},
    {.name = "VPC_TERMINAL_CHARSET",
     .kind = SettingKind::kChoice,
     .choices = {"cp437", "ibm437", "utf8", "utf-8"},
     .default_value = "from `TERM`",
     .help = "code page 437 and ANSI-BBS, or xterm's dialect"},
    {.name = "VPC_TERMINAL_TELNET",
     .kind = SettingKind::kChoice,
     .choices = {"0", "1"},
     .default_value = "`0`",
     .help = "`1`: the socket on standard input carries telnet: the door asks for character mode "
             "and answers the client's options"},
    {.name = "VPC_KEYS",
     .kind = SettingKind::kKeyScript,
     .values = "a key script",
     .default_value = "none",
     .help = "headless: the keys to type"},
    {.name = "VPC_KEYS_FILE",
     .kind = SettingKind::kKeyScriptFile,
     .values = "a file name",
     .default_value = "none",
     .help = "headless: a file holding the key script (before `VPC_KEYS`)"},
    {.name = "VPC_LINGER_MS",
     .kind = SettingKind::kNumber,
     .max = UINT64_MAX / 1000 / 2,
     .number = 30'000,
     .values = "milliseconds",
     .default_value = "`30000`",
     .help = "headless: virtual time a program may run after its script"},
    {.name = "VPC_SNAP_AT_EXIT",
     .kind = SettingKind::kFile,
     .values = "a `.png` file name",
     .default_value = "none",
     .help = "headless: a picture of the screen as the program ends"},
    {.name = "VPC_DUMP_AT_EXIT",
     .kind = SettingKind::kFile,
     .values = "a file name",
     .default_value = "none",
     .help = "headless: the machine state as the program ends"},
    {.name = "VPC_AUDIO_CAPTURE",
     .kind = SettingKind::kFile,
     .values = "a `.wav` file name",
     .default_value = "none",
     .help = "headless: everything the sound output played"},
    // The recorder picks its formats by these endings.
    {.name = "VPC_RECORD",
     .kind = SettingKind::kFile,
     .choices = {".mkv", ".mp4", ".webm"},
     .values = "a `.mkv`, `.mp4` or `.webm` file name",
     .default_value = "none",
     .help = "headless: a video of the run"},
    {.name = "VPC_STATS",
     .kind = SettingKind::kFile,
     .values = "a file name",
     .default_value = "none",
     .help = "window and terminal: a line a second about the frames shown"},
    {.name = "VPC_VERBOSE",
     .kind = SettingKind::kChoice,
     .choices = {"0", "1"},
     .default_value = "`0`",
     .help = "`1`: at exit, figures of the front end on standard error"},
    {.name = "VPC_INBOX",
     .kind = SettingKind::kHttpUrl,
     .values = "`http://host[:port][/path]` or `https://...`",
     .default_value = "none",
     .help = "each answer file a program writes is also sent to this inbox"},
};
const int kSettingCount = static_cast<int>(std::size(kSettings));
// Stops the build when a row or an enumerator is added without its partner. It relies on `kInbox`
// being the last enumerator and compares the count, not the order.
static_assert(std::size(kSettings) == static_cast<size_t>(Setting::kInbox) + 1);

namespace {

// Stands until `CheckSettings` replaces it. Only the pointer is kept, so the string it gets must
// live as long as settings are read.
const char* ProgramName = "vpc";

// "a, b or c".
std::string Listed(const char* const (&choices)[kMaxSettingChoices]) {
  // Stops at the first nullptr or at the array's end, so a row that uses all five places needs no
  // terminator.
  int count = 0;
  while (count < kMaxSettingChoices && choices[count] != nullptr) ++count;
  std::string text;
  for (int i = 0; i < count; ++i) {
    // With three choices, i = 1 adds a comma and i = 2, where i + 1 equals the count, adds the
    // word: "window, terminal or headless".
    if (i > 0) text += i + 1 == count ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

bool Digits(std::string_view text) {
  // Without this an empty text would pass the loop, and "1.k" would count as having a fraction.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal whole number no greater than `max`.
bool Decimal(std::string_view text, uint64_t max, uint64_t& number) {
  return WholeNumber(text, max, number, false);
}

// 1500000, 1500k, 1.5M: a whole number of bytes, with k for thousands and M
// for millions; a fraction only before k or M, and only as far as it makes
// whole bytes.
bool ByteRate(std::string_view text, uint64_t max, uint64_t& number) {
  uint64_t scale = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'M')) {
    scale = text.back() == 'k' ? 1000 : 1'000'000;
    text.remove_suffix(1);
  }
  std::string_view whole = text, fraction;
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    // Without k or M the text counts single bytes, which cannot be split, so "1.0" is refused as
    // well.
    if (scale == 1) return false;
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    // Six digits keep `part * scale` below 10^12, far inside 64 bits.
    if (!Digits(fraction) || fraction.size() > 6) return false;
  }
  uint64_t units = 0;
  // The limit is divided by the scale first, so `units * scale` below can neither overflow nor
  // exceed `max`.
  if (!Decimal(whole, max / scale, units)) return false;
  uint64_t part = 0, denominator = 1;
  for (char c : fraction) {
    part = part * 10 + static_cast<uint64_t>(c - '0');
    denominator *= 10;
  }
  // 1.5M has part 5 and denominator 10: 5,000,000 divides evenly and adds 500,000 bytes. 1.2345k
  // has 2345 and 10,000: 2,345,000 leaves 5000 over, half a byte, and is refused.
  if (part * scale % denominator != 0) return false;
  number = units * scale + part * scale / denominator;
  // The fraction can still pass the limit: with a `max` of 10^12, 1000000.5M gets through the
  // check of its whole part and fails here.
  return number <= max;
}

// Case is ignored, and the text must be longer than the ending, so ".mkv" alone is no file name.
// `strcasecmp` reads up to a NUL, so `text` has to reach the end of a C string, as it does from
// `ParseSetting`.
bool EndsWithAny(std::string_view text, const char* const (&endings)[kMaxSettingChoices]) {
  for (const char* ending : endings) {
    const size_t n = ending != nullptr ? std::strlen(ending) : 0;
    if (n > 0 && text.size() > n && strcasecmp(text.data() + text.size() - n, ending) == 0)
      return true;
  }
  return false;
}

// The result points into the environment itself and holds only until the variable is changed
// there.
const char* Environment(const SettingInfo& info) {
  const char* text = std::getenv(info.name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

// Checks the setting as the environment has it; stops the program on a bad value.
SettingValue Checked(const SettingInfo& info, const char* text) {
  SettingValue value;
  // The row's default goes in before the text is looked at, so an unset number setting returns it
  // without any parsing.
  value.number = info.number;
  if (text == nullptr) return value;
  std::string why;
  if (!ParseSetting(info, text, value, why)) {
    // A key script can be long: its bad item is named instead.
    const bool script = info.kind == SettingKind::kKeyScript;
    // VPC_VERBOSE=maybe gives "vpc: bad setting VPC_VERBOSE=maybe: VPC_VERBOSE takes 0 or 1". For
    // a key script the equals sign and the text are left out.
    std::fprintf(stderr, "%s: bad setting %s%s%s: %s\n", ProgramName, info.name, script ? "" : "=",
                 script ? "" : text, why.c_str());
    std::exit(kBadSettingStatus);
  }
  return value;
}

// Compares ASCII ranges, so the answer does not change with the locale as that of `isalnum` may.
bool HostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// What a path may hold without escaping: letters, digits and -._~!$&'()*+,;=:@%/
bool PathCharacter(char c) {
  // `strchr` would also find the NUL that ends its list, but the path is cut from a C string and
  // holds none.
  return HostCharacter(c) || std::strchr("_~!$&'()*+,;=:@%/", c) != nullptr;
}

}  // namespace

bool ParseHttpUrl(const char* text, HttpUrl& url) {
  std::string_view rest = text;
  const bool https = strncasecmp(text, "https://", 8) == 0;
  if (!https && strncasecmp(text, "http://", 7) != 0) return false;
  rest.remove_prefix(https ? 8 : 7);
  const size_t slash = rest.find('/');
  // Without a slash the position is npos, and `substr` then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  std::string_view host = authority, port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    // [IPv6]: hexadecimal digits, colons and dots between the brackets.
    const size_t close = authority.find(']');
    // The shortest form let through is "[::]", whose closing bracket is at index 3.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : authority.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
  } else {
    // Splits at the first colon, so an IPv6 address without brackets such as "::1" leaves an empty
    // host and is refused below.
    const size_t colon = authority.find(':');
    has_port = colon != std::string_view::npos;
    if (has_port) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!HostCharacter(c)) return false;
  }
  // The scheme's port stays when none is given. A given one is at most 65535, so the cast to 16
  // bits further down loses nothing.
  uint64_t number = https ? 443 : 80;
  if (has_port && (!Decimal(port, 65535, number) || number == 0)) return false;
  for (char c : path)
    if (!PathCharacter(c)) return false;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // `url` is written only after the last check, so a refused address leaves it as it was. The path
  // has lost all its closing slashes: "/" became "" and "/a//" became "/a".
  url.https = https;
  url.host = std::string(host);
  url.port = static_cast<uint16_t>(number);
  url.path = std::string(path);
  return true;
}

const SettingInfo& SettingInfoOf(Setting setting) {
  return kSettings[static_cast<int>(setting)];
}

// The choice and number kinds write into `value`; the file, address and key script kinds only
// check and leave it alone. After a failure `value.number` may already be overwritten, so it is of
// use only when the result is true.
bool ParseSetting(const SettingInfo& info, const char* text, SettingValue& value,
                  std::string& why) {
  const std::string_view given = text;
  const std::string name = info.name;
  switch (info.kind) {
    case SettingKind::kChoice:
      for (const char* choice : info.choices) {
        if (choice != nullptr && strcasecmp(text, choice) == 0) {
          // Keeps the table's spelling, so "GPU" becomes "gpu" and `SettingIs` can compare
          // exactly.
          value.canonical = choice;
          return true;
        }
      }
      why = name + " takes " + Listed(info.choices);
      return false;
    case SettingKind::kNumber:
      if (Decimal(given, info.max, value.number) && value.number >= info.min) return true;
      why = name + " takes a whole number from " + std::to_string(info.min) + " to " +
            std::to_string(info.max);
      return false;
    case SettingKind::kByteRate:
      if (ByteRate(given, info.max, value.number)) return true;
      why = name +
            " takes a whole number of bytes a second: 1500000, or with k for thousands and M "
            "for millions (1500k, 1.5M); 0 for no limit";
      return false;
    case SettingKind::kFile:
      // Looks at the name's ending only; the file is not opened here. A row without endings takes
      // any name.
      if (info.choices[0] == nullptr || EndsWithAny(given, info.choices)) return true;
      why = name + " takes a file name ending in " + Listed(info.choices);
      return false;
    case SettingKind::kHttpUrl: {
      // The parts are thrown away: only the verdict counts here, and `ParseHttpUrl` can be called
      // again for the parts.
      HttpUrl url;
      if (ParseHttpUrl(text, url)) return true;
      why = name +
            " takes http://host[:port][/path] or https://host[:port][/path], such as "
            "http://127.0.0.1:8080";
      return false;
    }
    case SettingKind::kKeyScript:
    case SettingKind::kKeyScriptFile: {
      // For `kKeyScript` the text is the script. For `kKeyScriptFile` it is a file name, and the
      // file is read on each check, so an unreadable one already stops `CheckSettings`.
      std::string script = text;
      if (info.kind == SettingKind::kKeyScriptFile && !ReadKeyScriptFile(text, script, why)) {
        why = name + ": " + why;
        return false;
      }
      std::vector<KeyItem> items;
      if (ParseKeyScript(script, items, why)) return true;
      why = "the key script has " + why;
      return false;
    }
  }
  return false;
}

void CheckSettings(const char* program_name) {
  // Stored before the loop, so that a bad value found there is reported under the caller's name.
  ProgramName = program_name;
  for (const SettingInfo& info : kSettings) Checked(info, Environment(info));
}

const char* SettingText(Setting setting) {
  const SettingInfo& info = SettingInfoOf(setting);
  const char* text = Environment(info);
  const SettingValue value = Checked(info, text);
  // Only choices have a canonical spelling; for the other kinds this is the environment's own
  // text, or nullptr when unset.
  return value.canonical != nullptr ? value.canonical : text;
}

bool SettingIs(Setting setting, const char* choice) {
  const char* text = SettingText(setting);
  // An unset setting matches no choice, not even its default: without VPC_VERBOSE, asking for "0"
  // gives false. `choice` must be spelled as in the table.
  return text != nullptr && std::strcmp(text, choice) == 0;
}

uint64_t SettingNumber(Setting setting) {
  const SettingInfo& info = SettingInfoOf(setting);
  return Checked(info, Environment(info)).number;
}
