/*
 * Finds where one HTTP/1.x request ends in a buffer of received bytes and writes it out again in
 * one plain form. ReadRequest looks for the end of the head, has ParseHead split it, settles how
 * the body is delimited, and takes the body by length or through ReadChunked. The result is whole,
 * refused with a status, or still waiting for bytes. Nothing is kept between calls, so after an
 * unfinished result the same bytes must be passed again from their start with the new ones added.
 */
#include "inbox/request_framing.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace inbox {
namespace {

// A Range header with more elements than this fails RangeAllowed and is left out of the rewritten
// request.
constexpr size_t kMaxRanges = 4;
// A chunk's size line with its extensions, and all trailers together.
constexpr size_t kChunkLineBytes = 1024;
constexpr size_t kTrailerBytes = 4096;

using State = Framed::State;

Framed Refused(int status, std::string_view why) {
  Framed framed;
  framed.state = State::kRefused;
  framed.status = status;
  framed.why = why;
  return framed;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}
// A field's value: visible ASCII, spaces, tabs and bytes past ASCII; never
// NUL, CR, LF or another control byte.
bool IsFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    // Without the cast, bytes past ASCII would be negative where char is signed and would fail the
    // test against 0x20.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
// The elements of a comma-separated list, trimmed, empty ones skipped.
std::vector<std::string_view> Elements(std::string_view list) {
  // The elements are views into the caller's text, so that text must outlive them. "a, ,b" gives
  // "a" and "b".
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view element = Trimmed(list.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}
bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One "name: value" line, checked: nothing between the name and its colon,
// no folded lines, no control bytes.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // The name is not trimmed: a space before the colon, or at the start of a folded line, stays in
  // it and fails IsToken.
  name = line.substr(0, colon);
  value = Trimmed(line.substr(colon + 1));
  return IsToken(name) && IsFieldValue(value);
}

// Everything here is a view into the bytes given to ReadRequest, valid as long as they are.
struct Head {
  std::string_view method, target, version;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// The request line and the fields of `head` (its lines without the blank
// one); 0 when they are sound, else the status to refuse with.
int ParseHead(std::string_view head, const FramingLimits& limits, Head& out) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // Splits at the first and the last space, so further spaces fall into the target, where the
  // character check refuses them: "GET /a b HTTP/1.1" has the target "/a b" and gets 400. A line
  // with a single space has first equal to second.
  const size_t first = line.find(' ');
  const size_t second = line.rfind(' ');
  if (first == std::string_view::npos || first == second) return 400;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  out.version = line.substr(second + 1);
  if (!IsToken(out.method) || out.target.empty()) return 400;
  if (out.target.size() > limits.target_bytes) return 414;
  for (const char ch : out.target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return 400;
  }
  if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") {
    // A well-formed version such as "HTTP/2.0" gets 505; anything else, such as "HTTP/x", is
    // malformed and gets 400.
    const bool http = out.version.size() == 8 && out.version.starts_with("HTTP/") &&
                      Digits(out.version.substr(5, 1)) && out.version[6] == '.' &&
                      Digits(out.version.substr(7, 1));
    return http ? 505 : 400;
  }
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    std::string_view name, value;
    if (!SplitField(field, name, value)) return 400;
    // Tested before adding, so exactly header_count fields are accepted and the next one is
    // refused.
    if (out.fields.size() >= limits.header_count) return 431;
    out.fields.emplace_back(name, value);
  }
  return 0;
}

