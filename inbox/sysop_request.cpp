/*
 * Cuts header values apart with string views: one function picks a cookie out, the other compares
 * the host inside a URL with a given one.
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
    // The '=' must follow the name directly, so a search for "a" skips "ab=1"; the first match
    // wins.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
  }
  return "";
}

bool NamesHost(std::string_view origin_or_referer, std::string_view host) {
  const size_t scheme = origin_or_referer.find("://");
  // An Origin of "null" has no "://" and so names no host.
  if (scheme == std::string_view::npos || host.empty()) return false;
  std::string_view named = origin_or_referer.substr(scheme + 3);
  named = named.substr(0, named.find('/'));
  return std::equal(named.begin(), named.end(), host.begin(), host.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace inbox
