#pragma once
// An empty report: every answer blank, as appform writes when a form is saved
// before anything was typed (or the wrong form was saved). It is a
// well-formed report, so the inbox takes it, but the sysop's list marks it.
#include <array>
#include <string>
#include <string_view>

namespace inbox {

// True when `body` is the report of one of the forms with every answer empty.
bool IsBlankReport(std::string_view body);

// Those reports, one for each form: the only bodies IsBlankReport takes.
const std::array<std::string, 3>& BlankReports();

}  // namespace inbox
