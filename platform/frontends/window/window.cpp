// The window front end, with SDL2: the screen at 4:3, letterboxed with sharp
// pixels, keys as BIOS codes, Alt+Enter for full screen. SDL stays in this
// file, x_shm.cpp and ../shared/audio_sdl.cpp.
//
// Presentation: a GPU renderer where there is a real GPU; otherwise the
// window's pixels, filled by our own nearest-neighbour scaler, which costs far
// less than SDL's software OpenGL: under X in a shared image of our own that
// the server reads without a round trip per frame, else SDL's window surface
// (VPC_WINDOW_RENDER=gpu|surface|sdl-surface overrides).
#include <SDL.h>
#include <SDL_syswm.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/display/render.h"
#include "platform/display/scale.h"
#include "platform/frontends/front_ends.h"
#include "platform/frontends/shared/audio_sdl.h"
#include "platform/hardware/bios_keys.h"
#include "platform/frontends/shared/end_watch.h"
#include "platform/frontends/shared/stats_file.h"
#include "platform/frontends/window/x_shm.h"
#include "platform/hardware/keyboard.h"
#include "platform/runtime/utf8.h"
#include "platform/settings/settings.h"

namespace {

// A closed window ends the program soon; the end watch stands behind it at 1.8 s.
constexpr uint64_t kForcedCloseUs = 1'500'000;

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
// After input, SDL is asked at least every kPumpIntervalUs for this long.
constexpr uint64_t kFollowUpUs = 100'000;

// SIGINT, SIGTERM and SIGHUP (Ctrl-C in the shell that started the program,
// a kill, a closed session) close the window like its close button does. The
// end watch makes sure of it even when the program never takes input.
std::atomic<int> Signalled{0};
void OnSignal(int) {
  Signalled.fetch_add(1);
  EndWatchRequest();
}

// SDL's stand-ins for a display (offscreen, dummy) show nothing and take no keys.
bool RealVideoDriver() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "offscreen") != 0 &&
         std::strcmp(driver, "dummy") != 0;
}

// Starts SDL's video on the display the environment names: Wayland, then X11,
// unless SDL_VIDEODRIVER chooses. Without either SDL would fall back to a
// driver that shows nothing.
bool StartVideo() {
  // One close is one Ctrl-Break: no SDL_QUIT after the window's own close
  // event; and the signals are ours.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  const char* forced = std::getenv("SDL_VIDEODRIVER");
  if (forced != nullptr && *forced) {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return false;
    if (RealVideoDriver()) return true;
    SDL_Quit();
    return false;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  const struct {
    const char* driver;
    bool named;
  } candidates[] = {{"wayland", wayland != nullptr && *wayland}, {"x11", x11 != nullptr && *x11}};
  for (const auto& c : candidates) {
    if (!c.named) continue;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, c.driver);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) {
      if (RealVideoDriver()) return true;
      SDL_Quit();
    }
  }
  return false;
}

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

class WindowFrontEnd final : public SdlAudioFrontEnd {
 public:
  bool Start(const char* program) {
    if (!StartVideo()) return false;
    start_us_ = MonotonicUs();
    window_ = SDL_CreateWindow(program, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480,
                               SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (window_ == nullptr) {
      SDL_Quit();
      return false;
    }
    SDL_SetWindowMinimumSize(window_, 320, 240);
    const bool want_gpu = SettingIs(Setting::kWindowRender, "gpu");
    const bool want_sdl_surface = SettingIs(Setting::kWindowRender, "sdl-surface");
    const bool want_surface = want_sdl_surface || SettingIs(Setting::kWindowRender, "surface");
    // Without a GPU render node the renderer could only be OpenGL in software.
    const bool have_gpu = access("/dev/dri/renderD128", R_OK | W_OK) == 0;
    if (want_gpu || (!want_surface && have_gpu)) OpenRenderer(want_gpu);
    // The window surface is our own scaler's; SDL must not put a renderer behind it.
    if (renderer_ == nullptr) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_StartTextInput();
    // Under X the wait watches the connection itself: one wake-up per event
    // or deadline, without asking Xlib for events that are not there.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11) {
      x_display_ = info.info.x11.display;
      x_fd_ = ConnectionNumber(x_display_);
      // Without a GPU, our own shared image: no wait for the server per frame.
      if (renderer_ == nullptr && !want_sdl_surface &&
          presenter_.Open(x_display_, info.info.x11.window))
        SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    EndWatchStart(nullptr);
    stats_.Open();
    return true;
  }

  const char* Name() const override { return "window"; }
  uint64_t NowUs() override { return MonotonicUs() - start_us_; }

  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    // Input is taken at most once a frame while the program is busy; it waits
    // in SDL's queue meanwhile, so nothing is lost and the X connection is not
    // polled on every short sleep.
    EndWatchProgramWaits();
    const uint64_t now = NowUs();
    if (wake_on_key || now >= last_pump_us_ + kPumpIntervalUs) Pump(now);
    TakeSignals();
    if (!wake_on_key) {
      SleepUntil(until_us);
      return;
    }
    for (;;) {
      // Once the screen shows what the program drew; also when a key is
      // there already, or SDL's device watch would run on to the end.
      if (MachineScreen().picture == shown_.picture) SdlAudioSettle();
      if (KeyboardCount() > 0) return;
      const uint64_t t = NowUs();
      if (t >= until_us) return;
      // Something to show that the program will not ask for soon: an exposed
      // or resized window while the program waits.
      if (dirty_) Present(shown_);
      if (x_fd_ >= 0) {
        WaitForX(t, until_us);
      } else {
        WaitInSdl(until_us - t);
      }
      TakeSignals();
    }
  }

