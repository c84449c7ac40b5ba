// libFuzzer over the inbox's report check: the first byte picks the answer
// file's name, the rest is the body. An accepted body is a whole report of
// that file's forms (every line ends CR LF, as many lines as the form has, no
// control key in it, a handle that fits its field) and is refused under the
// other name; a refused one says which line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appform/forms.h"
#include "inbox/report_check.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t Count(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool art = data[0] % 2 == 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const inbox::ReportCheck check = inbox::CheckReport(art ? "ART.VXA" : "DISTRO.VXA", body);
  if (!check.ok) {
    Check(check.message.rfind("line ", 0) == 0);
    return 0;
  }
  const FormDefinition& form = check.form == "artist"  ? ArtistForm
                               : check.form == "coder" ? CoderForm
                                                       : DistributionForm;
  Check(std::string_view(form.answer_file_name) == (art ? "ART.VXA" : "DISTRO.VXA"));
  Check(body.size() >= 2 && body.substr(body.size() - 2) == "\r\n");
  Check(Count(body, "\r\n") == form.line_count);
  Check(Count(body, "\r") == form.line_count && Count(body, "\n") == form.line_count);
  for (char c : std::string_view("\0\x08\x09\x1b", 4))
    Check(body.find(c) == std::string_view::npos);
  Check(check.handle.size() <= form.fields[0].max_length);
  Check(check.message.empty());
  Check(!inbox::CheckReport(art ? "DISTRO.VXA" : "ART.VXA", body).ok);
  return 0;
}
