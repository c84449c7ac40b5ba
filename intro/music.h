#pragma once
// Music: the start of the intro's tune over the MOD player (player.h).
#include <cstdint>

#include "intro/player.h"
#include "platform/runtime/short_string.h"

// The device chosen in the player's menu, or 255 for no sound. Owned by the
// intro sequence.
extern uint16_t OutputDevice;

// What the last ModPlayFile gave; 0 until then.
extern uint16_t MusicStatus;
// The play settings StartMusic hands to the player.
extern uint16_t MixRate;
extern uint16_t EffectOption;
extern uint16_t EndMode;

// Plays the module on OutputDevice, in a loop, or writes one line saying why
// not. Returns in both cases.
void StartMusic(const ShortString& file_name);
