/*
 * Compares a body byte for byte with the report layouts of the three appform forms. CheckReport
 * picks the form by file name and title line, then walks the body one CR LF line at a time,
 * handing each to LineFault, which tests separators, labels and the answers behind them. The first
 * line at fault ends the check with a message naming it; a body that passes yields the form's name
 * and the handle.
 */
#include "inbox/report_check.h"

#include <algorithm>
#include <cstdint>

#include "appform/editor.h"
#include "appform/forms.h"

namespace inbox {
namespace {

struct NamedForm {
  const FormDefinition* form;
  const char* name;
};
const NamedForm kForms[] = {
    {&ArtistForm, "artist"}, {&CoderForm, "coder"}, {&DistributionForm, "distribution"}};

// An answer the form's editor could have produced for field `field`.
bool AnswerFits(const FormDefinition& form, int field, std::string_view answer) {
  // Fields are numbered from 1, so answer 1 is fields[0]. The length is counted in bytes, and an
  // empty answer fits.
  if (answer.size() > form.fields[field - 1].max_length) return false;
  return std::none_of(answer.begin(), answer.end(), [](char c) {
    return std::find(std::begin(RejectedChars), std::end(RejectedChars), static_cast<uint8_t>(c)) !=
           std::end(RejectedChars);
  });
}

// Three answers joined by "-": they may hold "-" themselves, so any split
// whose parts fit their fields will do.
bool PhoneFits(const FormDefinition& form, int first, std::string_view text) {
  // "1-2-3-4" is tried as 1 / 2 / 3-4, then 1 / 2-3 / 4, then 1-2 / 3 / 4, until three parts fit.
  // Text with fewer than two dashes is refused.
  for (size_t a = text.find('-'); a != std::string_view::npos; a = text.find('-', a + 1)) {
    if (!AnswerFits(form, first, text.substr(0, a))) continue;
    for (size_t b = text.find('-', a + 1); b != std::string_view::npos; b = text.find('-', b + 1)) {
      if (AnswerFits(form, first + 1, text.substr(a + 1, b - a - 1)) &&
          AnswerFits(form, first + 2, text.substr(b + 1)))
        return true;
    }
  }
  return false;
}

// Empty when `line` (without its CRLF) is what report line `line_def` can be.
const char* LineFault(const FormDefinition& form, const ReportLine& line_def,
                      std::string_view line) {
  if (line_def.separator) {
    const std::string_view separator(reinterpret_cast<const char*>(SeparatorLine),
                                     kSeparatorLength);
    return line == separator ? nullptr : "not the separator";
  }
  const std::string_view label(line_def.label);
  // substr stops at the line's end, so a line shorter than the label compares unequal here and the
  // cut below cannot start past its end.
  if (line.substr(0, label.size()) != label) return "not the form's label";
  const std::string_view rest = line.substr(label.size());
  switch (line_def.answer_count) {
    case 0:
      return rest.empty() ? nullptr : "text after the label";
    case 1:
      return AnswerFits(form, line_def.first_answer, rest)
                 ? nullptr
                 : "answer too long or with a control key";
    default:
      return PhoneFits(form, line_def.first_answer, rest) ? nullptr
                                                          : "not three answers joined by \"-\"";
  }
}

ReportCheck Refuse(std::string message) {
  ReportCheck check;
  check.message = std::move(message);
  return check;
}

}  // namespace

bool IsAnswerFileName(std::string_view file_name) {
  return std::any_of(std::begin(kForms), std::end(kForms),
                     [&](const NamedForm& f) { return file_name == f.form->answer_file_name; });
}

ReportCheck CheckReport(std::string_view file_name, std::string_view body) {
  // The title line tells the forms sharing a file name apart.
  const size_t title_end = body.find("\r\n");
  const std::string_view title = body.substr(0, title_end);
  const NamedForm* named = nullptr;
  for (const NamedForm& f : kForms) {
    if (file_name == f.form->answer_file_name && title == f.form->report[0].label) named = &f;
  }
  if (named == nullptr)
    return Refuse("line 1: not the title of a form written as " + std::string(file_name));
  const FormDefinition& form = *named->form;

  size_t at = 0;
  for (int i = 0; i < form.line_count; ++i) {
    const std::string line_number = "line " + std::to_string(i + 1) + ": ";
    const size_t end = body.find("\r\n", at);
    if (end == std::string_view::npos)
      return Refuse(line_number + (at == body.size() ? "missing" : "not ended by CR LF"));
    const std::string_view line = body.substr(at, end - at);
    if (const char* fault = LineFault(form, form.report[i], line))
      return Refuse(line_number + fault);
    at = end + 2;
  }
  // Each step passed a CR LF it had found, so at is never beyond the body; equality means nothing
  // follows the last line.
  if (at != body.size())
    return Refuse("line " + std::to_string(form.line_count + 1) + ": more than the form's " +
                  std::to_string(form.line_count) + " lines");

  ReportCheck check;
  check.ok = true;
  check.form = named->name;
  // Line 2 is the handle: its label, then answer 1.
  const std::string_view handle_line = body.substr(title_end + 2);
  // The loop has already matched this label and found the line's end. With a 10-byte label and the
  // CR LF at 15, the handle is the 5 bytes from 10.
  const size_t label = std::string_view(form.report[1].label).size();
  check.handle = std::string(handle_line.substr(label, handle_line.find("\r\n") - label));
  return check;
}

}  // namespace inbox
