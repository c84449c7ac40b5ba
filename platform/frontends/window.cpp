// The window front end, with SDL2: the screen at 4:3, letterboxed with sharp
// pixels, keys as BIOS codes, Alt+Enter for full screen. SDL stays in this
// file and audio_sdl.cpp.
//
// Presentation: a GPU renderer where there is a real GPU; otherwise the
// window surface, filled by our own nearest-neighbour scaler, which costs far
// less than SDL's software OpenGL (VPC_WINDOW_RENDER=gpu|surface overrides).
#include <SDL.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/frontends/audio_sdl.h"
#include "platform/frontends/bios_keys.h"
#include "platform/frontends/front_ends.h"
#include "platform/keyboard.h"
#include "platform/render.h"
#include "platform/vga.h"

namespace {

constexpr uint64_t kForcedCloseUs = 2'000'000;  // a closed window ends the program soon

struct KeyMap {
  SDL_Keycode sym;
  BiosKey key;
};

// Keys that send no text.
const KeyMap kKeys[] = {
    {SDLK_RETURN, BiosKey::kEnter},      {SDLK_KP_ENTER, BiosKey::kKeypadEnter},
    {SDLK_ESCAPE, BiosKey::kEscape},     {SDLK_BACKSPACE, BiosKey::kBackspace},
    {SDLK_TAB, BiosKey::kTab},           {SDLK_UP, BiosKey::kUp},
    {SDLK_DOWN, BiosKey::kDown},         {SDLK_LEFT, BiosKey::kLeft},
    {SDLK_RIGHT, BiosKey::kRight},       {SDLK_HOME, BiosKey::kHome},
    {SDLK_END, BiosKey::kEnd},           {SDLK_PAGEUP, BiosKey::kPageUp},
    {SDLK_PAGEDOWN, BiosKey::kPageDown}, {SDLK_INSERT, BiosKey::kInsert},
    {SDLK_DELETE, BiosKey::kDelete},
};

constexpr uint64_t kPumpIntervalUs = 10'000;

// SIGINT, SIGTERM and SIGHUP (Ctrl-C in the shell that started the program,
// a kill, a closed session) close the window like its close button does.
std::atomic<int> Signalled{0};
void OnSignal(int) {
  Signalled.fetch_add(1);
}

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

class WindowFrontEnd final : public FrontEnd {
 public:
  bool Start(const char* program) {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return false;
    start_us_ = MonotonicUs();
    window_ = SDL_CreateWindow(program, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480,
                               SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (window_ == nullptr) {
      SDL_Quit();
      return false;
    }
    SDL_SetWindowMinimumSize(window_, 320, 240);
    const char* choice = std::getenv("VPC_WINDOW_RENDER");
    const bool want_gpu = choice != nullptr && std::strcmp(choice, "gpu") == 0;
    const bool want_surface = choice != nullptr && std::strcmp(choice, "surface") == 0;
    // Without a GPU render node the renderer could only be OpenGL in software.
    const bool have_gpu = access("/dev/dri/renderD128", R_OK | W_OK) == 0;
    if (want_gpu || (!want_surface && have_gpu)) OpenRenderer(want_gpu);
    // The window surface is our own scaler's; SDL must not put a renderer behind it.
    if (renderer_ == nullptr) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_StartTextInput();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    if (const char* path = std::getenv("VPC_STATS"); path != nullptr && *path)
      stats_ = std::fopen(path, "w");
    return true;
  }

  const char* Name() const override { return "window"; }
  uint64_t NowUs() override { return MonotonicUs() - start_us_; }

  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    // Input is taken at most once a frame while the program is busy; it waits
    // in SDL's queue meanwhile, so nothing is lost and the X connection is not
    // polled on every short sleep.
    const uint64_t now = NowUs();
    if (wake_on_key || now >= last_pump_us_ + kPumpIntervalUs) {
      last_pump_us_ = now;
      SDL_Event event;
      while (SDL_PollEvent(&event)) Handle(event);
    }
    if (const int n = Signalled.exchange(0); n > 0) {
      for (int i = 0; i < n; ++i) RequestClose();
    }
    if (close_requested_ && NowUs() > close_at_us_ + kForcedCloseUs) MachineExit(255);
    if (!wake_on_key) {
      SleepUntil(until_us);
      return;
    }
    for (;;) {
      if (KeyboardCount() > 0) return;
      const uint64_t t = NowUs();
      if (t >= until_us) return;
      const uint64_t remaining = until_us - t;
      if (remaining <= 2000) {
        SleepUntil(until_us);
        continue;
      }
      // Sleep in SDL's event wait so that input wakes us; the last
      // millisecond is slept precisely.
      SDL_Event event;
      if (SDL_WaitEventTimeout(&event, static_cast<int>((remaining - 1000) / 1000))) {
        Handle(event);
        while (SDL_PollEvent(&event)) Handle(event);
      }
    }
  }

