// The key script and every setting's value check over any text: no input may
// crash or read out of bounds, and what is taken must hold what it says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/settings/key_script.h"
#include "platform/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<KeyItem> items;
  std::string why;
  if (!ParseKeyScript(text, items, why) && why.empty()) std::abort();
  // The environment holds no NUL: a value ends at the first.
  const std::string value = text.substr(0, text.find('\0'));
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& info = kSettings[i];
    // The file kinds would open files by the fuzzer's names.
    if (info.kind == SettingKind::kFile || info.kind == SettingKind::kKeyScriptFile) continue;
    SettingValue parsed;
    why.clear();
    if (ParseSetting(info, value.c_str(), parsed, why)) {
      if (info.kind == SettingKind::kNumber &&
          (parsed.number < info.min || parsed.number > info.max))
        std::abort();
      if (info.kind == SettingKind::kChoice && parsed.canonical == nullptr) std::abort();
      // An address taken splits into a host, a port and a path from its root.
      HttpUrl url;
      if (info.kind == SettingKind::kHttpUrl &&
          (!ParseHttpUrl(value.c_str(), url) || url.host.empty() || url.port == 0 ||
           (!url.path.empty() && (url.path.front() != '/' || url.path.back() == '/'))))
        std::abort();
    } else if (why.find(info.name) == std::string::npos && info.kind != SettingKind::kKeyScript) {
      std::abort();  // a refusal names the setting
    }
  }
  return 0;
}