  void Poll() override {
    const uint64_t now = NowUs();
    if (now >= last_pump_us_ + kPumpIntervalUs) Pump(now);
    TakeSignals();
  }

  void PresentFrame(const ScreenView& screen) override {
    // Redraw only when something visible changed, or the window itself.
    if (!dirty_ && !screen.changed) return;
    Present(screen);
  }

  void Present(const ScreenView& screen) {
    dirty_ = false;
    shown_ = screen;
    const uint32_t frames = screen.frame_count;
    if (renderer_ != nullptr) {
      RenderFrame(frame_, frames);
      PresentGpu();
    } else if (presenter_.IsOpen()) {
      PresentShm(frames);
    } else {
      PresentSurface(frames);
    }
    ++presents_;
    // SDL's presentation waits for the server, reading events meanwhile.
    if (!presenter_.IsOpen()) presented_since_pump_ = true;
    if (stats_.IsOpen() && stats_.Due(NowUs(), presents_ <= 1))
      stats_.Write(NowUs(), {presents_, MachineFrameCount()});
  }

  void Shutdown() override {
    SdlAudioClose();
    presenter_.Close();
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

  const char* PresentationPath() const {
    return renderer_ != nullptr  ? "gpu"
           : presenter_.IsOpen() ? "surface (shared image)"
                                 : "surface";
  }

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

  // Into the surface's own pixel format, when it is not 0x00RRGGBB.
  static void MapPixels(const uint32_t* in, uint32_t* out, int count, void* context) {
    const auto* format = static_cast<const SDL_PixelFormat*>(context);
    for (int i = 0; i < count; ++i) {
      out[i] = SDL_MapRGB(format, static_cast<uint8_t>(in[i] >> 16),
                          static_cast<uint8_t>(in[i] >> 8), static_cast<uint8_t>(in[i]));
    }
  }

  // The whole window in our shared image: bars when it is new or the window
  // changed, the picture scaled into its letterbox.
  void PresentShm(uint32_t frames) {
    int width = 0, height = 0, pitch = 0;
    bool fresh = false;
    SDL_GetWindowSize(window_, &width, &height);
    uint8_t* base = presenter_.Begin(width, height, pitch, fresh);
    if (base == nullptr) {  // no shared memory after all: SDL's surface from now on
      presenter_.Close();
      return PresentSurface(frames);
    }
    if (fresh || bars_width_ != width || bars_height_ != height) {
      for (int y = 0; y < height; ++y)
        std::memset(base + y * pitch, 0, static_cast<size_t>(width) * 4);
      bars_width_ = width;
      bars_height_ = height;
    }
    const SDL_Rect target = Letterbox(width, height);
    ScaleScreen(frames, base + target.y * pitch + target.x * 4, pitch, target.w, target.h);
    presenter_.End();
  }

  // The screen scaled into `width` x `height` at `target`: mode 13h straight
  // from its colour indices, any other screen rendered first.
  void ScaleScreen(uint32_t frames, uint8_t* target, int pitch, int width, int height,
                   Scaler::Convert convert = nullptr, void* context = nullptr) {
    if (IndexedScreenOf(indexed_)) {
      scaler_.ScaleIndexed(indexed_, target, pitch, width, height, convert, context);
      return;
    }
    RenderFrame(frame_, frames);
    scaler_.Scale(frame_, target, pitch, width, height, convert, context);
  }

  void PresentSurface(uint32_t frames) {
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
    const bool native = surface->format->Rmask == 0xFF0000 && surface->format->Gmask == 0xFF00 &&
                        surface->format->Bmask == 0xFF;
    ScaleScreen(frames, base + target.y * surface->pitch + target.x * 4, surface->pitch, target.w,
                target.h, native ? nullptr : MapPixels, surface->format);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(window_);
  }

  // Takes what SDL has, if there can be anything: the X connection has
  // data, Xlib holds events it read (while waiting for a reply), or input
  // came lately (an input method answers on a connection of its own).
  void Pump(uint64_t now) {
    last_pump_us_ = now;
    if (x_fd_ >= 0 && !presented_since_pump_ && now >= last_event_us_ + kFollowUpUs &&
        QLength(x_display_) == 0) {
      pollfd fd{x_fd_, POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0) return;
      // Often all that came is the server's word that it read our image.
      if (presenter_.TakeCompletions() && QLength(x_display_) == 0 && poll(&fd, 1, 0) <= 0) return;
    }
    presented_since_pump_ = false;
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
      // The server's word that it read our image is no input.
      if (event.type != SDL_SYSWMEVENT) last_event_us_ = now;
      Handle(event);
    }
  }

