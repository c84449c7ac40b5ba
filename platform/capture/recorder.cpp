#include "platform/capture/recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/display/render.h"
#include "platform/display/scale.h"

namespace {

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const uint8_t*;
#else
using IoBytes = uint8_t*;
#endif

struct Kind {
  const char* extension;
  const char* muxer;
  const char* video_encoder;
  const char* audio_encoder;
  AVPixelFormat pixels;
  int audio_rate_hz;  // 0: the rate the program plays at
  const char* video_options;
  const char* muxer_options;
  int threads;  // 0: as many as the machine has
};

// Units of at most a second (Matroska clusters, fragments of a fragmented
// mp4), so that a recording cut short by a full disk loses little and still
// plays up to its last whole unit. H.264 and VP9 encode fastest here on 8
// threads, and need half the memory they take with one per core. FFV1's
// range coder makes the lossless file half the size of its default coder's.
const Kind kKinds[] = {
    {".mkv", "matroska", "ffv1", "flac", AV_PIX_FMT_BGR0, 0,
     "level=3:slices=24:slicecrc=1:coder=1:context=0",
     "cluster_time_limit=1000:cluster_size_limit=2000000", 0},
    {".mp4", "mp4", "libx264", "aac", AV_PIX_FMT_YUV420P, 48000,
     "preset=superfast:crf=18:profile=high",
     "movflags=empty_moov+delay_moov+default_base_moof:frag_duration=1000000", 8},
    {".webm", "webm", "libvpx-vp9", "libopus", AV_PIX_FMT_YUV420P, 48000,
     "deadline=realtime:cpu-used=8:row-mt=1:crf=28:b=0:lag-in-frames=0:tile-columns=2",
     "cluster_time_limit=1000", 8},
};

// The lossless kind takes the program's rate; when no sound has started this
// long into the recording, it settles for this one.
constexpr int kFallbackRateHz = 44100;
constexpr int64_t kHeaderWaitUs = 10'000'000;
constexpr int kKeyframeSeconds = 2;

// The recording as a whole: where it goes and its clock (the frames so far).
struct Recording {
  bool active = false;
  const char* program = "";
  std::string path;
  const Kind* kind = nullptr;
  bool started = false;
  uint64_t origin_us = 0;
  uint32_t last_count = 0;
  int64_t last_pts_us = 0;
  int last_period_us = 0;
  int64_t frames = 0;
};

// The writer: the container and its encoders over a file written through,
// which can always be cut back to its last whole unit.
struct Writer {
  int fd = -1;
  int64_t file_pos = 0, file_end = 0;
  // Where the file may be cut so that it ends with a whole container unit.
  int64_t safe_end = 0, safe_time_us = 0;
  int write_errno = 0;

  AVIOContext* io = nullptr;
  AVFormatContext* out = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  bool header_written = false;
  std::deque<AVPacket*> waiting;  // video packets made before the header
};

// The scaler: the display's picture, drawn again only when it changed, in
// the encoder's size and format.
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

// The resampler: the program's sound at the file's rate, on the video's clock.
struct Resampler {
  int rate_hz = 0;  // the file's sample rate
  SwrContext* resampler = nullptr;
  int resampler_in_hz = 0;
  uint64_t next_index = 0;  // the source sample expected next, if contiguous
  AVAudioFifo* fifo = nullptr;
  AVFrame* audio_frame = nullptr;
  uint8_t** converted = nullptr;
  int converted_capacity = 0;
  int64_t samples_made = 0;  // into the FIFO so far, silence included
  int64_t samples_sent = 0;  // to the encoder so far
  // Sound played before the first frame, kept until the clock starts there.
  std::vector<int16_t> early;
  int early_rate_hz = 0;
  uint64_t early_index = 0;
};

// The progress line on a terminal's standard error.
struct ProgressLine {
  bool on = false;  // standard error is a terminal
  timespec wall_start{};
  int64_t last_ms = -1000;
};

Recording Rec;
Writer Out;
PictureScaler Pic;
Resampler Snd;
ProgressLine Line;
Frame Source;

int64_t WallMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - Line.wall_start.tv_sec) * 1000 +
         (now.tv_nsec - Line.wall_start.tv_nsec) / 1000000;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Writes through to the file; a file-size limit must come back as an error
