#pragma once
// A strict BBS terminal for the tests: takes a code page 437 byte stream in
// the ANSI-BBS subset (CUP, CUU/CUD/CUF/CUB, ICH, ED, EL, SGR 0/1/5/30-37/
// 40-47) into a grid of bytes and colours, the way SyncTERM's cterm or
// ANSI.SYS show it: writing the last column wraps at once, and a wrap below
// the last row scrolls. Anything outside the subset is counted and kept as
// a sample, so that a test can say what it saw.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BbsCell {
  uint8_t glyph = ' ';
  uint8_t fg = 7, bg = 0;  // fg 0-15 (8-15: bold), bg 0-7, VGA colour order
  bool blink = false;
  bool operator==(const BbsCell&) const = default;
};

class BbsTerminal {
 public:
  BbsTerminal(int columns = 80, int rows = 25)
      : columns_(columns), rows_(rows), cells_(static_cast<size_t>(columns) * rows) {}

  // Bytes below 20h (and 7Fh) are ignored as the controls they are to other
  // terminals (luit and tmux), instead of showing their glyphs.
  void TreatControlsAsControls(bool on) { controls_ignored_ = on; }
  // Also allows SGR 38;2;r;g;b and 48;2;r;g;b (a setting asked for 24 bits).
  void AllowDirectColour(bool allow) { direct_allowed_ = allow; }

  void Feed(const std::string& bytes) {
    for (const char ch : bytes) Byte(static_cast<uint8_t>(ch));
  }

  const BbsCell& At(int x, int y) const { return cells_[static_cast<size_t>(y) * columns_ + x]; }
  int CursorX() const { return x_; }
  int CursorY() const { return y_; }
  int Violations() const { return violations_; }
  int Scrolls() const { return scrolls_; }
  // The first sequences or bytes outside the subset, escaped.
  const std::string& Samples() const { return samples_; }
  uint64_t Bytes() const { return bytes_; }
  // Whether the last byte fed ended a sequence or a glyph (not mid-sequence).
  bool Idle() const { return state_ == State::kGround; }

  // Text of a row as code page 437 bytes.
  std::string Row(int y) const {
    std::string out;
    for (int x = 0; x < columns_; ++x) out += static_cast<char>(At(x, y).glyph);
    return out;
  }

 private:
  enum class State { kGround, kEscape, kCsi };