// A chunked body from `bytes`: the body de-chunked and how many bytes it
// took, or incomplete, or the status to refuse with.
struct Chunked {
  State state = State::kIncomplete;
  int status = 0;
  std::string body;
  size_t used = 0;
};
// Takes "5;x", CR LF, "hello", CR LF, "0", CR LF, CR LF like this: the size line ends at 3, the
// data runs from 5 to 10, the next size line starts at 12, the trailers at 15, and used is 17. The
// count starts at the body, not at the request.
Chunked ReadChunked(std::string_view bytes, size_t body_bytes) {
  Chunked out;
  auto refuse = [&out](int status) {
    out.state = State::kRefused;
    out.status = status;
    return out;
  };
  size_t at = 0;
  for (;;) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) {
      // A size line that has not ended yet is bounded too, or a sender could make the buffer grow
      // without ever finishing it.
      if (bytes.size() - at > kChunkLineBytes) return refuse(400);
      return out;
    }
    const std::string_view line = bytes.substr(at, end - at);
    if (line.size() > kChunkLineBytes) return refuse(400);
    size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
      ++digits;
    if (digits == 0) return refuse(400);
    // Extensions are allowed and ignored; anything else after the size is not.
    const std::string_view extension = line.substr(digits);
    // Blanks may stand before the ";", as in "5 ;x", but "5 " with nothing after the blank is
    // refused.
    if (!extension.empty() && (!Trimmed(extension).starts_with(';') || !IsFieldValue(extension)))
      return refuse(400);
    // Eight hex digits reach at most 4294967295, so the 64-bit sums below cannot overflow. Leading
    // zeros count as digits as well.
    if (digits > 8) return refuse(413);
    uint64_t size = 0;
    std::from_chars(line.data(), line.data() + digits, size, 16);
    at = end + 2;
    if (size == 0) break;
    // Judged by the announced size, before the chunk's data is waited for, so an oversized chunk
    // is refused as soon as its size line is in.
    if (out.body.size() + size > body_bytes) return refuse(413);
    // The 2 is the CR LF after the data, which must have arrived before the chunk is taken.
    if (bytes.size() < at + size + 2) return out;
    if (bytes.substr(at + size, 2) != "\r\n") return refuse(400);
    out.body.append(bytes.substr(at, size));
    at += size + 2;
  }
  // Trailers: checked as fields, then dropped.
  const size_t trailers_start = at;
  // An empty line ends the trailers, and with them the body; with no trailers it comes at once.
  // The limit is measured from trailers_start, over all trailer lines together.
  for (;;) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) {
      if (bytes.size() - trailers_start > kTrailerBytes) return refuse(431);
      return out;
    }
    if (end - trailers_start > kTrailerBytes) return refuse(431);
    if (end == at) {
      out.state = State::kWhole;
      out.used = end + 2;
      return out;
    }
    std::string_view name, value;
    if (!SplitField(bytes.substr(at, end - at), name, value)) return refuse(400);
    at = end + 2;
  }
}

// Decides two things in ReadRequest: whether a missing length is refused with 411, and whether the
// body is passed on. The comparison is case-sensitive.
bool TakesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// True for a single range of any form, or for up to kMaxRanges ranges with both ends given that do
// not overlap. A false result does not refuse the request: ReadRequest drops the header and the
// request goes on without it.
bool RangeAllowed(std::string_view value) {
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos || Lower(Trimmed(value.substr(0, equals))) != "bytes")
    return false;
  const std::vector<std::string_view> ranges = Elements(value.substr(equals + 1));
  if (ranges.empty() || ranges.size() > kMaxRanges) return false;
  std::vector<std::pair<uint64_t, uint64_t>> explicit_ranges;
  for (const std::string_view range : ranges) {
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view first = range.substr(0, dash), last = range.substr(dash + 1);
    // At most 18 digits keeps each number within 64 bits, so the conversions below cannot
    // overflow.
    if ((!first.empty() && !Digits(first)) || (!last.empty() && !Digits(last)) ||
        (first.empty() && last.empty()) || first.size() > 18 || last.size() > 18)
      return false;
    if (first.empty() || last.empty()) {
      // Open or from the end: where it lies depends on the file's size.
      if (ranges.size() > 1) return false;
      continue;
    }
    uint64_t from = 0, to = 0;
    std::from_chars(first.data(), first.data() + first.size(), from);
    std::from_chars(last.data(), last.data() + last.size(), to);
    if (from > to) return false;
    explicit_ranges.emplace_back(from, to);
  }
  std::sort(explicit_ranges.begin(), explicit_ranges.end());
  // Once sorted by start, comparing neighbours finds any overlap. Ends are inclusive: 0-99 with
  // 100-199 passes, while 0-99 with 50-149 fails because 50 <= 99.
  for (size_t i = 1; i < explicit_ranges.size(); ++i)
    if (explicit_ranges[i].first <= explicit_ranges[i - 1].second) return false;
  return true;
}

