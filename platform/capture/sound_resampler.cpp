/*
 * Converts stereo 16-bit sound to the encoder's rate and sample format and cuts it into encoder
 * frames. A chunk passes through the resampler into a scratch buffer, then into the FIFO, from
 * which EncodeFifo hands frames to EncodeAudio. Everything shares the one global Snd, so there is
 * one sound stream at a time: OpenSound first, AddSound per chunk, EndSound, then FreeSound.
 * Comparing samples_made with a chunk's place on the file's clock tells how much silence goes
 * before it.
 */
#include "platform/capture/sound_resampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

#include "platform/capture/file_writer.h"
#include "platform/capture/stop_recording.h"

namespace {

struct Resampler {
  AVCodecContext* codec = nullptr;  // the sound encoder (FFmpeg 5 takes its layout as not const)
  int rate_hz = 0;                  // the file's sample rate
  SwrContext* resampler = nullptr;
  // Back to 0 once DrainResampler has closed the resampler, so the next chunk cannot count as
  // contiguous and has to be placed on the clock again.
  int resampler_in_hz = 0;
  uint64_t next_index = 0;  // the source sample expected next, if contiguous
  AVAudioFifo* fifo = nullptr;
  AVFrame* audio_frame = nullptr;
  uint8_t** converted = nullptr;
  int converted_capacity = 0;
  int64_t samples_made = 0;  // into the FIFO so far, silence included
  int64_t samples_sent = 0;  // to the encoder so far
};

Resampler Snd;

// Grows the scratch buffer and never shrinks it; old contents are lost, so call it before filling.
// FFmpeg allocates the samples and the pointer array separately, hence two frees.
bool EnsureConverted(int samples) {
  if (samples <= Snd.converted_capacity) return true;
  if (Snd.converted != nullptr) av_freep(&Snd.converted[0]);
  av_freep(&Snd.converted);
  const int capacity = std::max(samples, 4096);
  if (av_samples_alloc_array_and_samples(&Snd.converted, nullptr, 2, capacity,
                                         Snd.codec->sample_fmt, 0) < 0)
    return false;
  Snd.converted_capacity = capacity;
  return true;
}

// Encodes whole frames from the FIFO; at the end, also the rest.
bool EncodeFifo(bool last) {
  const int frame_size = Snd.codec->frame_size > 0 ? Snd.codec->frame_size : 4096;
  const bool small_last = Snd.codec->codec->capabilities &
                          (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  while (av_audio_fifo_size(Snd.fifo) >= frame_size || (last && av_audio_fifo_size(Snd.fifo) > 0)) {
    int n = std::min(frame_size, av_audio_fifo_size(Snd.fifo));
    // The encoder may still hold a reference to the previous frame's data; this gives the frame
    // its own buffer before it is overwritten.
    if (av_frame_make_writable(Snd.audio_frame) < 0) return false;
    Snd.audio_frame->nb_samples = small_last ? n : frame_size;
    // With 1500 samples left and a frame size of 1024, the last pass has n = 476: an encoder that
    // takes short frames gets 476, another gets 1024, the final 548 silent.
    if (!small_last && n < frame_size)
      av_samples_set_silence(Snd.audio_frame->data, n, frame_size - n, 2, Snd.codec->sample_fmt);
    av_audio_fifo_read(Snd.fifo, reinterpret_cast<void**>(Snd.audio_frame->data), n);
    Snd.audio_frame->pts = Snd.samples_sent;
    Snd.samples_sent += Snd.audio_frame->nb_samples;
    if (!EncodeAudio(*Snd.audio_frame)) return false;
  }
  return true;
}

bool PushConverted(int count) {
  if (count <= 0) return true;
  av_audio_fifo_write(Snd.fifo, reinterpret_cast<void**>(Snd.converted), count);
  Snd.samples_made += count;
  return EncodeFifo(false);
}

// Works in pieces of at most 4096 to bound the scratch buffer: 10000 samples go as 4096, 4096 and
// 1808.
bool PadSilence(int64_t count) {
  while (count > 0) {
    const int n = static_cast<int>(std::min<int64_t>(count, 4096));
    if (!EnsureConverted(n)) return false;
    av_samples_set_silence(Snd.converted, 0, n, 2, Snd.codec->sample_fmt);
    if (!PushConverted(n)) return false;
    count -= n;
  }
  return true;
}

// Takes what the resampler still holds.
bool DrainResampler() {
  if (Snd.resampler == nullptr) return true;
  for (;;) {
    // This is an upper bound, not the exact count, so the loop ends when a conversion with no
    // input yields nothing more.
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
  if (swr_alloc_set_opts2(&Snd.resampler, &Snd.codec->ch_layout, Snd.codec->sample_fmt, Snd.rate_hz,
                          &stereo, AV_SAMPLE_FMT_S16, rate_hz, 0, nullptr) < 0 ||
      swr_init(Snd.resampler) < 0) {
    StopRecording("the sound cannot be converted");
    return false;
  }
  Snd.resampler_in_hz = rate_hz;
  return true;
}

}  // namespace

bool OpenSound(AVCodecContext& audio) {
  // Forgets the old pointers without freeing them, so FreeSound must run before the sound is
  // opened again.
  Snd = {};
  Snd.codec = &audio;
  Snd.rate_hz = audio.sample_rate;
  Snd.fifo = av_audio_fifo_alloc(audio.sample_fmt, 2, 8192);
  Snd.audio_frame = av_frame_alloc();
  Snd.audio_frame->format = audio.sample_fmt;
  Snd.audio_frame->sample_rate = audio.sample_rate;
  av_channel_layout_copy(&Snd.audio_frame->ch_layout, &audio.ch_layout);
  Snd.audio_frame->nb_samples = audio.frame_size > 0 ? audio.frame_size : 4096;
  return Snd.fifo != nullptr && av_frame_get_buffer(Snd.audio_frame, 0) >= 0;
}

bool AddSound(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index,
              uint64_t origin_us) {
  const bool contiguous = rate_hz == Snd.resampler_in_hz && first_index == Snd.next_index;
  // Counts the whole chunk in source samples, so it has to be set before frames is cut down below.
  Snd.next_index = first_index + static_cast<uint64_t>(frames);
  if (!contiguous) {
    // The old tail must be in the FIFO first, or samples_made would be too low and too much
    // silence added.
    if (!DrainResampler()) return false;
    // Where the chunk falls on the file's clock; the output was closed or
    // changed its rate in between.
    const int64_t at = av_rescale(static_cast<int64_t>(first_index), Snd.rate_hz, rate_hz) -
                       av_rescale(static_cast<int64_t>(origin_us), Snd.rate_hz, 1000000);
    // Sample 22050 at 22050 Hz with an origin of 500000 us falls at 48000 - 24000 = 24000 in a
    // 48000 Hz file; with 20000 samples made, 4000 of silence go first. A negative place lies
    // before the video's first frame, so that part of the chunk is dropped.
    if (at < 0) {
      const int64_t skip = av_rescale(-at, rate_hz, Snd.rate_hz);
      // A chunk wholly before the origin leaves the resampler closed, so the next one is placed
      // afresh.
      if (skip >= frames) return true;
      stereo += 2 * skip;
      frames -= static_cast<int>(skip);
    } else if (at > Snd.samples_made && !PadSilence(at - Snd.samples_made)) {
      return false;
    }
    if (!StartResampler(rate_hz)) return false;
  }
  const int room = swr_get_out_samples(Snd.resampler, frames);
  if (!EnsureConverted(room)) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(stereo);
  const int got = swr_convert(Snd.resampler, Snd.converted, room, &in, frames);
  if (got < 0) {
    StopRecording("the sound cannot be converted");
    return false;
  }
  return PushConverted(got);
}

bool EndSound(int64_t end_us) {
  // Drains before measuring, so the resampler's tail counts towards the length and only the true
  // gap up to end_us is padded.
  if (!DrainResampler()) return false;
  const int64_t end = av_rescale(end_us, Snd.rate_hz, 1000000);
  if (end > Snd.samples_made && !PadSilence(end - Snd.samples_made)) return false;
  return EncodeFifo(true);
}

void FreeSound() {
  av_frame_free(&Snd.audio_frame);
  swr_free(&Snd.resampler);
  if (Snd.fifo != nullptr) av_audio_fifo_free(Snd.fifo);
  Snd.fifo = nullptr;
  if (Snd.converted != nullptr) av_freep(&Snd.converted[0]);
  av_freep(&Snd.converted);
}
