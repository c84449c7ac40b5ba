#pragma once
// The last resort of the front ends a user ends by hand (window, terminal):
// once an end is asked for, the program is gone within two seconds whatever
// it is doing, even in a loop that never waits or takes input.

// Starts the watch. `restore` gives the user's screen back and must be
// async-signal-safe (it may run in a signal handler), or is nullptr.
void EndWatchStart(void (*restore)());
// An end is asked for (a close, a signal): the first starts the grace time,
// a further one ends the program at once. Async-signal-safe.
void EndWatchRequest();
// Ends now with exit code 255: `restore`, then _exit, which lets the kernel
// close the sound device and the display connection. Async-signal-safe.
[[noreturn]] void EndWatchExitNow();
