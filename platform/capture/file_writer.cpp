/*
 * Encodes video and sound with FFmpeg and muxes them into one file through its own write and seek
 * callbacks, with all state in the global Out. OpenWriter comes first, then OpenVideo, OpenAudio
 * and WriteHeader; video encoded before the header waits in a queue. Packets go from Encode
 * through WritePacket to the muxer, which calls WriteBytes, and WritePacket notes how much of the
 * file is whole. A failure while encoding or writing calls StopRecording, which cuts the file and
 * frees everything here through CloseWriter, so a caller must return at once on false.
 */
#include "platform/capture/file_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "platform/capture/recorder.h"
#include "platform/capture/stop_recording.h"

namespace {

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const uint8_t*;
#else
using IoBytes = uint8_t*;
#endif

// One row per file extension. Both option strings are key=value pairs separated by colons. An
// audio_rate_hz of 0 also tells OpenAudio to set no bit rate.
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

constexpr int kKeyframeSeconds = 2;

struct Writer {
  const char* program = "";
  std::string path;
  const Kind* kind = nullptr;

  int fd = -1;
  // file_pos is where the next write lands, file_end the furthest byte reached; they differ while
  // the muxer has gone back to patch earlier bytes.
  int64_t file_pos = 0, file_end = 0;
  // Where the file may be cut so that it ends with a whole container unit.
  int64_t safe_end = 0, safe_time_us = 0;
  int write_errno = 0;

  AVIOContext* io = nullptr;
  AVFormatContext* out = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  // Both streams belong to `out` and go with it.
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  bool header_written = false;
  std::deque<AVPacket*> waiting;  // video packets made before the header
};

// The I/O callbacks get no context pointer and use this object, so only one recording can be open
// at a time.
Writer Out;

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
      // A write of 0 bytes sets no errno. ENOSPC keeps write_errno nonzero, since AVERROR(0) would
      // be 0 and not read as an error.
      Out.write_errno = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<int>(n);
  }
  sigaction(SIGXFSZ, &old, nullptr);
  // Bytes that did reach the file count even on failure: if 4096 of 65536 are written, file_pos
  // moves by 4096 and the call still returns an error.
  Out.file_pos += done;
  Out.file_end = std::max(Out.file_end, Out.file_pos);
  return done == size ? size : AVERROR(Out.write_errno);
}

int64_t SeekFile(void*, int64_t offset, int whence) {
  // AVSEEK_SIZE asks for the file's size and must not move the position.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return fstat(Out.fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag, which lseek does not know.
  const off_t at = lseek(Out.fd, offset, whence & ~AVSEEK_FORCE);
  if (at < 0) return AVERROR(errno);
  Out.file_pos = at;
  return at;
}

// Prefers the system's reason, such as a full disk, to the FFmpeg code that came back through the
// muxer.
std::string WriteError(int code) {
  return Out.write_errno != 0 ? std::strerror(Out.write_errno) : AvError(code);
}

