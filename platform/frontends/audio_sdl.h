#pragma once
// Audio output through SDL, for the front ends that have a real sound card
// behind them. Entry 0 is the system's default device.
int SdlAudioDeviceCount();
const char* SdlAudioDeviceName(int index);
bool SdlAudioOpen(int index, int rate_hz);
void SdlAudioClose();
