#pragma once
// What the sysop's pages read from a request's headers besides what the HTTP
// library parses: a cookie's value and where a form post came from.
#include <string>
#include <string_view>

namespace inbox {

// The value of cookie `name` in a Cookie header ("a=1; name=value"); empty
// when it is not there.
std::string CookieValue(std::string_view cookie_header, std::string_view name);

// The value of field `name` in a form's urlencoded body ("a=1&name=v%20w"),
// decoded; empty when it is not there. Only the body: a token or password in
// the URL is never taken.
std::string FormValue(std::string_view body, std::string_view name);

// True when an Origin or Referer value ("https://host:port/...") names
// `host` ("host:port" as in a Host header), ignoring case.
bool NamesHost(std::string_view origin_or_referer, std::string_view host);

}  // namespace inbox
