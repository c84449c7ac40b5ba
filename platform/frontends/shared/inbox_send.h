#pragma once
// Answer files to the group's inbox (VPC_INBOX): each ART.VXA or DISTRO.VXA
// the program saves is also POSTed to <inbox>/api/answers/<NAME>, in the
// background, so that the program runs and saves exactly as without it. At
// exit the sends still under way get a few seconds; every answer that did not
// reach the inbox is then named on standard error, with why and where the
// file is, after the front end has given the screen back.

// Starts the sender when VPC_INBOX is set (checked already); does nothing
// otherwise. Its report comes after the front end's own clean-up at exit
// (AfterMachineShutdown).
void InboxSendStart(const char* program_name);

// For a program ended by a signal or a hang-up: the sends under way get the
// same few seconds, then the same report. Async-signal-safe (the sending
// thread takes no signals); does nothing when the report was made already.
void InboxSendSettle();

// The bounds, for the documentation and the tests.
inline constexpr int kInboxConnectTimeoutMs = 2000;
inline constexpr int kInboxAnswerTimeoutMs = 3000;
inline constexpr int kInboxExitWaitMs = 3000;