  void Violation(const std::string& what) {
    ++violations_;
    if (samples_.size() < 400) {
      for (const char c : what) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", b);
          samples_ += hex;
        } else {
          samples_ += c;
        }
      }
      samples_ += ' ';
    }
  }

  void Byte(uint8_t b) {
    ++bytes_;
    switch (state_) {
      case State::kGround:
        if (b == 0x1B) {
          state_ = State::kEscape;
          sequence_ = "\x1b";
        } else if (b == 0x0D) {
          x_ = 0;
        } else if (b == 0x0A) {
          LineFeed();
        } else if (b == 0x00 || b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0C || b == 0xFF) {
          // Controls to a BBS terminal (and FFh the telnet escape): never glyphs.
          Violation(std::string(1, static_cast<char>(b)));
        } else if (controls_ignored_ && (b < 0x20 || b == 0x7F)) {
          // the cursor stays
        } else {
          Put(b);  // every other byte shows its code page 437 glyph
        }
        break;
      case State::kEscape:
        sequence_ += static_cast<char>(b);
        if (b == '[') {
          state_ = State::kCsi;
        } else {
          Violation(sequence_);
          state_ = State::kGround;
        }
        break;
      case State::kCsi:
        sequence_ += static_cast<char>(b);
        if (b >= 0x40 && b <= 0x7E) {
          Csi();
          state_ = State::kGround;
        } else if (sequence_.size() > 64) {
          Violation(sequence_);
          state_ = State::kGround;
        }
        break;
    }
  }

  void LineFeed() {
    if (y_ + 1 < rows_) {
      ++y_;
      return;
    }
    ++scrolls_;
    cells_.erase(cells_.begin(), cells_.begin() + columns_);
    cells_.resize(static_cast<size_t>(columns_) * rows_, BbsCell{' ', fg_, bg_, false});
  }

  void Put(uint8_t glyph) {
    cells_[static_cast<size_t>(y_) * columns_ + x_] = BbsCell{glyph, fg_, bg_, blink_};
    if (++x_ == columns_) {  // the wrap comes at once, not with the next character
      x_ = 0;
      LineFeed();
    }
  }

  void Csi() {
    const std::string body = sequence_.substr(2, sequence_.size() - 3);
    const char final = sequence_.back();
    std::vector<int> p;
    int value = -1;
    for (const char c : body) {
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (c == ';') {
        p.push_back(value < 0 ? 0 : value);
        value = -1;
      } else {
        Violation(sequence_);  // private markers, intermediates
        return;
      }
    }
    if (value >= 0 || !p.empty()) p.push_back(value < 0 ? 0 : value);
    auto arg = [&](size_t n, int def) { return n < p.size() && p[n] != 0 ? p[n] : def; };
    auto clamp = [](int v, int limit) { return v < 0 ? 0 : v >= limit ? limit - 1 : v; };
    switch (final) {
      case 'H':
      case 'f':
        y_ = clamp(arg(0, 1) - 1, rows_);
        x_ = clamp(arg(1, 1) - 1, columns_);
        break;
      case 'A':
        y_ = clamp(y_ - arg(0, 1), rows_);
        break;
      case 'B':
        y_ = clamp(y_ + arg(0, 1), rows_);
        break;
      case 'C':
        x_ = clamp(x_ + arg(0, 1), columns_);
        break;
      case 'D':
        x_ = clamp(x_ - arg(0, 1), columns_);
        break;
      case '@': {
        const int n = arg(0, 1);
        for (int x = columns_ - 1; x >= x_; --x) {
          BbsCell& cell = cells_[static_cast<size_t>(y_) * columns_ + x];
          cell = x - n >= x_ ? cells_[static_cast<size_t>(y_) * columns_ + x - n]
                             : BbsCell{' ', fg_, bg_, false};
        }
        break;
      }
      case 'J':
        if (arg(0, 0) != 2) Violation(sequence_);
        for (BbsCell& c : cells_) c = BbsCell{' ', fg_, bg_, false};
        x_ = y_ = 0;  // ANSI.SYS homes the cursor
        break;
      case 'K':
        for (int x = x_; x < columns_; ++x)
          cells_[static_cast<size_t>(y_) * columns_ + x] = BbsCell{' ', fg_, bg_, false};
        break;
      case 'm':
        Sgr(p);
        break;
      default:
        Violation(sequence_);
        break;
    }
  }

  void Sgr(std::vector<int> p) {
    if (p.empty()) p.push_back(0);
    // ANSI colour bits are red, green, blue; the grid keeps VGA's blue, green, red.
    auto vga = [](int ansi) {
      return static_cast<uint8_t>((ansi & 1) << 2 | (ansi & 2) | (ansi & 4) >> 2);
    };
    for (size_t k = 0; k < p.size(); ++k) {
      const int v = p[k];
      if (v == 0) {
        fg_ = 7;
        bg_ = 0;
        bold_ = blink_ = false;
      } else if (v == 1) {
        bold_ = true;
        fg_ |= 8;
      } else if (v == 5) {
        blink_ = true;
      } else if (v >= 30 && v <= 37) {
        fg_ = static_cast<uint8_t>(vga(v - 30) | (bold_ ? 8 : 0));
      } else if (v >= 40 && v <= 47) {
        bg_ = vga(v - 40);
      } else if (direct_allowed_ && (v == 38 || v == 48) && k + 4 < p.size() && p[k + 1] == 2) {
        k += 4;  // colours the grid does not keep; allowed only by the setting
      } else {
        Violation(sequence_);
        return;
      }
    }
  }

  int columns_, rows_;
  std::vector<BbsCell> cells_;
  int x_ = 0, y_ = 0;
  uint8_t fg_ = 7, bg_ = 0;
  bool bold_ = false, blink_ = false, direct_allowed_ = false, controls_ignored_ = false;
  State state_ = State::kGround;
  std::string sequence_, samples_;
  int violations_ = 0, scrolls_ = 0;
  uint64_t bytes_ = 0;
};