// here, not as a signal.
int WriteBytes(void*, IoBytes data, int size) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  int done = 0;
  while (done < size) {
    const ssize_t n = write(Out.fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Out.write_errno = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<int>(n);
  }
  sigaction(SIGXFSZ, &old, nullptr);
  Out.file_pos += done;
  Out.file_end = std::max(Out.file_end, Out.file_pos);
  return done == size ? size : AVERROR(Out.write_errno);
}

int64_t SeekFile(void*, int64_t offset, int whence) {
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return fstat(Out.fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = lseek(Out.fd, offset, whence & ~AVSEEK_FORCE);
  if (at < 0) return AVERROR(errno);
  Out.file_pos = at;
  return at;
}

void FreeAll() {
  for (AVPacket* p : Out.waiting) av_packet_free(&p);
  Out.waiting.clear();
  avcodec_free_context(&Out.video);
  avcodec_free_context(&Out.audio);
  av_frame_free(&Pic.picture);
  av_frame_free(&Pic.native);
  av_frame_free(&Snd.audio_frame);
  sws_freeContext(Pic.to_yuv);
  Pic.to_yuv = nullptr;
  swr_free(&Snd.resampler);
  if (Snd.fifo != nullptr) av_audio_fifo_free(Snd.fifo);
  Snd.fifo = nullptr;
  if (Snd.converted != nullptr) av_freep(&Snd.converted[0]);
  av_freep(&Snd.converted);
  if (Out.out != nullptr) avformat_free_context(Out.out);
  Out.out = nullptr;
  if (Out.io != nullptr) av_freep(&Out.io->buffer);
  avio_context_free(&Out.io);
  if (Out.fd >= 0) close(Out.fd);
  Out.fd = -1;
  Rec.active = false;
}

void EndProgressLine() {
  if (Line.on && Line.last_ms >= 0) std::fputc('\n', stderr);
  Line.on = false;
}

// Stops the recording after a failure. The file is cut back to the end of
// the last container unit written whole, so that it plays up to there.
void Fail(const std::string& why) {
  if (!Rec.active) return;
  EndProgressLine();
  if (Out.fd >= 0 && Out.header_written) {
    if (ftruncate(Out.fd, Out.safe_end) == 0) {
      std::fprintf(stderr,
                   "%s: recording to %s stopped: %s; the file holds the first %.1f s. The "
                   "program runs on.\n",
                   Rec.program, Rec.path.c_str(), why.c_str(), Out.safe_time_us / 1e6);
    } else {
      std::fprintf(stderr, "%s: recording to %s stopped: %s. The program runs on.\n", Rec.program,
                   Rec.path.c_str(), why.c_str());
    }
  } else {
    std::fprintf(stderr, "%s: recording to %s stopped: %s. The program runs on.\n", Rec.program,
                 Rec.path.c_str(), why.c_str());
  }
  FreeAll();
}

std::string WriteError(int code) {
  return Out.write_errno != 0 ? std::strerror(Out.write_errno) : AvError(code);
}

bool WritePacket(AVPacket* packet, AVCodecContext* codec, AVStream* stream) {
  const int64_t at_us = av_rescale_q(packet->pts, codec->time_base, {1, 1000000});
  av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
  packet->stream_index = stream->index;
  int err = av_interleaved_write_frame(Out.out, packet);
  if (err >= 0) {
    avio_flush(Out.io);
    err = Out.io->error;
  }
  if (err < 0) {
    Fail("cannot write the file (" + WriteError(err) + ")");
    return false;
  }
  // Both muxers fill their unit (a Matroska cluster, an MP4 fragment) in
  // memory and write it whole once a packet begins the next: the file now
  // ends with a whole unit, holding what came before this packet.
  if (Out.file_pos == Out.file_end && Out.file_end > Out.safe_end) {
    Out.safe_end = Out.file_end;
    Out.safe_time_us = at_us;
  }
  return true;
}

// Hands a frame (or, with nullptr, the end) to an encoder and writes what it
// gives back; video made before the header waits for it.
bool Encode(AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
  int err = avcodec_send_frame(codec, frame);
  if (err < 0) {
    Fail("the encoder refused a frame (" + AvError(err) + ")");
    return false;
  }
  for (;;) {
    AVPacket* packet = av_packet_alloc();
    err = avcodec_receive_packet(codec, packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
      av_packet_free(&packet);
      return true;
    }
    if (err < 0) {
      av_packet_free(&packet);
      Fail("the encoder failed (" + AvError(err) + ")");
      return false;
    }
    if (!Out.header_written) {
      Out.waiting.push_back(packet);
      continue;
    }
    const bool ok = WritePacket(packet, codec, stream);
    av_packet_free(&packet);
    if (!ok) return false;
  }
}

bool OpenCodec(AVCodecContext* codec, const char* options) {
  AVDictionary* dict = nullptr;
  if (options != nullptr) av_dict_parse_string(&dict, options, "=", ":", 0);
  const int err = avcodec_open2(codec, codec->codec, &dict);
  av_dict_free(&dict);
  if (err < 0) {
    std::fprintf(stderr, "%s: cannot record to %s: the %s encoder does not open (%s)\n",
                 Rec.program, Rec.path.c_str(), codec->codec->name, AvError(err).c_str());
    return false;
  }
  return true;
}

AVCodecContext* NewCodec(const char* name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    std::fprintf(stderr, "%s: cannot record to %s: FFmpeg has no %s encoder here\n", Rec.program,
                 Rec.path.c_str(), name);
    return nullptr;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (Out.out->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return context;
}

bool OpenVideo(int period_us) {
  Out.video = NewCodec(Rec.kind->video_encoder);
  if (Out.video == nullptr) return false;
  AVCodecContext* v = Out.video;
  v->width = kRecordWidth;
  v->height = kRecordHeight;
  v->pix_fmt = Rec.kind->pixels;
  v->sample_aspect_ratio = {1, 1};
  // Time stamps in microseconds of virtual time; the rate is the mode's.
  v->time_base = {1, 1000000};
  v->framerate = {1000000, period_us};
  v->gop_size = kKeyframeSeconds * 1000000 / period_us;
  v->thread_count = Rec.kind->threads;
  if (Rec.kind->pixels == AV_PIX_FMT_YUV420P) {
    v->colorspace = AVCOL_SPC_BT709;
    v->color_primaries = AVCOL_PRI_BT709;
    v->color_trc = AVCOL_TRC_BT709;
    v->color_range = AVCOL_RANGE_MPEG;
  }
  if (!OpenCodec(v, Rec.kind->video_options)) return false;
  Out.video_stream = avformat_new_stream(Out.out, nullptr);
  avcodec_parameters_from_context(Out.video_stream->codecpar, v);
  Out.video_stream->time_base = v->time_base;
  Out.video_stream->avg_frame_rate = v->framerate;
  Out.video_stream->sample_aspect_ratio = v->sample_aspect_ratio;

  Pic.picture = av_frame_alloc();
  Pic.picture->format = Rec.kind->pixels;
  Pic.picture->width = kRecordWidth;
  Pic.picture->height = kRecordHeight;
  if (av_frame_get_buffer(Pic.picture, 0) < 0) return false;
  if (Rec.kind->pixels == AV_PIX_FMT_BGR0) return true;
  Pic.native = av_frame_alloc();
  Pic.native->format = AV_PIX_FMT_YUV444P;
  Pic.native->width = kMaxFrameWidth;
  Pic.native->height = kMaxFrameHeight;
  return av_frame_get_buffer(Pic.native, 0) >= 0;
  return true;
}

bool OpenAudio(int rate_hz) {
  Out.audio = NewCodec(Rec.kind->audio_encoder);
  if (Out.audio == nullptr) return false;
  AVCodecContext* a = Out.audio;
  a->sample_rate = rate_hz;
  av_channel_layout_default(&a->ch_layout, 2);
  a->sample_fmt = a->codec->sample_fmts[0];
  for (const AVSampleFormat* f = a->codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_S16) a->sample_fmt = *f;
  }
  a->time_base = {1, rate_hz};
  if (Rec.kind->audio_rate_hz != 0) a->bit_rate = 160000;
  if (!OpenCodec(a, nullptr)) return false;
  Out.audio_stream = avformat_new_stream(Out.out, nullptr);
  avcodec_parameters_from_context(Out.audio_stream->codecpar, a);
  Out.audio_stream->time_base = a->time_base;
  Snd.rate_hz = rate_hz;
  Snd.fifo = av_audio_fifo_alloc(a->sample_fmt, 2, 8192);
  Snd.audio_frame = av_frame_alloc();
  Snd.audio_frame->format = a->sample_fmt;
  Snd.audio_frame->sample_rate = rate_hz;
  av_channel_layout_copy(&Snd.audio_frame->ch_layout, &a->ch_layout);
  Snd.audio_frame->nb_samples = a->frame_size > 0 ? a->frame_size : 4096;
  return Snd.fifo != nullptr && av_frame_get_buffer(Snd.audio_frame, 0) >= 0;
}

// The header needs both streams: it is written once the sound's rate is known.
bool WriteHeader(int rate_hz) {
  if (!OpenAudio(Rec.kind->audio_rate_hz != 0 ? Rec.kind->audio_rate_hz : rate_hz)) {
    Fail("the sound encoder does not open");
    return false;
  }
  AVDictionary* dict = nullptr;
  av_dict_parse_string(&dict, Rec.kind->muxer_options, "=", ":", 0);
  const int err = avformat_write_header(Out.out, &dict);
  av_dict_free(&dict);
  if (err < 0) {
    Fail("cannot write the file's header (" + WriteError(err) + ")");
    return false;
  }
  Out.header_written = true;
  while (!Out.waiting.empty()) {
    AVPacket* packet = Out.waiting.front();
    Out.waiting.pop_front();
    const bool ok = WritePacket(packet, Out.video, Out.video_stream);
    av_packet_free(&packet);
    if (!ok) return false;
  }
  return true;
}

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

// Renders the display's picture into the frame the encoder takes. The RGB
// kind scales the renderer's pixels as they are; the YUV kinds convert at the
// mode's own size (far fewer pixels) and scale the planes.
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

void ShowProgress(bool force) {
  if (!Line.on) return;
  const int64_t wall = WallMs();
  if (!force && wall - Line.last_ms < 250) return;
  Line.last_ms = wall;
  const double video_s = static_cast<double>(Rec.last_pts_us + Rec.last_period_us) / 1e6;
  std::fprintf(stderr, "\r%s: recording %s: %lld frames, %.1f s of video, %.1fx real time ",
               Rec.program, Rec.path.c_str(), static_cast<long long>(Rec.frames), video_s,
               wall > 0 ? video_s * 1000.0 / static_cast<double>(wall) : 0.0);
}

bool EmitFrame(int64_t pts_us) {
  Pic.picture->pts = pts_us;
  if (!Encode(Out.video, Out.video_stream, Pic.picture)) return false;
  ++Rec.frames;
  Rec.last_pts_us = pts_us;
  return true;
}

bool EnsureConverted(int samples) {
  if (samples <= Snd.converted_capacity) return true;
  if (Snd.converted != nullptr) av_freep(&Snd.converted[0]);
  av_freep(&Snd.converted);
  const int capacity = std::max(samples, 4096);
  if (av_samples_alloc_array_and_samples(&Snd.converted, nullptr, 2, capacity,
                                         Out.audio->sample_fmt, 0) < 0)
    return false;
  Snd.converted_capacity = capacity;
  return true;
}

// Encodes whole frames from the FIFO; at the end, also the rest.
bool EncodeAudio(bool last) {
  const int frame_size = Out.audio->frame_size > 0 ? Out.audio->frame_size : 4096;
  const bool small_last = Out.audio->codec->capabilities &
                          (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  while (av_audio_fifo_size(Snd.fifo) >= frame_size || (last && av_audio_fifo_size(Snd.fifo) > 0)) {
    int n = std::min(frame_size, av_audio_fifo_size(Snd.fifo));
    if (av_frame_make_writable(Snd.audio_frame) < 0) return false;
    Snd.audio_frame->nb_samples = small_last ? n : frame_size;
    if (!small_last && n < frame_size)
      av_samples_set_silence(Snd.audio_frame->data, n, frame_size - n, 2, Out.audio->sample_fmt);
    av_audio_fifo_read(Snd.fifo, reinterpret_cast<void**>(Snd.audio_frame->data), n);
    Snd.audio_frame->pts = Snd.samples_sent;
    Snd.samples_sent += Snd.audio_frame->nb_samples;
    if (!Encode(Out.audio, Out.audio_stream, Snd.audio_frame)) return false;
  }
  return true;
}

bool PushConverted(int count) {
  if (count <= 0) return true;
  av_audio_fifo_write(Snd.fifo, reinterpret_cast<void**>(Snd.converted), count);
  Snd.samples_made += count;
  return EncodeAudio(false);
}

bool PadSilence(int64_t count) {
  while (count > 0) {
    const int n = static_cast<int>(std::min<int64_t>(count, 4096));
    if (!EnsureConverted(n)) return false;
    av_samples_set_silence(Snd.converted, 0, n, 2, Out.audio->sample_fmt);
    if (!PushConverted(n)) return false;
    count -= n;
  }
  return true;
}

// Takes what the resampler still holds.
bool DrainResampler() {
  if (Snd.resampler == nullptr) return true;
  for (;;) {
    const int n = swr_get_out_samples(Snd.resampler, 0);
    if (n <= 0 || !EnsureConverted(n)) break;
    const int got = swr_convert(Snd.resampler, Snd.converted, n, nullptr, 0);
    if (got <= 0) break;
    if (!PushConverted(got)) return false;
  }
  swr_free(&Snd.resampler);
  Snd.resampler_in_hz = 0;
  return true;
}

bool StartResampler(int rate_hz) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (swr_alloc_set_opts2(&Snd.resampler, &Out.audio->ch_layout, Out.audio->sample_fmt, Snd.rate_hz,
                          &stereo, AV_SAMPLE_FMT_S16, rate_hz, 0, nullptr) < 0 ||
      swr_init(Snd.resampler) < 0) {
    Fail("the sound cannot be converted");
    return false;
  }
  Snd.resampler_in_hz = rate_hz;
  return true;
}

int64_t ToStreamSamples(uint64_t time_us) {
  return av_rescale(static_cast<int64_t>(time_us), Snd.rate_hz, 1000000);
}

void RecorderAudio(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index);

bool RecorderOpen(const char* path, const char* program_name, RenderFunction render) {
  Rec = {};
  Out = {};
  Pic = {};
  Snd = {};
  Line = {};
  Rec.program = program_name;
  Pic.render = render;
  Rec.path = path;
  const size_t length = Rec.path.size();
  for (const Kind& kind : kKinds) {
    const size_t n = std::strlen(kind.extension);
    if (length > n && strcasecmp(Rec.path.c_str() + length - n, kind.extension) == 0)
      Rec.kind = &kind;
  }
  if (Rec.kind == nullptr) {
    std::fprintf(stderr,
                 "%s: cannot record to %s: the name must end in .mkv (lossless), .mp4 or .webm; "
                 "the program runs without recording\n",
                 program_name, path);
    return false;
  }
  av_log_set_level(AV_LOG_ERROR);
  Out.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Out.fd < 0) {
    std::fprintf(stderr, "%s: cannot record to %s: %s; the program runs without recording\n",
                 program_name, path, std::strerror(errno));
    return false;
  }
  if (avformat_alloc_output_context2(&Out.out, nullptr, Rec.kind->muxer, path) < 0) {
    FreeAll();
    return false;
  }
  constexpr int kBufferSize = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  Out.io = avio_alloc_context(buffer, kBufferSize, 1, nullptr, nullptr, WriteBytes, SeekFile);
  Out.io->seekable = AVIO_SEEKABLE_NORMAL;
  Out.out->pb = Out.io;
  Out.out->flags |= AVFMT_FLAG_CUSTOM_IO;
  Line.on = isatty(STDERR_FILENO);
  clock_gettime(CLOCK_MONOTONIC, &Line.wall_start);
  Rec.active = true;
  return true;
}

