#pragma once
// The show in words, for whoever cannot see the picture (the web page puts
// them in its place): handed to the machine (MachineDescribeGraphics) before
// the show starts.
void DescribeShow();
