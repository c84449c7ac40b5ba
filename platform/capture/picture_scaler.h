#pragma once
// The display's picture in the video encoder's size and format: every mode
// scaled to the recording's 1440x1080 by nearest neighbour, drawn again only
// when the picture changed.
#include <cstdint>

#include "platform/capture/recorder.h"

struct AVCodecContext;
struct AVFrame;

// Makes the frame `video` takes, the pictures drawn by `render`; false when
// there is no memory for it.
bool OpenPicture(const AVCodecContext& video, RenderFunction render);
// Draws the picture the front end names `picture`, unless it is the one
// drawn last; false when it cannot.
bool DrawPicture(uint32_t frame_count, uint64_t picture);
// The picture last drawn, ready for the encoder.
AVFrame& ScaledPicture();
void FreePicture();
