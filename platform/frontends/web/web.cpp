// The web front end, for the WebAssembly build: the screen on the page's
// canvas, keys from its keyboard events, sound through Web Audio, the answer
// files in the browser's storage, the text screen as text for the page. The
// page's side is platform/frontends/web/ (vpc_library.js for the calls made
// from here, page.js, page_screen.js and page_input.js for the rest).
//
// The programs stay blocking loops: every wait ends in vpc_wait, which Asyncify
// turns into a return to the browser until a timer or a key wakes the program.
// Time is real time, so the virtual PC counts 70 retraces a second whatever the
// display's rate; the page shows the latest frame at each animation frame.
#include <emscripten.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/display/render.h"
#include "platform/hardware/screen_view.h"
#include "platform/display/state_dump.h"
#include "platform/hardware/bios_keys.h"
#include "platform/frontends/start.h"
#include "platform/frontends/web/embedded_files.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/sound.h"
#include "platform/runtime/cp437.h"
#include "platform/runtime/utf8.h"

extern "C" {
// vpc_library.js.
void vpc_wait(double delay_ms, int wake_on_key);
void vpc_present(const uint8_t* rgba, int width, int height);
int vpc_audio_available();
int vpc_audio_open(int rate_hz, int16_t* buffer, int frames);
void vpc_audio_close();
int vpc_storage_attach(const char* folder);
void vpc_ended();
void vpc_text_screen(const char* rows, int text, int cursor_shown, int cursor_row,
                     int cursor_column, const uint8_t* cells, int attributes_changed);
}

namespace {

// The folder the programs run in: their data files, and the answer files the
// page keeps in the browser's storage.
constexpr const char* kDiskFolder = "/vexa";
constexpr int kAudioBlockFrames = 1024;

// Modifier bits as the page sends them.
constexpr int kShift = 1, kCtrl = 2, kAlt = 4;

// The page writes a key's name here before calling vpc_key.
char KeyName[64];
// Keys typed ahead of the program, at most: text the page types (a paste)
// waits in the page beyond these, so none of it is lost to a full buffer.
constexpr int kTypeAhead = 16;
int16_t AudioBuffer[kAudioBlockFrames * 2];

class WebFrontEnd final : public FrontEnd {
 public:
  void Start() { start_ms_ = emscripten_get_now(); }

  const char* Name() const override { return "web"; }
  uint64_t NowUs() override {
    return static_cast<uint64_t>((emscripten_get_now() - start_ms_) * 1000.0);
  }

  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    if (wake_on_key && KeyboardCount() > 0) return;
    const uint64_t now = NowUs();
    if (until_us <= now) return;
    vpc_wait(static_cast<double>(until_us - now) / 1000.0, wake_on_key ? 1 : 0);
  }

  void PresentFrame(const ScreenView& screen) override {
    // Rendered only when something visible changed since the page was last
    // given a picture; the page shows it at its next animation frame.
    if (screen.picture == rendered_picture_) return;
    Render(screen);
    if (screen.changed) MirrorText(screen);
  }

  // The page's copy of the text screen as text, for screen readers and the
  // zoom that follows the cursor: handed over when the characters, the
  // attributes (a menu's highlight), the mode or the cursor changed, not at
  // each blink or colour cycle (those change the palette and the timing, not
  // the cells).
  void MirrorText(const ScreenView& screen) {
    const bool text = screen.text && screen.cells != nullptr;
    const bool cursor = text && screen.cursor_shown;
    bool chars_changed = text != mirrored_text_;
    bool attributes_changed = false;
    if (text) {
      for (int i = 0; i < kViewTextColumns * kViewTextRows; ++i) {
        if (mirrored_chars_[i] != screen.cells[2 * i]) {
          mirrored_chars_[i] = screen.cells[2 * i];
          chars_changed = true;
        }
        if (mirrored_attributes_[i] != screen.cells[2 * i + 1]) {
          mirrored_attributes_[i] = screen.cells[2 * i + 1];
          attributes_changed = true;
        }
      }
    }
    if (!chars_changed && !attributes_changed && cursor == mirrored_cursor_ &&
        screen.cursor_row == mirrored_row_ && screen.cursor_column == mirrored_column_)
      return;
    mirrored_text_ = text;
    mirrored_cursor_ = cursor;
    mirrored_row_ = screen.cursor_row;
    mirrored_column_ = screen.cursor_column;
    vpc_text_screen(chars_changed && text ? MirrorRows() : nullptr, text ? 1 : 0, cursor ? 1 : 0,
                    screen.cursor_row, screen.cursor_column, text ? screen.cells : nullptr,
                    attributes_changed ? 1 : 0);
  }

