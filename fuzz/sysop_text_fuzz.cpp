// What the sysop's pages make of outside bytes: an answer shown as HTML text
// is valid UTF-8 with no markup and no control code in it, every line break
// of the answer and no other; a cookie's value and a post's origin are read
// within the header they came in.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inbox/report_text.h"
#include "inbox/sysop_request.h"
#include "platform/runtime/utf8.h"

namespace {

void CheckShownAsText(std::string_view answer) {
  const std::string shown = inbox::HtmlEscape(inbox::TextFromCp437(answer));
  size_t breaks = 0;
  for (char c : answer) breaks += c == '\n';
  for (size_t i = 0; i < shown.size();) {
    const char c = shown[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') std::abort();
    if (c == '\n') --breaks;
    if (c == '&') {
      const std::string_view rest = std::string_view(shown).substr(i);
      if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
          !rest.starts_with("&quot;") && !rest.starts_with("&#39;"))
        std::abort();
    }
    if (Utf8Next(shown.data(), shown.size(), i) == kUtf8Malformed) std::abort();
  }
  // A lone CR shows as its symbol; only LF, alone or after CR, breaks a line.
  if (breaks != 0) std::abort();
}

void CheckHeaders(std::string_view cookie_header, std::string_view origin, std::string_view host) {
  const std::string value = inbox::CookieValue(cookie_header, "vexa_session");
  if (value.find(';') != std::string::npos) std::abort();
  if (!value.empty() && cookie_header.find("vexa_session=" + value) == std::string_view::npos)
    std::abort();
  if (inbox::NamesHost(origin, host)) {
    // The host stands whole after the scheme, up to the path.
    const size_t at = origin.find("://");
    if (at == std::string_view::npos || host.empty()) std::abort();
    const std::string_view named = origin.substr(at + 3);
    if (named.size() < host.size() || (named.size() > host.size() && named[host.size()] != '/'))
      std::abort();
    for (size_t i = 0; i < host.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(named[i])) !=
          std::tolower(static_cast<unsigned char>(host[i])))
        std::abort();
  }
}

}  // namespace

// The input: a Cookie header, an Origin and a Host, each ended by a NUL, then
// an answer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const size_t end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  }
  CheckHeaders(parts[0], parts[1], parts[2]);
  CheckShownAsText(input);
  CheckShownAsText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
