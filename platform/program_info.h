#pragma once
// What a program tells the PC about itself when it starts (MachineStart): the
// platform knows no program but through this.
struct ProgramInfo {
  const char* name = nullptr;         // the command, as the DOS prompt shows it
  const char* manual = nullptr;       // its manual page, "See MANUAL(1)"
  const char* summary = nullptr;      // one line: what it is
  const char* description = nullptr;  // a paragraph, `code` in backquotes
  const char* files = nullptr;        // what it reads and writes
  // The files it saves that are answers for the group's inbox (VPC_INBOX),
  // nullptr-terminated; nullptr: none.
  const char* const* answer_files = nullptr;
};