void RecorderFrame(uint32_t frame_count, uint64_t retrace_us, int period_us, uint64_t picture) {
  // Nothing is shown before the first retrace.
  if (!Rec.active || frame_count == 0 || (Rec.started && frame_count == Rec.last_count)) return;
  if (!Rec.started) {
    if (!OpenVideo(period_us)) {
      Fail("the video encoder does not open");
      return;
    }
    Rec.started = true;
    Rec.origin_us = retrace_us;
    if (!DrawPicture(frame_count, picture)) {
      Fail("out of memory");
      return;
    }
    Rec.last_count = frame_count;
    Rec.last_period_us = period_us;
    if (!EmitFrame(0)) return;
    if (!Snd.early.empty()) {
      const std::vector<int16_t> early = std::move(Snd.early);
      RecorderAudio(early.data(), static_cast<int>(early.size() / 2), Snd.early_rate_hz,
                    Snd.early_index);
    }
    ShowProgress(false);
    return;
  }
  const uint32_t retraces = frame_count - Rec.last_count;
  const int64_t pts = static_cast<int64_t>(retrace_us - Rec.origin_us);
  // Retraces the program let pass showed the picture already there.
  for (uint32_t k = retraces - 1; k >= 1; --k) {
    if (!EmitFrame(std::max(pts - static_cast<int64_t>(k) * period_us, Rec.last_pts_us + 1)))
      return;
  }
  if (!DrawPicture(frame_count, picture)) {
    Fail("out of memory");
    return;
  }
  Rec.last_count = frame_count;
  Rec.last_period_us = period_us;
  if (!EmitFrame(std::max(pts, Rec.last_pts_us + 1))) return;
  if (!Out.header_written && Rec.last_pts_us >= kHeaderWaitUs && !WriteHeader(kFallbackRateHz))
    return;
  ShowProgress(false);
}