bool WritePacket(AVPacket* packet, AVCodecContext* codec, AVStream* stream) {
  // Taken before the rescale below, which overwrites pts in the stream's units.
  const int64_t at_us = av_rescale_q(packet->pts, codec->time_base, {1, 1000000});
  av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
  packet->stream_index = stream->index;
  int err = av_interleaved_write_frame(Out.out, packet);
  if (err >= 0) {
    // Pushes buffered bytes through WriteBytes now, so that file_end is current for the check
    // below and a write error shows at this packet. The muxer's own result may miss such an error,
    // hence the look at io->error.
    avio_flush(Out.io);
    err = Out.io->error;
  }
  if (err < 0) {
    StopRecording("cannot write the file (" + WriteError(err) + ")");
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

// With nullptr for `frame`, the end.
bool Encode(AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
  // Sending nullptr starts the drain: the loop then runs until AVERROR_EOF, where after a normal
  // frame it ends with EAGAIN, the encoder wanting more input. Both are success.
  int err = avcodec_send_frame(codec, frame);
  if (err < 0) {
    StopRecording("the encoder refused a frame (" + AvError(err) + ")");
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
      StopRecording("the encoder failed (" + AvError(err) + ")");
      return false;
    }
    if (!Out.header_written) {
      // The queue now owns the packet, so it is not freed here; WriteHeader or CloseWriter does
      // that. Its times stay in the codec's units until WritePacket.
      Out.waiting.push_back(packet);
      continue;
    }
    const bool ok = WritePacket(packet, codec, stream);
    av_packet_free(&packet);
    // The codec may already be freed by StopRecording, so the loop must not go round again.
    if (!ok) return false;
  }
}

bool OpenCodec(AVCodecContext* codec, const char* options) {
  AVDictionary* dict = nullptr;
  if (options != nullptr) av_dict_parse_string(&dict, options, "=", ":", 0);
  const int err = avcodec_open2(codec, codec->codec, &dict);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
  // not the encoder opened.
  av_dict_free(&dict);
  if (err < 0) {
    std::fprintf(stderr, "%s: cannot record to %s: the %s encoder does not open (%s)\n",
                 Out.program, Out.path.c_str(), codec->codec->name, AvError(err).c_str());
    return false;
  }
  return true;
}

AVCodecContext* NewCodec(const char* name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    std::fprintf(stderr, "%s: cannot record to %s: FFmpeg has no %s encoder here\n", Out.program,
                 Out.path.c_str(), name);
    return nullptr;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // Such containers keep the codec's setup data in their own header. The flag must be set before
  // the encoder opens, and reading it needs Out.out from OpenWriter.
  if (Out.out->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return context;
}

}  // namespace

bool OpenWriter(const char* path, const char* program) {
  // Drops old handles without freeing them, so an earlier recording must have gone through
  // CloseWriter.
  Out = {};
  Out.program = program;
  Out.path = path;
  const size_t length = Out.path.size();
  for (const Kind& kind : kKinds) {
    const size_t n = std::strlen(kind.extension);
    // The case of the extension does not matter. A path that is only an extension is refused: for
    // ".mkv", 4 > 4 is false.
    if (length > n && strcasecmp(Out.path.c_str() + length - n, kind.extension) == 0)
      Out.kind = &kind;
  }
  if (Out.kind == nullptr) {
    std::fprintf(stderr,
                 "%s: cannot record to %s: the name must end in .mkv (lossless), .mp4 or .webm; "
                 "the program runs without recording\n",
                 program, path);
    return false;
  }
  av_log_set_level(AV_LOG_ERROR);
  Out.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Out.fd < 0) {
    std::fprintf(stderr, "%s: cannot record to %s: %s; the program runs without recording\n",
                 program, path, std::strerror(errno));
    return false;
  }
  if (avformat_alloc_output_context2(&Out.out, nullptr, Out.kind->muxer, path) < 0) {
    CloseWriter();
    return false;
  }
  constexpr int kBufferSize = 1 << 16;
  // FFmpeg may replace this buffer later, so CloseWriter frees io->buffer and not this pointer.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  Out.io = avio_alloc_context(buffer, kBufferSize, 1, nullptr, nullptr, WriteBytes, SeekFile);
  Out.io->seekable = AVIO_SEEKABLE_NORMAL;
  Out.out->pb = Out.io;
  Out.out->flags |= AVFMT_FLAG_CUSTOM_IO;
  return true;
}

const AVCodecContext* OpenVideo(int period_us) {
  Out.video = NewCodec(Out.kind->video_encoder);
  if (Out.video == nullptr) return nullptr;
  AVCodecContext* v = Out.video;
  v->width = kRecordWidth;
  v->height = kRecordHeight;
  v->pix_fmt = Out.kind->pixels;
  v->sample_aspect_ratio = {1, 1};
  // Time stamps in microseconds of virtual time; the rate is the mode's.
  v->time_base = {1, 1000000};
  v->framerate = {1000000, period_us};
  // Rounded down: a period of 16667 us gives 2000000 / 16667 = 119 frames between keyframes.
  // period_us must not be 0.
  v->gop_size = kKeyframeSeconds * 1000000 / period_us;
  v->thread_count = Out.kind->threads;
  // These must match the BT.709 limited-range conversion in DrawPicture, or players show wrong
  // colours.
  if (Out.kind->pixels == AV_PIX_FMT_YUV420P) {
    v->colorspace = AVCOL_SPC_BT709;
    v->color_primaries = AVCOL_PRI_BT709;
    v->color_trc = AVCOL_TRC_BT709;
    v->color_range = AVCOL_RANGE_MPEG;
  }
  if (!OpenCodec(v, Out.kind->video_options)) return nullptr;
  // The stream comes after the encoder is open, because opening fills in the setup data copied to
  // codecpar.
  Out.video_stream = avformat_new_stream(Out.out, nullptr);
  avcodec_parameters_from_context(Out.video_stream->codecpar, v);
  // Only a request: avformat_write_header may choose another unit, which is why WritePacket
  // rescales to the stream's time base.
  Out.video_stream->time_base = v->time_base;
  Out.video_stream->avg_frame_rate = v->framerate;
  Out.video_stream->sample_aspect_ratio = v->sample_aspect_ratio;
  return v;
}

