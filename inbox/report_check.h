#pragma once
// Whether a body is an answer file exactly as appform writes it: one of its
// forms' reports, line for line, every answer within its field.
#include <string>
#include <string_view>

namespace inbox {

struct ReportCheck {
  bool ok = false;
  std::string form;     // "artist", "coder" or "distribution" when ok
  std::string handle;   // answer 1, code page 437 bytes, when ok
  std::string message;  // why it was refused, naming the line, when not ok
};

// `file_name` is the answer file's name ("ART.VXA" or "DISTRO.VXA"): only the
// forms writing that file are tried.
ReportCheck CheckReport(std::string_view file_name, std::string_view body);

// The answer file names appform writes.
bool IsAnswerFileName(std::string_view file_name);

}  // namespace inbox