  // The 25 rows as UTF-8, a line each. Frame, shade and block characters
  // become spaces: a screen reader then reads the words, not the borders.
  const char* MirrorRows() {
    mirror_utf8_.clear();
    for (int row = 0; row < kViewTextRows; ++row) {
      for (int column = 0; column < kViewTextColumns; ++column) {
        const uint8_t c = mirrored_chars_[row * kViewTextColumns + column];
        const uint32_t cp = c >= 0xB0 && c <= 0xDF ? ' ' : UnicodeFromCp437(c);
        Utf8Append(mirror_utf8_, cp == 0 || cp == 0xA0 ? ' ' : cp);
      }
      mirror_utf8_ += '\n';
    }
    return mirror_utf8_.c_str();
  }

  // Renders the screen and hands it to the page.
  void Render(const ScreenView& screen) {
    rendered_picture_ = screen.picture;
    RenderFrame(frame_, screen.frame_count);
    // The canvas takes bytes R, G, B, A.
    const int count = frame_.width * frame_.height;
    for (int i = 0; i < count; ++i) {
      const uint32_t p = frame_.pixels[i];
      rgba_[i] = (p >> 16 & 0xFF) | (p & 0xFF00) | (p & 0xFF) << 16 | 0xFF000000u;
    }
    vpc_present(reinterpret_cast<const uint8_t*>(rgba_), frame_.width, frame_.height);
  }

  int AudioDeviceCount() override { return vpc_audio_available() ? 1 : 0; }
  const char* AudioDeviceName(int) override { return "Web Audio"; }
  bool AudioOpen(int, int rate_hz) override {
    return vpc_audio_open(rate_hz, AudioBuffer, kAudioBlockFrames) != 0;
  }
  void AudioClose() override { vpc_audio_close(); }

  void Shutdown() override {
    vpc_audio_close();
    // The screen stays as the program left it, and so does its text.
    const ScreenView last = MachineScreen();
    Render(last);
    MirrorText(last);
    vpc_ended();
  }

 private:
  double start_ms_ = 0;
  uint64_t rendered_picture_ = 0;  // pictures are numbered from 1
  uint8_t mirrored_chars_[kViewTextColumns * kViewTextRows] = {};
  uint8_t mirrored_attributes_[kViewTextColumns * kViewTextRows] = {};
  bool mirrored_text_ = false, mirrored_cursor_ = false;
  int mirrored_row_ = -1, mirrored_column_ = -1;
  std::string mirror_utf8_;
  Frame frame_;
  uint32_t rgba_[kMaxFrameWidth * kMaxFrameHeight];
};

WebFrontEnd Front;

// Puts the data files into the program's folder, which then is its current one.
void LayOutDisk() {
  mkdir(kDiskFolder, 0777);
  for (const EmbeddedFile* file = kEmbeddedFiles; file->name != nullptr; ++file) {
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s", kDiskFolder, file->name);
    if (FILE* f = std::fopen(path, "wb"); f != nullptr) {
      std::fwrite(file->data, 1, file->size, f);
      std::fclose(f);
    }
  }
  vpc_storage_attach(kDiskFolder);
  if (chdir(kDiskFolder) != 0) std::perror(kDiskFolder);
}

}  // namespace

// The page has no command line and no environment to read.
void MachineStart(const ProgramInfo& program, int, char**) {
  LayOutDisk();
  Front.Start();
  MachineStartWith(&Front, program.name);
}

