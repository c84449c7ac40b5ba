#pragma once
// Music: the player's operations and the program's start of the tune.
#include <cstdint>

#include "platform/short_string.h"

// The device chosen in the player's menu, or 255 for no sound. Owned by the
// intro sequence.
extern uint16_t OutputDevice;

void ModStartup();
void ModChooseDevice(uint16_t& device);
void ModStop();
void StartMusic(const ShortString& file_name);
