#pragma once
// The text console: cursor, window, attribute, writing, clearing, keys, delay
// and speaker tone, over the emulated text screen and keyboard buffer.
// Columns and rows are 1-based within the window.
#include <cstdint>
#include <string_view>

#include "platform/runtime/short_string.h"

// Bits 0-3 foreground, 4-6 background, 7 blink.
extern uint8_t TextAttribute;

// Runs before the program's code. With set_text_mode, a graphics mode is first
// replaced by text mode 3.
void ConsoleStartup(bool set_text_mode = false);

// Each character at the cursor in TextAttribute; CR, LF, BS and BEL act.
void ConsoleWrite(std::string_view text);
void ConsoleWrite(const ShortString& text);
void ConsoleWriteChar(uint8_t c);
// The text, then CR LF.
void ConsoleWriteLine(std::string_view text = {});
void ConsoleWriteLine(const ShortString& text);

void ClearWindow();
void ClearToLineEnd();
void MoveCursor(uint8_t column, uint8_t row);  // ignored outside the window
uint8_t CursorColumn();
uint8_t CursorRow();
void SetTextColor(uint8_t colour);
void SetBackColor(uint8_t colour);
void SetBright();
uint8_t WindowTop();     // first screen row of the window, from 0
uint8_t WindowBottom();  // last screen row of the window, from 0
void SetTextMode(uint16_t mode);

bool KeyWaiting();
uint8_t ReadKeyCode();
void DelayMs(uint16_t milliseconds);
void SoundOn(uint16_t frequency_hz);
void SoundOff();
