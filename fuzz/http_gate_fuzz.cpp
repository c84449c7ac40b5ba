// libFuzzer over what the inbox's gate reads of a connection's bytes before
// httplib sees them (the request's framing, the Range it lets through, the
// proxy's address taken from X-Forwarded-For) and a form's field. The first
// byte picks the body limit (its high seven bits) and whether the server is
// behind a proxy (its low bit); the rest is what the socket gave (and the
// header's value).
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inbox/gated_server.h"
#include "inbox/request_framing.h"
#include "inbox/sysop_request.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  inbox::FramingLimits limits;
  limits.body_bytes = static_cast<size_t>(data[0] >> 1) * 256;
  limits.behind_proxy = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  using State = inbox::Framed::State;
  const inbox::Framed framed = inbox::ReadRequest(bytes, limits);
  switch (framed.state) {
    case State::kWhole: {
      Check(framed.used > 0 && framed.used <= bytes.size());
      // What is handed on reads back as itself, whole: no second reading of
      // it can find another request in it, or another body.
      const inbox::Framed again = inbox::ReadRequest(framed.request, limits);
      Check(again.state == State::kWhole);
      Check(again.used == framed.request.size());
      Check(again.request == framed.request);
      // A request is whole only once all of it is there.
      Check(inbox::ReadRequest(bytes.substr(0, framed.used - 1), limits).state != State::kWhole);
      break;
    }
    case State::kRefused:
      Check(framed.status >= 400 && framed.status < 600 && !framed.why.empty());
      break;
    case State::kIncomplete:
      Check(framed.request.empty());
      break;
  }

  // A form's field, decoded, is never longer than the body it came from.
  Check(inbox::FormValue(bytes, "form").size() <= bytes.size());

  // A Range header's value of any bytes is read safely.
  [[maybe_unused]] const bool range_kept = inbox::RangeAllowed(bytes);

  // Whatever the header says, the address kept is one short, trimmed entry
  // without a comma, or the socket's.
  httplib::Request req;
  req.remote_addr = "192.0.2.1";
  req.headers.emplace("X-Forwarded-For", std::string(bytes));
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
