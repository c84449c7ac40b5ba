// libFuzzer over the two readings the inbox's server makes of a request
// before httplib parses it: how much of what has arrived a worker waits for,
// and the proxy's address taken from X-Forwarded-For. The first byte picks
// the body limit; the rest is what the socket gave (and the header's value).
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inbox/gated_server.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t body_bytes = static_cast<size_t>(data[0]) * 64;
  const std::string_view peeked(reinterpret_cast<const char*>(data + 1), size - 1);

  // Nothing until the blank line; then at least the headers, and at most a
  // body of the limit beyond them.
  const size_t wanted = inbox::RequestBytesWanted(peeked, body_bytes);
  const size_t end = peeked.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    Check(wanted == 0);
  } else {
    Check(wanted >= end + 4 && wanted <= end + 4 + body_bytes);
  }

  // Whatever the header says, the address kept is one short, trimmed entry
  // without a comma, or the socket's.
  httplib::Request req;
  req.remote_addr = "192.0.2.1";
  req.headers.emplace("X-Forwarded-For", std::string(peeked));
  inbox::UseForwardedAddress(req);
  const std::string& address = req.remote_addr;
  Check(address.size() <= 64);
  Check(address.find(',') == std::string::npos);
  if (!address.empty()) {
    Check(address.front() != ' ' && address.front() != '\t');
    Check(address.back() != ' ' && address.back() != '\t');
  }
  return 0;
}
