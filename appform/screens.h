#pragma once
// The stored screens, built from assets/screens by the screen generator.
#include "appform/effects.h"

extern const TextScreen MenuScreen;
extern const TextScreen NoticeScreen;
extern const TextScreen ArtistScreen;
extern const TextScreen CoderScreen;
extern const TextScreen DistributionScreen;
