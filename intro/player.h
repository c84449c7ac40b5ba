#pragma once
// The MOD player: its output device menu, and a 4-channel 31-instrument
// ProTracker module played in the background from the audio thread (the PC's
// timer interrupt of old) until it is stopped.
#include <cstdint>

#include "platform/runtime/short_string.h"

// The last entry of the device menu, "No sound".
inline constexpr uint16_t kNoSoundDevice = 255;
// Menu positions 0-14 are devices; position 15 (letter p) is "No sound".
inline constexpr int kMaxModDevices = 15;

// Results of ModPlayFile.
inline constexpr uint16_t kModPlays = 0;
inline constexpr uint16_t kModNotAMod = 1;
inline constexpr uint16_t kModAlreadyPlaying = 2;
inline constexpr uint16_t kModOutOfMemory = 4;

// End mode that starts the song again from its first position, for ever.
inline constexpr uint16_t kModEndRestart = 4;

// Finds the output devices the platform offers (at most 15); writes nothing.
void ModStartup();
// Writes the device menu through the console, waits for the letter of a listed
// entry and gives its list position, or kNoSoundDevice.
void ModChooseDevice(uint16_t& device);
// Channel volumes 0-255 for channels 1-4, 255 being full volume.
void ModSetVolumes(uint8_t channel1, uint8_t channel2, uint8_t channel3, uint8_t channel4);
// Loads the module and plays it on `device` at `mix_rate` samples per second.
// status: kModPlays, kModNotAMod (missing, unreadable, not a 4-channel
// 31-instrument module, shorter than its header says), kModAlreadyPlaying
// (nothing changed), kModOutOfMemory (nothing kept).
void ModPlayFile(uint16_t& status, uint16_t device, uint16_t mix_rate, uint16_t effect_option,
                 uint16_t end_mode, const ShortString& file_name);
// Ends playback: output silent and released, module memory given back. Does
// nothing when nothing plays.
void ModStop();

// Whether a module is loaded and playing.
bool ModPlaying();
// The devices ModStartup found, and their names as the menu shows them (code page 437).
int ModDeviceCount();
const char* ModDeviceName(int position);
