// appform: the menu of the application generator, from start-up to exit.
#include "appform/about.h"
#include "appform/editor.h"
#include "appform/effects.h"
#include "appform/forms.h"
#include "appform/screens.h"
#include "palette/palette.h"
#include "platform/frontends/start.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"

namespace {

constexpr uint8_t kEnter = 13;
constexpr uint8_t kMarkerChar = 254;
constexpr uint8_t kItemCount = 4, kExitItem = 4;
// The row is item + 10 - 1, so item 1 sits on row 10 and item 4 on row 13.
constexpr uint8_t kFirstItemRow = 10, kMarkerColumn = 26;

TextScreen SavedScreen;
uint8_t SavedCursorColumn = 1, SavedCursorRow = 1;
const ShortString MenuLetters = ShortString::From("APDE");
uint8_t CurrentItem = 1;
uint8_t LastKey = 0;

// Overwrites three cells from column 26 with marker, letter, marker. It erases no earlier
// highlight, so the menu picture has to be redrawn before another item is marked.
void HighlightItem(uint8_t item) {
  MoveCursor(kMarkerColumn, static_cast<uint8_t>(item + kFirstItemRow - 1));
  SetTextColor(12);
  ConsoleWriteChar(kMarkerChar);
  SetTextColor(15);
  ConsoleWriteChar(MenuLetters.At(item));
  SetTextColor(12);
  ConsoleWriteChar(kMarkerChar);
  MoveCursor(1, 1);
}

[[noreturn]] void ExitProgram() {
  ShowScreen(SavedScreen);
  MoveCursor(SavedCursorColumn, SavedCursorRow);
  CursorOn();
  MachineExit(0);
}

void StartUp() {
  ConsoleStartup(true);
  // The starting picture and cursor must be taken before ClearWindow and ShowScreen replace them;
  // ExitProgram puts both back.
  MemRead(kSegmentText, 0, SavedScreen, kTextScreenBytes);
  SavedCursorColumn = CursorColumn();
  SavedCursorRow = CursorRow();
  SavePalette();
  FieldTextColor = 15;
  FieldBackColor = 0;
  BlankColor = 8;
  BlankChar = 254;
  CursorOff();
  TextAttribute = 7;
  ClearWindow();
  ShowScreen(MenuScreen);
  CurrentItem = 1;
  HighlightItem(1);
}

// For items 1 to 3 it returns with the menu redrawn and the same item highlighted; item 4 skips
// the notice and ends the process in ExitProgram.
void RunChosenItem() {
  FadeOut();
  if (CurrentItem != kExitItem) {
    ShowScreen(NoticeScreen);
    while (!KeyWaiting()) {
    }
    // One read only: of an extended key the scan code stays for the form.
    LastKey = ReadKeyCode();
    FadeOut();
  }
  switch (CurrentItem) {
    case 1:
      RunForm(ArtistForm);
      break;
    case 2:
      RunForm(CoderForm);
      break;
    case 3:
      RunForm(DistributionForm);
      break;
    default:
      ExitProgram();
  }
  // RunForm returns with the cursor on and the form at full brightness, so the cursor is hidden
  // before the fade.
  CursorOff();
  FadeOut();
  ShowScreen(MenuScreen);
  HighlightItem(CurrentItem);
}

void RunMenu() {
  for (;;) {
    while (!KeyWaiting()) {
    }
    LastKey = ReadKeyCode();
    if (LastKey == kEnter) RunChosenItem();
    // After a form this is the key that ended the notice screen.
    if (LastKey == 0) {
      // An extended key arrives as 0 followed by its scan code, so a second read is needed to tell
      // Up from Down.
      LastKey = ReadKeyCode();
      if (LastKey == kScanUp || LastKey == kScanDown) {
        if (LastKey == kScanUp) {
          // The choice wraps at both ends: Up from item 1 gives 4, Down from item 4 gives 1.
          CurrentItem = CurrentItem == 1 ? kItemCount : static_cast<uint8_t>(CurrentItem - 1);
        } else {
          CurrentItem = CurrentItem == kItemCount ? 1 : static_cast<uint8_t>(CurrentItem + 1);
        }
        // The palette is at full level, so the old highlight goes at once.
        MemWrite(kSegmentText, 0, MenuScreen, kTextScreenBytes);
        HighlightItem(CurrentItem);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  MachineStart(kAppformInfo, argc, argv);
  StartUp();
  RunMenu();
}
