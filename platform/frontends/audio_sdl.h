#pragma once
// Audio output through SDL, for the front ends that have a real sound card
// behind them: only the outputs that open are listed, the system's default
// one first. SDL's audio runs only while an output is open.
int SdlAudioDeviceCount();
const char* SdlAudioDeviceName(int index);
bool SdlAudioOpen(int index, int rate_hz);
void SdlAudioClose();
