#pragma once
// The field input editor: one answer typed into a fixed place on the screen,
// append and erase at its end only.
#include <cstdint>

#include "platform/runtime/short_string.h"

// Shared by every field; the menu program sets them once at start-up.
extern uint8_t FieldTextColor;  // foreground of typed text
extern uint8_t FieldBackColor;  // background of typed text and of erased cells
extern uint8_t BlankColor;      // foreground of the character over an erased cell
extern uint8_t BlankChar;       // character over an erased cell

// Keys whose first byte is one of these are never stored in a field.
inline constexpr int kRejectedCharCount = 6;
extern const uint8_t RejectedChars[kRejectedCharCount];

// How an edit ended.
using EditResult = uint8_t;
inline constexpr EditResult Previous = 1;
inline constexpr EditResult Next = 2;
inline constexpr EditResult Finish = 3;

// Edits the field of maxLength cells at (column, row) until a move or Escape.
// With showInitial the earlier text is written and editing goes on after it.
// The text comes back whatever the result.
ShortString EditField(uint8_t column, uint8_t row, uint8_t maxLength, bool showInitial,
                      ShortString initialText, bool autoAdvance, EditResult& result);
