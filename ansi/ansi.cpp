// Placeholder until the interpreter is written: writes every character as it is.
#include "ansi/ansi.h"

#include "platform/console.h"

void AnsiInit() {}
void AnsiWrite(const ShortString& text) { ConsoleWrite(text); }