AVCodecContext* OpenAudio(int program_rate_hz) {
  const int rate_hz = Out.kind->audio_rate_hz != 0 ? Out.kind->audio_rate_hz : program_rate_hz;
  Out.audio = NewCodec(Out.kind->audio_encoder);
  if (Out.audio == nullptr) return nullptr;
  AVCodecContext* a = Out.audio;
  a->sample_rate = rate_hz;
  av_channel_layout_default(&a->ch_layout, 2);
  // The encoder's first format is the fallback; 16-bit interleaved, the form the program's samples
  // have, wins if it is offered.
  a->sample_fmt = a->codec->sample_fmts[0];
  for (const AVSampleFormat* f = a->codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_S16) a->sample_fmt = *f;
  }
  a->time_base = {1, rate_hz};
  if (Out.kind->audio_rate_hz != 0) a->bit_rate = 160000;
  if (!OpenCodec(a, nullptr)) return nullptr;
  Out.audio_stream = avformat_new_stream(Out.out, nullptr);
  avcodec_parameters_from_context(Out.audio_stream->codecpar, a);
  Out.audio_stream->time_base = a->time_base;
  return a;
}

bool WriteHeader() {
  AVDictionary* dict = nullptr;
  av_dict_parse_string(&dict, Out.kind->muxer_options, "=", ":", 0);
  const int err = avformat_write_header(Out.out, &dict);
  av_dict_free(&dict);
  if (err < 0) {
    StopRecording("cannot write the file's header (" + WriteError(err) + ")");
    return false;
  }
  // Set before the queue is written, because CutToLastWholeUnit refuses to cut without it if one
  // of these writes fails.
  Out.header_written = true;
  while (!Out.waiting.empty()) {
    AVPacket* packet = Out.waiting.front();
    // Taken off the queue before the write: on failure CloseWriter frees what is still queued, and
    // this packet would be freed twice.
    Out.waiting.pop_front();
    const bool ok = WritePacket(packet, Out.video, Out.video_stream);
    av_packet_free(&packet);
    if (!ok) return false;
  }
  return true;
}

bool HeaderWritten() {
  return Out.header_written;
}

bool EncodeVideo(AVFrame& picture, int64_t pts_us) {
  // Microseconds, as the video time base is 1/1000000. Values must rise from frame to frame.
  picture.pts = pts_us;
  return Encode(Out.video, Out.video_stream, &picture);
}

// Call only after WriteHeader, which writes all waiting packets as video. The frame's pts counts
// in samples, the time base being 1/rate.
bool EncodeAudio(const AVFrame& sound) {
  return Encode(Out.audio, Out.audio_stream, &sound);
}

bool FinishFile() {
  // The sound encoder is not touched if draining the video failed, since StopRecording may have
  // freed it.
  if (!Encode(Out.video, Out.video_stream, nullptr) ||
      !Encode(Out.audio, Out.audio_stream, nullptr))
    return false;
  const int err = av_write_trailer(Out.out);
  if (err < 0 || Out.io->error < 0) {
    StopRecording("cannot finish the file (" + WriteError(err < 0 ? err : Out.io->error) + ")");
    return false;
  }
  return true;
}

bool CutToLastWholeUnit(int64_t& held_us) {
  // held_us is left unchanged when this returns false.
  if (Out.fd < 0 || !Out.header_written || ftruncate(Out.fd, Out.safe_end) != 0) return false;
  held_us = Out.safe_time_us;
  return true;
}

// Frees whatever was opened, so it also serves a half-finished OpenWriter and may be called twice.
// Nothing is flushed here, so a file that was just cut keeps its length.
void CloseWriter() {
  for (AVPacket* p : Out.waiting) av_packet_free(&p);
  Out.waiting.clear();
  avcodec_free_context(&Out.video);
  avcodec_free_context(&Out.audio);
  if (Out.out != nullptr) avformat_free_context(Out.out);
  Out.out = nullptr;
  if (Out.io != nullptr) av_freep(&Out.io->buffer);
  avio_context_free(&Out.io);
  if (Out.fd >= 0) close(Out.fd);
  Out.fd = -1;
}