  // Sleeps until `until_us` or until the X server sends something, to the
  // microsecond; after recent input at most kFollowUpUs at a time.
  void WaitForX(uint64_t now, uint64_t until_us) {
    uint64_t wait = until_us - now;
    if (now < last_event_us_ + kFollowUpUs) wait = std::min<uint64_t>(wait, kPumpIntervalUs);
    const timespec timeout{static_cast<time_t>(wait / 1'000'000),
                           static_cast<long>(wait % 1'000'000) * 1000};
    pollfd fd{x_fd_, POLLIN, 0};
    ppoll(&fd, 1, &timeout, nullptr);  // a signal ends it early, as it should
    Pump(NowUs());
  }

  // Without an X connection to watch: SDL's own wait, the last millisecond
  // slept precisely.
  void WaitInSdl(uint64_t remaining) {
    if (remaining <= 2000) {
      SleepUntil(NowUs() + remaining);
      return;
    }
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, static_cast<int>((remaining - 1000) / 1000))) {
      Handle(event);
      while (SDL_PollEvent(&event)) Handle(event);
    }
  }

  // The handler has told the end watch already.
  void TakeSignals() {
    if (const int n = Signalled.exchange(0); n > 0) {
      for (int i = 0; i < n; ++i) RequestClose();
    }
    if (close_requested_ && NowUs() > close_at_us_ + kForcedCloseUs) MachineExit(255);
    // Ctrl+Break that a busy program has not taken.
    if (EndWatchBreakIgnored()) MachineExit(255);
  }

  void RequestClose() {
    if (close_requested_) MachineExit(255);  // asked twice: go now
    close_requested_ = true;
    close_at_us_ = NowUs();
    KeyboardBreak();
  }

  // The close button, or the window manager's close.
  void Close() {
    RequestClose();
    EndWatchRequest();
  }

  void Handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT:
        Close();
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
          Close();
        } else {
          dirty_ = true;
          bars_width_ = -1;
        }
        break;
      case SDL_TEXTINPUT: {
        const char* text = event.text.text;
        const size_t size = std::strlen(text);
        for (size_t i = 0; i < size;) KeyboardPushUnicode(Utf8Next(text, size, i));
        break;
      }
      case SDL_KEYDOWN:
        HandleKey(event.key.keysym);
        break;
      case SDL_SYSWMEVENT:
        if (event.syswm.msg->subsystem == SDL_SYSWM_X11)
          presenter_.TakeEvent(event.syswm.msg->msg.x11.event);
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
      if (fullscreen_) {
        SDL_GetWindowSize(window_, &windowed_.w, &windowed_.h);
        SDL_GetWindowPosition(window_, &windowed_.x, &windowed_.y);
      }
      SDL_SetWindowFullscreen(window_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      // Back in the window's own size and place: SDL keeps the desktop's
      // size where no window manager took the full screen, and some window
      // managers give back a size of their own.
      if (!fullscreen_) {
        SDL_SetWindowSize(window_, windowed_.w, windowed_.h);
        SDL_SetWindowPosition(window_, windowed_.x, windowed_.y);
      }
      dirty_ = true;
      bars_width_ = -1;
      return;
    }
    if ((ctrl && (keysym.sym == SDLK_PAUSE || keysym.sym == SDLK_SCROLLLOCK)) ||
        keysym.sym == SDLK_CANCEL) {
      const bool pending = KeyboardBreakPending();
      KeyboardBreak();
      if (!pending) EndWatchBreak();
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

  StatsFile stats_;  // VPC_STATS: frames shown, retraces
  uint32_t presents_ = 0;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int texture_width_ = 0, texture_height_ = 0;
  int bars_width_ = -1, bars_height_ = -1;
  Scaler scaler_;
  XShmPresenter presenter_;
  uint64_t start_us_ = 0;
  uint64_t last_pump_us_ = 0;
  uint64_t last_event_us_ = 0;
  bool presented_since_pump_ = true;
  Display* x_display_ = nullptr;
  int x_fd_ = -1;
  bool dirty_ = true;
  bool fullscreen_ = false;
  SDL_Rect windowed_{SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480};
  bool close_requested_ = false;
  uint64_t close_at_us_ = 0;
  ScreenView shown_;  // the frame shown last
  Frame frame_;
  IndexedScreen indexed_;
};

}  // namespace

FrontEnd* CreateWindowFrontEnd(const char* program_name) {
  static WindowFrontEnd* front = nullptr;
  if (front == nullptr) front = new WindowFrontEnd();
  if (!front->Start(program_name)) return nullptr;
  if (SettingIs(Setting::kVerbose, "1"))
    std::fprintf(stderr, "window: presenting with %s\n", front->PresentationPath());
  return front;
}
