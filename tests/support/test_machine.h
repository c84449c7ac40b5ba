#pragma once
// The virtual PC inside a test process: started once with the headless front
// end; a program end (MachineExit) throws ProgramExit instead of ending the test.
struct ProgramExit {
  int code;
};

void StartTestMachine();
