#pragma once
// How a part of the recorder that cannot go on ends the recording: it says
// why here, then returns false at once. The sink (recorder.cpp) cuts the file
// back to its last whole unit, says so on standard error and frees every part;
// the program runs on.
#include <string>

void StopRecording(const std::string& why);
