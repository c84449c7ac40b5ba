/*
 * Holds the program's self-description as constant data, which main in menu.cpp passes to
 * MachineStart before the menu sets up the screen.
 */
#include "appform/about.h"

#include "appform/forms.h"

// The names in .files are typed out by hand, so a rename in form_tables.cpp must be repeated here.
const ProgramInfo kAppformInfo = {
    .name = "appform",
    .manual = "vexa-appform",
    .summary = "the VeXA application form generator",
    .description =
        "A text-mode application form on the virtual PC. Up, Down and Enter choose in the menu; in "
        "a form, type, move with the arrows or Enter and erase with Backspace; Escape writes the "
        "answer file and goes back to the menu, and \"Exit to DOS\" ends the program. Ctrl+Break "
        "(Ctrl+Pause), closing the window, or one Ctrl-C in a terminal end it at once.",
    .files =
        "Writes the answer files `ART.VXA` and `DISTRO.VXA` in the current folder, in code "
        "page 437 with CR LF line ends (`iconv -f cp437` reads them).",
    .answer_files = kAnswerFileNames,
};