  void OnRetrace() override {
    const uint32_t frames = MachineFrameCount();
    // Redraw only when something visible changed: memory, colours, mode, a
    // blink phase or the window itself.
    const uint32_t phase = (BlinkVisible(frames) ? 1u : 0u) | (CursorBlinkOn(frames) ? 2u : 0u);
    const bool text = CurrentModeInfo().text;
    if (!dirty_ && Vga.changes == last_changes_ && (!text || phase == last_phase_)) return;
    dirty_ = false;
    last_changes_ = Vga.changes;
    last_phase_ = phase;
    RenderFrame(frame_, frames);
    if (renderer_ != nullptr) {
      PresentGpu();
    } else {
      PresentSurface();
    }
    ++presents_;
    if (stats_ != nullptr) WriteStats();
  }

  int AudioDeviceCount() override { return SdlAudioDeviceCount(); }
  const char* AudioDeviceName(int index) override { return SdlAudioDeviceName(index); }
  bool AudioOpen(int index, int rate_hz) override { return SdlAudioOpen(index, rate_hz); }
  void AudioClose() override { SdlAudioClose(); }

  void Shutdown() override {
    SdlAudioClose();
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    SDL_Quit();
  }

  void SleepUntil(uint64_t until_us) {
    const uint64_t t = start_us_ + until_us;
    const timespec at{static_cast<time_t>(t / 1'000'000), static_cast<long>(t % 1'000'000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }

  const char* PresentationPath() const { return renderer_ != nullptr ? "gpu" : "surface"; }

 private:
  // Takes a GPU renderer unless it turns out to be OpenGL drawn in software.
  void OpenRenderer(bool insist) {
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
    if (renderer_ == nullptr || insist) return;
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_, &info);
    bool software = (info.flags & SDL_RENDERER_SOFTWARE) != 0;
    if (!software && std::strncmp(info.name, "opengl", 6) == 0) {
      using GetString = const unsigned char* (*)(unsigned);
      auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
      const unsigned char* name =
          get_string != nullptr ? get_string(0x1F01 /* GL_RENDERER */) : nullptr;
      const char* n = reinterpret_cast<const char*>(name);
      software = n == nullptr || std::strstr(n, "llvmpipe") || std::strstr(n, "softpipe") ||
                 std::strstr(n, "Software") || std::strstr(n, "swrast");
    }
    if (software) {
      SDL_DestroyRenderer(renderer_);
      renderer_ = nullptr;
    }
  }

  // The largest 4:3 rectangle that fits the window, centred.
  SDL_Rect Letterbox(int width, int height) const {
    SDL_Rect r{0, 0, width, height};
    if (width * 3 > height * 4) {
      r.w = height * 4 / 3;
      r.x = (width - r.w) / 2;
    } else {
      r.h = width * 3 / 4;
      r.y = (height - r.h) / 2;
    }
    return r;
  }

  void PresentGpu() {
    if (texture_ == nullptr || texture_width_ != frame_.width || texture_height_ != frame_.height) {
      if (texture_ != nullptr) SDL_DestroyTexture(texture_);
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                   frame_.width, frame_.height);
      texture_width_ = frame_.width;
      texture_height_ = frame_.height;
    }
    SDL_UpdateTexture(texture_, nullptr, frame_.pixels, frame_.width * 4);
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    const SDL_Rect target = Letterbox(w, h);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, &target);
    SDL_RenderPresent(renderer_);
  }