extern "C" {

EMSCRIPTEN_KEEPALIVE char* vpc_key_name() {
  return KeyName;
}

// A key pressed on the page, its KeyboardEvent.key in KeyName; the same map as
// the window's. Returns whether the program took it (the page then keeps it
// from the browser).
EMSCRIPTEN_KEEPALIVE int vpc_key(int modifiers) {
  const bool shift = modifiers & kShift, ctrl = modifiers & kCtrl, alt = modifiers & kAlt;
  const char* name = KeyName;
  if (std::strcmp(name, "Cancel") == 0 ||
      (ctrl && (std::strcmp(name, "Pause") == 0 || std::strcmp(name, "ScrollLock") == 0))) {
    KeyboardBreak();
    return 1;
  }
  if (name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
    const int n = std::atoi(name + 1);
    // F11 and F12 stay the browser's (full screen, its tools).
    if (n >= 1 && n <= 10) {
      KeyboardPush(FunctionKey(n, shift, ctrl, alt));
      return 1;
    }
    return 0;
  }
  if (const BiosKeyWords* words = BiosKeyNamed(name, false); words != nullptr) {
    KeyboardPush(BiosKeyWord(*words, shift, ctrl));
    return 1;
  }
  size_t length = 0;
  const uint32_t cp = Utf8Next(name, std::strlen(name), length);
  if (name[0] == '\0' || name[length] != '\0') return 0;  // a named key the PC has not
  // Ctrl with a letter sends no text: codes 1-26. AltGr (Ctrl+Alt) types.
  if (ctrl && !alt) {
    const uint32_t letter = cp | 0x20;
    if (letter < 'a' || letter > 'z') return 0;
    KeyboardPush(KeyChar(static_cast<uint8_t>(letter - 'a' + 1)));
    return 1;
  }
  if (alt && !ctrl) return 0;
  // A character code page 437 lacks is taken too (nothing else may type it),
  // and the page says that it cannot be typed.
  return KeyboardPushUnicode(cp) ? 1 : 2;
}

// A character of text the page types (an input method's, a paste): 0 typed,
// 1 not in code page 437, 2 the program has enough keys waiting (the page
// types it later), 3 a control character, which types nothing. A line break
// is Enter and a tab Tab, as from the keyboard.
EMSCRIPTEN_KEEPALIVE int vpc_type(uint32_t code_point) {
  if (KeyboardCount() >= kTypeAhead) return 2;
  if (code_point == '\n' || code_point == '\r') {
    KeyboardPush(BiosKeyWord(BiosKey::kEnter, false, false));
    return 0;
  }
  if (code_point == '\t') {
    KeyboardPush(BiosKeyWord(BiosKey::kTab, false, false));
    return 0;
  }
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return 3;
  return KeyboardPushUnicode(code_point) ? 0 : 1;
}

// Called by the page's audio output for each block it plays.
EMSCRIPTEN_KEEPALIVE void vpc_mix(int frames) {
  MixAudio(AudioBuffer, frames);
}

// The test hooks: the machine state, and the screen rendered at the frame
// count of a dump of it (the count follows real time), so that both show the
// same moment.
EMSCRIPTEN_KEEPALIVE void vpc_render_at(uint32_t frame_count) {
  ScreenView screen = ScreenViewAt(frame_count);
  screen.picture = 0;  // whatever comes next is drawn anew
  Front.Render(screen);
}
EMSCRIPTEN_KEEPALIVE int vpc_dump_state(const char* path) {
  return WriteStateDump(path) ? 1 : 0;
}
// The graphics screen in words, for the page's text in place of the picture
// (screen readers), as the program described it.
EMSCRIPTEN_KEEPALIVE const char* vpc_show_words() {
  const char* words = MachineGraphicsWords();
  return words != nullptr ? words : "A picture in graphics mode.";
}
EMSCRIPTEN_KEEPALIVE uint32_t vpc_frame_count() {
  return MachineFrameCount();
}
EMSCRIPTEN_KEEPALIVE int vpc_video_mode() {
  return MachineScreen().mode;
}
EMSCRIPTEN_KEEPALIVE const uint8_t* vpc_text_memory() {
  return MachineScreen().cells;
}

}  // extern "C"
