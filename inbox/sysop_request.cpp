/*
 * Picks single values out of raw request text: a cookie, a form field, and the host part of an
 * origin. CookieValue and FormValue walk their input pair by pair as views and copy only the value
 * they return; the first match wins. Neither tells a missing name from an empty value, so callers
 * treat both alike.
 */
#include "inbox/sysop_request.h"

#include <algorithm>
#include <cctype>

namespace inbox {

std::string CookieValue(std::string_view cookie_header, std::string_view name) {
  std::string_view rest = cookie_header;
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The character after the name must be "=", so looking for "a" does not stop at "ab=1". Quotes
    // and percent signs in the value are left as they are.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
  }
  return "";
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept as typed rather than refused. "%41+b" becomes "A b" (4 * 16 + 1 =
// 65), while "%4" at the end and "%zz" stay unchanged.
std::string FormDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string FormValue(std::string_view body, std::string_view name) {
  std::string_view rest = body;
  while (!rest.empty()) {
    const size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The name is compared undecoded, so it must be one that a browser sends without escapes.
    // Decoding comes after the split, so an encoded "&" or "=" inside a value does not cut it
    // short.
    if (pair.size() >= name.size() + 1 && pair.starts_with(name) && pair[name.size()] == '=')
      return FormDecoded(pair.substr(name.size() + 1));
  }
  return "";
}

bool NamesHost(std::string_view origin_or_referer, std::string_view host) {
  const size_t scheme = origin_or_referer.find("://");
  if (scheme == std::string_view::npos || host.empty()) return false;
  std::string_view named = origin_or_referer.substr(scheme + 3);
  named = named.substr(0, named.find('/'));
  return std::equal(named.begin(), named.end(), host.begin(), host.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace inbox
