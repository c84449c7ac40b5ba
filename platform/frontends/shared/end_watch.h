#pragma once
// The last resort of the front ends a user ends by hand (window, terminal):
// once an end is asked for, the program is gone within two seconds whatever
// it is doing, even in a loop that never waits or takes input.
//
// Ctrl-Break typed at the keyboard is watched too, more gently: the program
// gets it as the key it is, and one that takes it (the console acts on it,
// or the program clears it itself) or still waits now and then (a fade, a
// pause) goes on as it always did. Only a program busy for the whole grace
// time, without a wait, with the break untaken, is ended as a close ends it.

// Starts the watch. `restore` gives the user's screen back and must be
// async-signal-safe (it may run in a signal handler), or is nullptr.
void EndWatchStart(void (*restore)());
// An end is asked for (a close, a signal): the first starts the grace time,
// a further one ends the program at once. Async-signal-safe.
void EndWatchRequest();
// Ctrl-Break was typed while none was pending (call it after KeyboardBreak).
void EndWatchBreak();
// The program waits (for time or for a key): it is not stuck, so a break it
// has not taken yet gets its grace time anew. Cheap while no break is pending.
void EndWatchProgramWaits();
// True once the program has been busy kBreakPromptUs, a little less than the
// grace time, with a break untaken: the front end then ends it itself, with
// the clean-ups of MachineExit, before the watch has to. A break that was
// taken is forgotten here.
inline constexpr long long kBreakPromptUs = 1'500'000;
bool EndWatchBreakIgnored();
// Ends now with exit code 255: `restore`, then _exit, which lets the kernel
// close the sound device and the display connection. Async-signal-safe.
[[noreturn]] void EndWatchExitNow();
