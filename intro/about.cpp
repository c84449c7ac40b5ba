/*
 * Holds the program's description as constant data, which main hands to MachineStart before
 * RunIntro begins.
 */
#include "intro/about.h"

// Being const, this links from intro.cpp only because the header declares it extern; the keys and
// file names repeat those in ModChooseDevice and RunIntro, so change them together.
const ProgramInfo kIntroInfo = {
    .name = "intro",
    .manual = "vexa-intro",
    .summary = "the VeXA recruiting show: a picture, a scroller and music",
    .description =
        "A demo show on the virtual PC. In the music menu press the letter of a sound output, or "
        "`p` for no sound; then any key ends the show, and another the end screen. Ctrl+Break "
        "(Ctrl+Pause), closing the window, or one Ctrl-C in a terminal end it at once.",
    .files =
        "Reads `intro1.da1` (the music), `intro1.da2` (the picture) and `intro1.da3` (the end "
        "screen).",
};
