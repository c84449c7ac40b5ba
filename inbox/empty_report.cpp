/*
 * Recognises a blank report by length alone: the form's name picks a definition, whose lines are
 * summed into the byte count to compare with the given size.
 */
#include "inbox/empty_report.h"

#include <string>

#include "appform/forms.h"

namespace inbox {
namespace {

int64_t BlankSize(const FormDefinition& form) {
  int64_t size = 0;
  for (int i = 0; i < form.line_count; ++i) {
    const ReportLine& line = form.report[i];
    size +=
        line.separator ? kSeparatorLength : static_cast<int64_t>(std::string(line.label).size());
    // A 10-byte label with three answers comes to 10 + 2 + 2 = 14 bytes, line end included.
    if (line.answer_count > 1) size += line.answer_count - 1;  // the "-" between answers
    size += 2;                                               // CR LF
  }
  return size;
}

}  // namespace

bool IsEmptyReport(std::string_view form, int64_t size) {
  const FormDefinition* definition = form == "artist"         ? &ArtistForm
                                     : form == "coder"        ? &CoderForm
                                     : form == "distribution" ? &DistributionForm
                                                              : nullptr;
  // An unknown form name left the pointer null, so the test stops before dereferencing it.
  return definition != nullptr && size == BlankSize(*definition);
}

}  // namespace inbox