  template <int kFactor>
  static void ExpandBy(const uint32_t* in, uint32_t* out, int count) {
    for (int s = 0; s < count; ++s) {
      for (int j = 0; j < kFactor; ++j) *out++ = in[s];
    }
  }

  // One source row to `width` target pixels; whole factors take a fixed loop.
  void ExpandRow(const uint32_t* in, uint32_t* row, int width) const {
    if (width % frame_.width == 0) {
      switch (width / frame_.width) {
        case 1:
          std::memcpy(row, in, static_cast<size_t>(width) * 4);
          return;
        case 2:
          return ExpandBy<2>(in, row, frame_.width);
        case 3:
          return ExpandBy<3>(in, row, frame_.width);
        case 4:
          return ExpandBy<4>(in, row, frame_.width);
        default:
          break;
      }
    }
    int x = 0;
    for (int s = 0; s < frame_.width; ++s) {
      for (const int end = run_end_[s]; x < end; ++x) row[x] = in[s];
    }
  }

  void PresentSurface() {
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (surface == nullptr || surface->format->BytesPerPixel != 4) return;
    const SDL_Rect target = Letterbox(surface->w, surface->h);
    if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
    auto* base = static_cast<uint8_t*>(surface->pixels);
    if (surface->w != bars_width_ || surface->h != bars_height_) {
      for (int y = 0; y < surface->h; ++y) {
        std::memset(base + y * surface->pitch, 0, static_cast<size_t>(surface->w) * 4);
      }
      bars_width_ = surface->w;
      bars_height_ = surface->h;
    }
    // Once per size: where each source column's run of target columns ends.
    // Each source row is then expanded once, in runs, and copied to the
    // further target rows it covers.
    if (target.w != map_width_ || frame_.width != map_source_width_) {
      int x = 0;
      for (int source = 0; source < frame_.width; ++source) {
        while (x < target.w && x * frame_.width / target.w <= source) ++x;
        run_end_[source] = static_cast<uint16_t>(x);
      }
      map_width_ = target.w;
      map_source_width_ = frame_.width;
    }
    const bool native = surface->format->Rmask == 0xFF0000 && surface->format->Gmask == 0xFF00 &&
                        surface->format->Bmask == 0xFF;
    int last_source = -1;
    uint32_t* last_row = nullptr;
    for (int y = 0; y < target.h; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(base + (target.y + y) * surface->pitch) + target.x;
      const int source = y * frame_.height / target.h;
      if (source == last_source) {
        std::memcpy(row, last_row, static_cast<size_t>(target.w) * 4);
        continue;
      }
      const uint32_t* in = &frame_.pixels[source * frame_.width];
      if (native) {
        ExpandRow(in, row, target.w);
      } else {
        int x = 0;
        for (int s = 0; s < frame_.width; ++s) {
          const uint32_t p =
              SDL_MapRGB(surface->format, static_cast<uint8_t>(in[s] >> 16),
                         static_cast<uint8_t>(in[s] >> 8), static_cast<uint8_t>(in[s]));
          for (const int end = run_end_[s]; x < end; ++x) row[x] = p;
        }
      }
      last_source = source;
      last_row = row;
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(window_);
  }

  void RequestClose() {
    if (close_requested_) MachineExit(255);  // asked twice: go now
    close_requested_ = true;
    close_at_us_ = NowUs();
    KeyboardBreak();
  }

  void Handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT:
        RequestClose();
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
          RequestClose();
        } else {
          dirty_ = true;
          bars_width_ = -1;
        }
        break;
      case SDL_TEXTINPUT: {
        const char* text = event.text.text;
        for (size_t i = 0; text[i] != '\0';) {
          const auto b = static_cast<uint8_t>(text[i++]);
          uint32_t cp = b;
          int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
          if (extra) cp = b & (0x3F >> extra);
          while (extra-- > 0 && text[i] != '\0')
            cp = cp << 6 | (static_cast<uint8_t>(text[i++]) & 0x3F);
          KeyboardPushUnicode(cp);
        }
        break;
      }
      case SDL_KEYDOWN:
        HandleKey(event.key.keysym);
        break;
      default:
        break;
    }
  }

  void HandleKey(const SDL_Keysym& keysym) {
    const bool ctrl = keysym.mod & KMOD_CTRL, shift = keysym.mod & KMOD_SHIFT,
               alt = keysym.mod & KMOD_ALT;
    if (alt && (keysym.sym == SDLK_RETURN || keysym.sym == SDLK_KP_ENTER)) {
      fullscreen_ = !fullscreen_;
      SDL_SetWindowFullscreen(window_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      dirty_ = true;
      bars_width_ = -1;
      return;
    }
    if ((ctrl && (keysym.sym == SDLK_PAUSE || keysym.sym == SDLK_SCROLLLOCK)) ||
        keysym.sym == SDLK_CANCEL) {
      KeyboardBreak();
      return;
    }
    if (keysym.sym >= SDLK_F1 && keysym.sym <= SDLK_F12) {
      KeyboardPush(FunctionKey(keysym.sym - SDLK_F1 + 1, shift, ctrl, alt));
      return;
    }
    for (const KeyMap& k : kKeys) {
      if (k.sym == keysym.sym) {
        KeyboardPush(BiosKeyWord(k.key, shift, ctrl));
        return;
      }
    }
    // Ctrl with a letter sends no text: codes 1-26.
    if (ctrl && !alt && keysym.sym >= SDLK_a && keysym.sym <= SDLK_z) {
      KeyboardPush(KeyChar(static_cast<uint8_t>(keysym.sym - SDLK_a + 1)));
    }
  }

  // VPC_STATS: a line a second of frames shown, for measurements; the first
  // line is written at the first frame, with the wall-clock time.
  void WriteStats() {
    const uint64_t now = NowUs();
    if (presents_ > 1 && now < last_stats_us_ + 1'000'000) return;
    last_stats_us_ = now;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::fprintf(stats_, "%lld.%06ld %llu %u %u\n", static_cast<long long>(wall.tv_sec),
                 wall.tv_nsec / 1000, static_cast<unsigned long long>(now), presents_,
                 MachineFrameCount());
    std::fflush(stats_);
  }

  FILE* stats_ = nullptr;
  uint64_t last_stats_us_ = 0;
  uint32_t presents_ = 0;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int texture_width_ = 0, texture_height_ = 0;
  int bars_width_ = -1, bars_height_ = -1;
  int map_width_ = -1, map_source_width_ = -1;
  uint16_t run_end_[kMaxFrameWidth] = {};
  uint64_t start_us_ = 0;
  uint64_t last_pump_us_ = 0;
  bool dirty_ = true;
  bool fullscreen_ = false;
  bool close_requested_ = false;
  uint64_t close_at_us_ = 0;
  uint32_t last_changes_ = 0, last_phase_ = 0;
  Frame frame_;
};

}  // namespace

FrontEnd* CreateWindowFrontEnd(const char* program_name) {
  static WindowFrontEnd* front = nullptr;
  if (front == nullptr) front = new WindowFrontEnd();
  if (!front->Start(program_name)) return nullptr;
  if (std::getenv("VPC_VERBOSE") != nullptr)
    std::fprintf(stderr, "window: presenting with %s\n", front->PresentationPath());
  return front;
}
