#pragma once
// The ANSI interpreter: draws a stream of characters with escape sequences
// through the console.
#include "platform/short_string.h"

void AnsiInit();
void AnsiWrite(const ShortString& text);