void RecorderAudio(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index) {
  if (!Rec.active || frames <= 0 || rate_hz <= 0) return;
  if (!Rec.started) {
    // Only the stretch just before the first frame can be heard in the file.
    const uint64_t end = Snd.early_index + Snd.early.size() / 2;
    if (rate_hz != Snd.early_rate_hz || first_index != end || Snd.early.size() / 2 > 65536) {
      Snd.early.clear();
      Snd.early_rate_hz = rate_hz;
      Snd.early_index = first_index;
    }
    Snd.early.insert(Snd.early.end(), stereo, stereo + 2 * frames);
    return;
  }
  if (!Out.header_written && !WriteHeader(rate_hz)) return;
  const bool contiguous = rate_hz == Snd.resampler_in_hz && first_index == Snd.next_index;
  Snd.next_index = first_index + static_cast<uint64_t>(frames);
  if (!contiguous) {
    if (!DrainResampler()) return;
    // Where the chunk falls on the file's clock; the output was closed or
    // changed its rate in between.
    const int64_t at = av_rescale(static_cast<int64_t>(first_index), Snd.rate_hz, rate_hz) -
                       ToStreamSamples(Rec.origin_us);
    if (at < 0) {
      const int64_t skip = av_rescale(-at, rate_hz, Snd.rate_hz);
      if (skip >= frames) return;
      stereo += 2 * skip;
      frames -= static_cast<int>(skip);
    } else if (at > Snd.samples_made && !PadSilence(at - Snd.samples_made)) {
      return;
    }
    if (!StartResampler(rate_hz)) return;
  }
  const int room = swr_get_out_samples(Snd.resampler, frames);
  if (!EnsureConverted(room)) return;
  const auto* in = reinterpret_cast<const uint8_t*>(stereo);
  const int got = swr_convert(Snd.resampler, Snd.converted, room, &in, frames);
  if (got < 0) {
    Fail("the sound cannot be converted");
    return;
  }
  PushConverted(got);
}

void RecorderClose() {
  if (!Rec.active) return;
  if (Rec.started) {
    if (!Out.header_written && !WriteHeader(kFallbackRateHz)) return;
    // The sound lasts as long as the last frame is shown.
    if (!DrainResampler()) return;
    const int64_t end = av_rescale(Rec.last_pts_us + Rec.last_period_us, Snd.rate_hz, 1000000);
    if (end > Snd.samples_made && !PadSilence(end - Snd.samples_made)) return;
    if (!EncodeAudio(true)) return;
    if (!Encode(Out.video, Out.video_stream, nullptr) ||
        !Encode(Out.audio, Out.audio_stream, nullptr))
      return;
    const int err = av_write_trailer(Out.out);
    if (err < 0 || Out.io->error < 0) {
      Fail("cannot finish the file (" + WriteError(err < 0 ? err : Out.io->error) + ")");
      return;
    }
    ShowProgress(true);
  }
  EndProgressLine();
  FreeAll();
}

}  // namespace

const Recorder* VpcRecorder() {
  static const Recorder recorder = {RecorderOpen, RecorderFrame, RecorderAudio, RecorderClose};
  return &recorder;
}
