#pragma once
// The ANSI interpreter: draws a stream of characters with escape sequences
// through the console. It collects a sequence from ESC up to one of its
// twelve final characters and then executes it; everything else is drawn,
// apart from the control characters it handles itself.
#include <cstdint>

#include "platform/runtime/short_string.h"

// The sequence being collected: empty, or starting with ESC.
extern ShortString PendingSequence;
// Added to the foreground colours of rendition values 30-37: 0 or 8, 0 or 128.
extern uint8_t BoldOffset;
extern uint8_t BlinkOffset;
// The position stored by ESC[s.
extern uint8_t SavedAnsiColumn;
extern uint8_t SavedAnsiRow;
// The colours ESC[2J clears with.
extern uint8_t DefaultForeground;
extern uint8_t DefaultBackground;
extern bool BellEnabled;

// ANSI colour index 0-7 to PC text colour.
extern const uint8_t AnsiColour[8];

void AnsiInit();
// The program passes one character at a time; a longer text is taken
// character by character.
void AnsiWrite(const ShortString& text);

// The steps of AnsiWrite, open for the tests.
void WritePlain(uint8_t c);
void RunSequence(const ShortString& sequence);
void PlaceCursor(const ShortString& parameters);
void SetRendition(const ShortString& parameters);
// The digits and semicolons of a sequence, in their order.
ShortString ParameterText(const ShortString& sequence);
// The decimal value of a field as a signed 16-bit number; 0 when empty, not
// all digits, or above 2147483647.
int16_t ParameterValue(const ShortString& field);
