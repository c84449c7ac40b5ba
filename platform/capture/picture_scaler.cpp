#include "platform/capture/picture_scaler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <cstddef>
#include <cstring>

#include "platform/display/render.h"
#include "platform/display/scale.h"

namespace {

struct PictureScaler {
  AVFrame* picture = nullptr;  // at the recording's size, in the encoder's format
  AVFrame* native = nullptr;   // the mode's picture in YUV 4:4:4, before scaling
  SwsContext* to_yuv = nullptr;
  RenderFunction render = nullptr;
  uint64_t shown = 0;  // the picture drawn, as the front end names it
  bool drawn = false;
  int map_width = 0, map_height = 0;
  uint16_t source_column[kRecordWidth];
  uint16_t source_row[kRecordHeight];
};

PictureScaler Pic;
Frame Source;

// Nearest neighbour from the mode's size to the recording's, for one plane
// of bytes, as the RGB scaler does for pixels; a subsampled plane (step 2)
// takes the source pixel of its block's first pixel.
void ScalePlane(const uint8_t* in, int in_pitch, uint8_t* out, int out_pitch, int step) {
  const int width = kRecordWidth / step, height = kRecordHeight / step;
  int last = -1;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out + static_cast<ptrdiff_t>(y) * out_pitch;
    const int source = Pic.source_row[y * step];
    if (source == last) {
      std::memcpy(row, row - out_pitch, static_cast<size_t>(width));
      continue;
    }
    last = source;
    const uint8_t* from = in + static_cast<ptrdiff_t>(source) * in_pitch;
    for (int x = 0; x < width; ++x) row[x] = from[Pic.source_column[x * step]];
  }
}

}  // namespace

bool OpenPicture(const AVCodecContext& video, RenderFunction render) {
  Pic = {};
  Pic.render = render;
  Pic.picture = av_frame_alloc();
  Pic.picture->format = video.pix_fmt;
  Pic.picture->width = kRecordWidth;
  Pic.picture->height = kRecordHeight;
  if (av_frame_get_buffer(Pic.picture, 0) < 0) return false;
  if (video.pix_fmt == AV_PIX_FMT_BGR0) return true;
  Pic.native = av_frame_alloc();
  Pic.native->format = AV_PIX_FMT_YUV444P;
  Pic.native->width = kMaxFrameWidth;
  Pic.native->height = kMaxFrameHeight;
  return av_frame_get_buffer(Pic.native, 0) >= 0;
}

// The RGB kind scales the renderer's pixels as they are; the YUV kinds
// convert at the mode's own size (far fewer pixels) and scale the planes.
bool DrawPicture(uint32_t frame_count, uint64_t picture) {
  if (Pic.drawn && Pic.shown == picture) return true;  // the same picture as before
  Pic.drawn = true;
  Pic.shown = picture;
  Pic.render(Source, frame_count);
  if (Source.width != Pic.map_width || Source.height != Pic.map_height) {
    for (int x = 0; x < kRecordWidth; ++x)
      Pic.source_column[x] = static_cast<uint16_t>(x * Source.width / kRecordWidth);
    for (int y = 0; y < kRecordHeight; ++y)
      Pic.source_row[y] = static_cast<uint16_t>(y * Source.height / kRecordHeight);
    Pic.map_width = Source.width;
    Pic.map_height = Source.height;
  }
  if (av_frame_make_writable(Pic.picture) < 0) return false;
  const auto* pixels = reinterpret_cast<const uint8_t*>(Source.pixels);
  const int pitch = Source.width * 4;
  if (Pic.native == nullptr) {
    static Scaler scaler;
    return scaler.Scale(Source, Pic.picture->data[0], Pic.picture->linesize[0], kRecordWidth,
                        kRecordHeight);
  }
  Pic.to_yuv =
      sws_getCachedContext(Pic.to_yuv, Source.width, Source.height, AV_PIX_FMT_BGR0, Source.width,
                           Source.height, AV_PIX_FMT_YUV444P, SWS_POINT, nullptr, nullptr, nullptr);
  if (Pic.to_yuv == nullptr) return false;
  // Full-range RGB in, BT.709 limited range out, as the stream says.
  sws_setColorspaceDetails(Pic.to_yuv, sws_getCoefficients(SWS_CS_ITU709), 1,
                           sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  sws_scale(Pic.to_yuv, &pixels, &pitch, 0, Source.height, Pic.native->data, Pic.native->linesize);
  for (int plane = 0; plane < 3; ++plane) {
    ScalePlane(Pic.native->data[plane], Pic.native->linesize[plane], Pic.picture->data[plane],
               Pic.picture->linesize[plane], plane == 0 ? 1 : 2);
  }
  return true;
}

AVFrame& ScaledPicture() {
  return *Pic.picture;
}

void FreePicture() {
  av_frame_free(&Pic.picture);
  av_frame_free(&Pic.native);
  sws_freeContext(Pic.to_yuv);
  Pic.to_yuv = nullptr;
}
