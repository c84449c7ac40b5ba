// The show in words: the scene, and the words the scroller spells out, from
// the scroller's own text.
#include "intro/show_words.h"

#include <cstdio>
#include <string_view>

#include "intro/scroller.h"
#include "platform/hardware/machine.h"

namespace {

char ShowWords[768];

}  // namespace

void DescribeShow() {
  std::string_view text = ScrollText.View();
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::snprintf(
      ShowWords, sizeof ShowWords,
      "The show: the slanted VeXA logo, filled with a rainbow and rimmed with fire, among "
      "stars; below it the line \"ARTISTS * CODERS * DISTRO SITES\", two copper bars and "
      "a chequered floor, all in cycling colours, with music if a sound output was "
      "chosen. A line of dots scrolls across the picture, spelling: \"%.*s\" Any key "
      "ends the show.",
      static_cast<int>(text.size()), text.data());
  MachineDescribeGraphics(ShowWords);
}
