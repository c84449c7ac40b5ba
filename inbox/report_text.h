#pragma once
// An answer's bytes as a reader sees them: code page 437 turned into UTF-8
// text, and that text made safe to stand in HTML.
#include <string>
#include <string_view>

namespace inbox {

// Each byte becomes the character a PC screen shows for it (control codes
// show their symbols, so none reaches the reader's terminal or page); a line
// break, CR LF or a lone LF, becomes "\n".
std::string TextFromCp437(std::string_view bytes);

// Text that shows as these characters in HTML, in an element or in a quoted
// attribute: & < > " ' are written as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace inbox