Framed ReadRequest(std::string_view bytes, const FramingLimits& limits) {
  // Empty lines before a request are allowed (some clients send one after a
  // body); a few only.
  size_t start = 0;
  while (start < 8 && bytes.substr(start, 2) == "\r\n") start += 2;
  // At most four empty lines were skipped; a fifth is left in place and ends in a refusal.
  // head_end still counts from the start of bytes, so used covers the skipped lines too.
  const size_t head_end = bytes.find("\r\n\r\n", start);
  if (head_end == std::string_view::npos) {
    if (bytes.size() - start > limits.head_bytes) return Refused(431, "headers too large");
    // A NUL, or a line ended by a bare LF (whose blank line would never
    // come), is refused before the rest arrives.
    const std::string_view partial = bytes.substr(start);
    if (partial.find('\0') != std::string_view::npos)
      return Refused(400, "a control byte in the request");
    for (size_t lf = partial.find('\n'); lf != std::string_view::npos;
         lf = partial.find('\n', lf + 1))
      if (lf == 0 || partial[lf - 1] != '\r') return Refused(400, "a line not ended by CRLF");
    return {};
  }
  // The same limit again, for a head that arrived complete and so never passed through the branch
  // above.
  if (head_end - start > limits.head_bytes) return Refused(431, "headers too large");
  Head head;
  if (const int status = ParseHead(bytes.substr(start, head_end - start), limits, head))
    return Refused(status, status == 431   ? "headers too large"
                           : status == 414 ? "path too long"
                           : status == 505 ? "HTTP version not supported"
                                           : "malformed request");
  const bool http11 = head.version == "HTTP/1.1";
  size_t hosts = 0;
  bool has_length = false, has_coding = false;
  std::string_view length_text, expect, range;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head.fields) {
    const std::string lower = Lower(name);
    if (lower == "host") {
      ++hosts;
    } else if (lower == "content-length") {
      for (const std::string_view element : Elements(value)) {
        if (!Digits(element)) return Refused(400, "a malformed Content-Length");
        // Repeats are accepted when their text is the same: "5, 5" passes, "5, 05" does not,
        // though the numbers are equal.
        if (has_length && element != length_text)
          return Refused(400, "two different Content-Lengths");
        has_length = true;
        length_text = element;
      }
      if (!has_length) return Refused(400, "a malformed Content-Length");
    } else if (lower == "transfer-encoding") {
      has_coding = true;
      for (const std::string_view element : Elements(value)) codings.push_back(element);
    } else if (lower == "expect") {
      expect = value;
    } else if (lower == "range") {
      if (!range.empty()) return Refused(400, "two Range headers");
      range = value;
    }
  }
  if (hosts > 1 || (http11 && hosts == 0)) return Refused(400, "Host missing or repeated");
  // Each of the two headers gives its own end of the body, and they could disagree, so neither is
  // preferred.
  if (has_length && has_coding) return Refused(400, "Content-Length with Transfer-Encoding");
  if (has_coding && !http11) return Refused(400, "Transfer-Encoding in HTTP/1.0");

  const size_t body_start = head_end + 4;
  Framed framed;
  std::string body;
  if (has_coding) {
    // The body's end can be found only when chunked is the last coding: "chunked, gzip" gets 400
    // here, while "gzip, chunked" has a known end but a coding that is not undone, hence 501
    // below.
    if (codings.empty() || Lower(codings.back()) != "chunked")
      return Refused(400, "a body whose end cannot be told");
    if (codings.size() > 1) return Refused(501, "a transfer coding other than chunked");
    const Chunked chunked = ReadChunked(bytes.substr(body_start), limits.body_bytes);
    if (chunked.state == State::kRefused)
      return Refused(chunked.status, chunked.status == 413   ? "over 16 KiB"
                                     : chunked.status == 431 ? "trailers too large"
                                                             : "malformed chunked body");
    if (chunked.state == State::kIncomplete) {
      // Set while the body is unfinished, because a client that sent Expect may be holding the
      // body back until it is told to go on.
      framed.wants_continue = !expect.empty();
      return framed;
    }
    body = chunked.body;
    framed.used = body_start + chunked.used;
  } else if (has_length) {
    uint64_t length = 0;
    const auto [end, error] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    // The text is known to be digits, so an error here means a number too large for 64 bits, which
    // is over the limit in any case.
    if (error != std::errc() || length > limits.body_bytes) return Refused(413, "over 16 KiB");
    if (bytes.size() - body_start < length) {
      framed.wants_continue = !expect.empty();
      return framed;
    }
    body = bytes.substr(body_start, length);
    framed.used = body_start + length;
  } else {
    // Other methods without a length have no body, and the request ends with its head.
    if (TakesBody(head.method)) return Refused(411, "the body's length is not given");
    framed.used = body_start;
  }
  if (!expect.empty() && Lower(expect) != "100-continue")
    return Refused(417, "an expectation this server does not meet");

  // The request as handed on.
  std::string& out = framed.request;
  out.reserve(head_end - start + body.size() + 64);
  out.append(head.method).append(" ").append(head.target).append(" ").append(head.version);
  out.append("\r\n");
  for (const auto& [name, value] : head.fields) {
    const std::string lower = Lower(name);
    // The body is handed on already de-chunked and under a new Content-Length, so the headers that
    // described its old transfer must go; keeping them would contradict the bytes that follow.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "expect" ||
        lower == "trailer" || (lower == "range" && !RangeAllowed(value)))
      continue;
    // With no proxy in front, these fields come from the client itself and say nothing reliable
    // about where the request came from.
    if (!limits.behind_proxy &&
        (lower == "x-forwarded-for" || lower == "x-forwarded-host" || lower == "x-forwarded-proto"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (TakesBody(head.method)) {
    // Written from the body actually read, so the rewritten request has one length, whichever way
    // the original gave it.
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.append(body);
  } else {
    out.append("\r\n");  // a body of a GET or the like: read, and dropped
  }
  framed.state = State::kWhole;
  return framed;
}

}  // namespace inbox
