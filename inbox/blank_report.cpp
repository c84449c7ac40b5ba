#include "inbox/blank_report.h"

#include <algorithm>

#include "appform/forms.h"

namespace inbox {
namespace {

// The report a form writes with no answer given: each label alone, the
// phone numbers' three empty parts joined by "-".
std::string EmptyReport(const FormDefinition& form) {
  std::string text;
  for (int i = 0; i < form.line_count; ++i) {
    const ReportLine& line = form.report[i];
    if (line.separator)
      text.append(reinterpret_cast<const char*>(SeparatorLine), kSeparatorLength);
    else
      text += line.label;
    if (!line.separator && line.answer_count > 1) text += std::string(line.answer_count - 1, '-');
    text += "\r\n";
  }
  return text;
}

}  // namespace

const std::array<std::string, 3>& BlankReports() {
  static const std::array<std::string, 3> kEmpty = {EmptyReport(ArtistForm), EmptyReport(CoderForm),
                                                    EmptyReport(DistributionForm)};
  return kEmpty;
}

bool IsBlankReport(std::string_view body) {
  const auto& empty = BlankReports();
  return std::find(empty.begin(), empty.end(), body) != empty.end();
}

}  // namespace inbox
