#pragma once
// The settings of the virtual PC: environment variables, each declared once in
// kSettings with its allowed values, default and help. The programs check all
// of them at start (CheckSettings), and --help, the manual pages and the
// README's table are made from the same table.
#include <cstdint>
#include <string>

enum class Setting {
  kFrontEnd,
  kWindowRender,
  kTerminalColours,
  kTerminalRate,
  kTerminalTolerance,
  kTerminalCharset,
  kTerminalTelnet,
  kKeys,
  kKeysFile,
  kLingerMs,
  kSnapAtExit,
  kDumpAtExit,
  kAudioCapture,
  kRecord,
  kStats,
  kVerbose,
  kInbox,
};

enum class SettingKind {
  kChoice,         // one of `choices`, in any case
  kNumber,         // a whole number from `min` to `max`
  kByteRate,       // bytes a second: 1500000, 1500k or 1.5M
  kFile,           // a file name, ending in one of `choices` when they are given
  kKeyScript,      // a key script (key_script.h)
  kKeyScriptFile,  // a file holding a key script
  kHttpUrl,        // http://host[:port][/path] or https://...
};

inline constexpr int kMaxSettingChoices = 5;

// A row of the table, by field name; what a row leaves out is empty.
struct SettingInfo {
  const char* name = nullptr;
  SettingKind kind{};
  // kChoice's values, kFile's endings; then nullptr.
  const char* choices[kMaxSettingChoices] = {};
  uint64_t min = 0, max = 0;  // kNumber, kByteRate
  uint64_t number = 0;        // kNumber's and kByteRate's default
  // The documentation's words, with `code` in backquotes.
  const char* values = nullptr;         // what may be given, when not the choices
  const char* default_value = nullptr;  // what holds without the setting
  const char* help = nullptr;
};

// In the order of Setting.
extern const SettingInfo kSettings[];
extern const int kSettingCount;

const SettingInfo& SettingInfoOf(Setting setting);

// Checks `text` against the setting's allowed values. On a bad value returns
// false and says in `why` what the setting takes. For kChoice `canonical`
// receives the choice as the table spells it, for numbers `number` the value.
struct SettingValue {
  const char* canonical = nullptr;
  uint64_t number = 0;
};
bool ParseSetting(const SettingInfo& info, const char* text, SettingValue& value, std::string& why);

// Checks every setting in the environment; a bad one stops the program with a
// message naming it and what it takes, exit status 2.
void CheckSettings(const char* program_name);

// The value from the environment, checked (a bad one stops the program as
// above). An empty value counts as unset.
// The text as set (a choice as the table spells it), nullptr when unset.
const char* SettingText(Setting setting);
// Whether a choice setting is set to `choice`.
bool SettingIs(Setting setting, const char* choice);
// A number setting's value, its default when unset.
uint64_t SettingNumber(Setting setting);

// An http:// or https:// address as VPC_INBOX takes it, split: `host` as
// written (an IPv6 address with its brackets), `port` (80 or 443 when not
// given), `path` without a trailing slash ("" for none). False when `text` is
// not such an address.
struct HttpUrl {
  bool https = false;
  std::string host;
  uint16_t port = 80;
  std::string path;
};
bool ParseHttpUrl(const char* text, HttpUrl& url);

// The usage error's status, also that of a bad setting.
inline constexpr int kBadSettingStatus = 2;
