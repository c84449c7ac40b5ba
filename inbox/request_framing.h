#pragma once
// Reads one HTTP/1.x request from the bytes a connection has sent, strictly
// (RFC 9112), before any handler sees it: a request is either whole, still
// arriving, or refused with the status to answer before the connection
// closes. A whole request is handed on rewritten to one plain form: its body
// de-chunked with a Content-Length (or dropped, for methods that take none),
// trailers and Expect gone, an unsafe Range dropped, and the proxy's headers
// kept only for a server behind a proxy. What is handed on can therefore
// never be read two ways by whoever parses it next.
#include <cstddef>
#include <string>
#include <string_view>

namespace inbox {

struct FramingLimits {
  size_t head_bytes = 16 * 1024;   // the request line and headers (431 past it)
  size_t body_bytes = 16 * 1024;   // a body, de-chunked (413 past it)
  size_t target_bytes = 8 * 1024;  // the request line's target (414 past it)
  size_t header_count = 100;       // (431 past it)
  // X-Forwarded-For, -Host and -Proto are passed on only behind a proxy;
  // from anyone else they are the client's own word.
  bool behind_proxy = false;
};

struct Framed {
  enum class State { kIncomplete, kWhole, kRefused };
  State state = State::kIncomplete;
  // kWhole: the request as handed on; kRefused: the status and why.
  std::string request;
  int status = 0;
  std::string_view why;
  // kWhole: how many bytes of the input the request took.
  size_t used = 0;
  // kIncomplete: the headers are in and the client waits for "100 Continue"
  // before it sends the body.
  bool wants_continue = false;
};

Framed ReadRequest(std::string_view bytes, const FramingLimits& limits);

// True when a Range header's value may be served as it is: one range of any
// form, or a few explicit ones in order that do not overlap. Any other value
// is dropped, and the whole file goes out with 200.
bool RangeAllowed(std::string_view value);

}  // namespace inbox
