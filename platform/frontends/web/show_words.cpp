// The intro's show in words, for the page's text in place of the picture
// (screen readers, and whoever cannot see the canvas): the scene, and the
// words the scroller spells out, from the scroller itself.
#include <emscripten.h>

#include <string>

#include "intro/scroller.h"

extern "C" EMSCRIPTEN_KEEPALIVE const char* vpc_show_words() {
  static std::string words;
  words =
      "The show: the slanted VeXA logo, filled with a rainbow and rimmed with fire, among stars; "
      "below it the line \"ARTISTS * CODERS * DISTRO SITES\", two copper bars and a chequered "
      "floor, all in cycling colours, with music if a sound output was chosen. A line of dots "
      "scrolls across the picture, spelling: \"";
  std::string_view text = ScrollText.View();
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  words += text;
  words += "\" Any key ends the show.";
  return words.c_str();
}
