/*
 * Decodes code page 437 bytes into UTF-8 text with plain line breaks, and separately escapes text
 * for HTML.
 */
#include "inbox/report_text.h"

#include <cstdint>

#include "platform/runtime/cp437.h"
#include "platform/runtime/utf8.h"

namespace inbox {

std::string TextFromCp437(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(bytes[i]);
    // Both bytes of a CR LF are consumed for one "\n"; a CR without LF falls through and is
    // decoded like other bytes.
    if (c == '\n' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      if (c == '\r') ++i;
      text += '\n';
      continue;
    }
    Utf8Append(text, UnicodeFromCp437(c));
  }
  return text;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so "&lt;" becomes "&amp;lt;" and shows as typed.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace inbox
