/*
 * Decodes a media file from start to end with FFmpeg and gathers the result in the caller's Media.
 * ReadMedia picks one video and one audio stream, opens a decoder for each and feeds them packets
 * in file order; Decode passes each frame that comes out to TakeVideo or TakeAudio. Both streams
 * share the Reader's single frame and packet, so a frame must be used up before the next is
 * received. Decoders hold frames back, so both are drained once the file has ended.
 */
#include "tests/record/media_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace {

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct Reader {
  AVFormatContext* input = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int video_index = -1, audio_index = -1;
  SwrContext* resampler = nullptr;
  SwsContext* to_rgb = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  int64_t frames = 0;

  // ReadMedia may return at any stage, so some of these can still be null; FFmpeg's free functions
  // accept that.
  ~Reader() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    sws_freeContext(to_rgb);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&input);
  }

  // The context is one of the Reader's own members and is set before the decoder is opened, so the
  // destructor frees it even when opening fails.
  bool OpenDecoder(int index, AVCodecContext*& context, Media& media) {
    const AVCodecParameters* par = input->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, par);
    context->thread_count = 0;
    // Decoding errors must show, not be concealed.
    context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK;
    const int err = avcodec_open2(context, codec, nullptr);
    if (err < 0) media.error = "decoder: " + AvError(err);
    return err >= 0;
  }

  void KeepFrame(Media& media, size_t slot) {
    Image& image = media.kept[slot];
    image.width = frame->width;
    image.height = frame->height;
    image.pixels.assign(static_cast<size_t>(frame->width) * frame->height, 0);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(image.pixels.data())};
    const int pitch[1] = {frame->width * 4};
    // The size stays the same and just the pixel format changes. The call may free the old context
    // and return another, so its result has to replace the stored pointer.
    to_rgb = sws_getCachedContext(
        to_rgb, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        frame->width, frame->height, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
    sws_scale(to_rgb, frame->data, frame->linesize, 0, frame->height, out, pitch);
    // On a little-endian machine BGR0 reads as 0x00RRGGBB; clearing the unused top byte lets
    // pixels be compared as whole numbers.
    for (uint32_t& p : image.pixels) p &= 0xFFFFFF;
  }

  void TakeVideo(Media& media, const std::vector<int>& keep) {
    if (media.width == 0) {
      media.width = frame->width;
      media.height = frame->height;
    }
    if (frame->width != media.width || frame->height != media.height) media.one_size = false;
    const AVRational base = input->streams[video_index]->time_base;
    media.pts_us.push_back(av_rescale_q(frame->best_effort_timestamp, base, {1, 1000000}));
    // Looks through the whole list, since the same number may be asked for twice and in any order.
    // A number past the last frame leaves its image empty.
    for (size_t slot = 0; slot < keep.size(); ++slot) {
      if (keep[slot] == frames) KeepFrame(media, slot);
    }
    ++frames;
  }

  void TakeAudio(Media& media) {
    // Made at the first frame, which tells the real format and layout. The rate is the same on
    // both sides, so samples are converted but not resampled.
    if (resampler == nullptr) {
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, frame->sample_rate,
                          &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                          frame->sample_rate, 0, nullptr);
      swr_init(resampler);
    }
    // What lies before time zero (an encoder's priming) is not played.
    const int64_t pts =
        av_rescale_q(frame->best_effort_timestamp, input->streams[audio_index]->time_base,
                     {1, frame->sample_rate});
    // The timestamp is now in samples: -312 on a frame of 960 skips 312, -1024 on a frame of 1024
    // skips it whole, and zero or later skips nothing.
    const size_t skip = static_cast<size_t>(std::clamp<int64_t>(-pts, 0, frame->nb_samples));
    const size_t at = media.audio.size();
    media.audio.resize(at + 2 * static_cast<size_t>(frame->nb_samples) + 64);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(media.audio.data() + at)};
    const int got =
        swr_convert(resampler, out, frame->nb_samples + 32,
                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    const size_t kept = static_cast<size_t>(std::max(got, 0));
    media.audio.resize(at + 2 * kept);
    media.audio.erase(media.audio.begin() + static_cast<ptrdiff_t>(at),
                      media.audio.begin() + static_cast<ptrdiff_t>(at + 2 * std::min(skip, kept)));
  }

  // Sends a packet (nullptr: the end) and takes every frame it gives.
  bool Decode(AVCodecContext* context, const AVPacket* p, Media& media,
              const std::vector<int>& keep) {
    // Each call takes frames until the decoder wants more input, so the next packet finds room
    // here.
    int err = avcodec_send_packet(context, p);
    if (err < 0 && err != AVERROR_EOF) {
      media.error = "decoding: " + AvError(err);
      return false;
    }
    for (;;) {
      err = avcodec_receive_frame(context, frame);
      // Either the decoder needs another packet or, after the null one, it has been emptied; both
      // are normal ends.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
      if (err < 0) {
        media.error = "decoding: " + AvError(err);
        return false;
      }
      if (context == video) {
        TakeVideo(media, keep);
      } else {
        TakeAudio(media);
      }
      av_frame_unref(frame);
    }
  }
};

}  // namespace

bool ReadMedia(const std::string& path, const std::vector<int>& keep, Media& media) {
  media = Media{};
  media.kept.resize(keep.size());
  Reader r;
  av_log_set_level(AV_LOG_QUIET);
  int err = avformat_open_input(&r.input, path.c_str(), nullptr, nullptr);
  if (err < 0 || avformat_find_stream_info(r.input, nullptr) < 0) {
    media.error = "open: " + AvError(err);
    return false;
  }
  r.video_index = av_find_best_stream(r.input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  r.audio_index = av_find_best_stream(r.input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (r.video_index < 0 || r.audio_index < 0) {
    media.error = "the file lacks a video or a sound stream";
    return false;
  }
  if (!r.OpenDecoder(r.video_index, r.video, media) ||
      !r.OpenDecoder(r.audio_index, r.audio, media))
    return false;
  media.video_codec = avcodec_get_name(r.video->codec_id);
  media.audio_codec = avcodec_get_name(r.audio->codec_id);
  media.avg_frame_rate = av_q2d(r.input->streams[r.video_index]->avg_frame_rate);
  media.sample_rate = r.audio->sample_rate;
  while ((err = av_read_frame(r.input, r.packet)) >= 0) {
    bool ok = true;
    if (r.packet->stream_index == r.video_index) ok = r.Decode(r.video, r.packet, media, keep);
    if (r.packet->stream_index == r.audio_index) ok = r.Decode(r.audio, r.packet, media, keep);
    // Comes before the check of ok, so the packet's data is released on failure as well as before
    // the next read.
    av_packet_unref(r.packet);
    if (!ok) return false;
  }
  if (err != AVERROR_EOF) {
    media.error = "reading: " + AvError(err);
    return false;
  }
  // A null packet makes a decoder give up the frames it still holds; without this the last
  // pictures and sound could be missing.
  return r.Decode(r.video, nullptr, media, keep) && r.Decode(r.audio, nullptr, media, keep);
}
