// Placeholder until the decoder is written: sets mode 13h and draws nothing.
#include "pcx/pcx_decoder.h"

#include "platform/bios.h"

void LoadPcxPicture(const ShortString& /*name*/) { BiosSetVideoMode(0x13); }
