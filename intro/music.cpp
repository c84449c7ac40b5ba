// Placeholder until the player is written: no menu, no sound.
#include "intro/music.h"

void ModStartup() {}
void ModChooseDevice(uint16_t& device) { device = 255; }
void ModStop() {}
void StartMusic(const ShortString& /*file_name*/) {}
