#pragma once
// Answer files to the group's inbox (VPC_INBOX): each answer file the program
// saves (ProgramInfo::answer_files) is also POSTed to <inbox>/api/answers/<NAME>, in the
// background, so that the program runs and saves exactly as without it. At
// exit the sends still under way get a few seconds; every answer that did not
// reach the inbox is then named on standard error, with why and where the
// file is, after the front end has given the screen back. With a send still
// under way, the process then ends after its own exit handlers but before the
// libraries' clean-ups, which that send may be using.

// The sender is a machine hook (machine_hooks.h), registered by its own
// file: it starts when VPC_INBOX is set (checked already) and the program
// has answer files, and does nothing otherwise. Its report comes after the
// front end's own clean-up at exit (AfterMachineShutdown). A program ended by
// a signal or a hang-up gives the sends under way the same few seconds, then
// the same report (its settle, async-signal-safe: the sending thread takes no
// signals).

// The bounds, for the documentation and the tests.
inline constexpr int kInboxConnectTimeoutMs = 2000;
inline constexpr int kInboxAnswerTimeoutMs = 3000;
inline constexpr int kInboxExitWaitMs = 3000;
