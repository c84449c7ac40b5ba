/*
 * Turns a byte stream into cells that a test can compare. Feed sends CSI sequences to Csi and
 * characters to Put, and Csi passes colour sequences on to Sgr, which sets the current colours
 * that Put and an erase copy into cells. Cursor, colours and modes last from one Feed to the next,
 * but a sequence or UTF-8 character cut off at the end of a call is not resumed, so each call
 * needs whole ones. Input it does not handle is mostly counted, not reported, for tests to check.
 */
#pragma once
// A small terminal for the tests: interprets the part of ECMA-48/xterm that
// the terminal front end sends (and that tmux's capture-pane -e gives back)
// into a grid of characters and colours.
#include <cstdint>
#include <string>
#include <vector>

// A colour as the terminal was told it: kind in the top byte, value below.
inline constexpr uint32_t kDefaultColour = 0;
// The tag keeps equal values of different kinds apart: Direct(0), black, is 0x1000000 and so
// differs from kDefaultColour.
inline constexpr uint32_t Direct(uint32_t rgb) {
  return 0x1000000 | rgb;
}
inline constexpr uint32_t Indexed(uint32_t n) {
  return 0x2000000 | n;
}
inline constexpr uint32_t Ansi(uint32_t n) {
  return 0x3000000 | n;  // 0-7, 8-15 the bright ones
}

struct VtCell {
  uint32_t glyph = ' ';
  uint32_t fg = kDefaultColour, bg = kDefaultColour;
  bool drawn = false;  // written since the grid was made
};

class VtGrid {
 public:
  VtGrid(int columns, int rows)
      : columns_(columns), rows_(rows), cells_(static_cast<size_t>(columns) * rows) {}

  void Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      if (b == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        i = Csi(bytes, i + 2);
      } else if (b == 0x1B) {
        ++unknown_;
        i += 2;
      } else if (b == 0x18) {
        // CAN is skipped without being counted as a stray control.
        ++i;
      } else if (b < 0x20) {
        ++controls_;
        ++i;
      } else {
        uint32_t cp = b;
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        // The mask drops the length bits of the lead byte: for E2 96 80, extra is 2, the mask
        // 0x0F, and the result 0x2580, the upper half block.
        if (extra) cp = b & (0x3F >> extra);
        ++i;
        while (extra-- > 0 && i < bytes.size()) cp = cp << 6 | (bytes[i++] & 0x3F);
        Put(cp);
      }
    }
  }

  // Counts from 0, unlike the positions in the stream, and does not check the range.
  const VtCell& At(int x, int y) const { return cells_[static_cast<size_t>(y) * columns_ + x]; }
  int CursorX() const { return x_; }
  int CursorY() const { return y_; }
  bool CursorVisible() const { return cursor_visible_; }
  int CursorStyle() const { return cursor_style_; }
  bool Alternate() const { return alternate_; }
  int Unknown() const { return unknown_; }      // sequences it does not know
  int Controls() const { return controls_; }    // stray control characters
  int Overflows() const { return overflows_; }  // characters written off the grid
  // Glyphs and colours stay, so after the next Feed a cell rewritten with the same content still
  // shows as drawn.
  void ClearDrawn() {
    for (VtCell& c : cells_) c.drawn = false;
  }
  // The row's text as UTF-8.
  std::string Text(int y) const {
    std::string out;
    for (int x = 0; x < columns_; ++x) {
      const uint32_t cp = At(x, y).glyph;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return out;
  }

 private:
  void Put(uint32_t cp) {
    // Positioning does not clamp the cursor, so this check keeps writes inside cells_.
    if (x_ >= columns_ || y_ >= rows_) {
      ++overflows_;
      return;
    }
    VtCell& c = cells_[static_cast<size_t>(y_) * columns_ + x_];
    c.glyph = cp;
    c.fg = fg_;
    c.bg = bg_;
    c.drawn = true;
    if (x_ + 1 < columns_) ++x_;  // no autowrap: the last column is overwritten
  }

  // Takes the index just past "ESC [" and returns the one after the final byte. A sequence cut
  // short changes nothing.
  size_t Csi(const std::string& s, size_t i) {
    bool private_mode = false;
    if (i < s.size() && s[i] == '?') {
      private_mode = true;
      ++i;
    }
    std::vector<int> p;
    // -1 means no digits yet, which tells an empty parameter from none at all: ";5" gives {0, 5},
    // while a bare "H" leaves p empty.
    int value = -1;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) {
      if (s[i] == ';') {
        p.push_back(value < 0 ? 0 : value);
        value = -1;
      } else {
        value = (value < 0 ? 0 : value * 10) + (s[i] - '0');
      }
      ++i;
    }
    if (value >= 0 || !p.empty()) p.push_back(value < 0 ? 0 : value);
    std::string intermediate;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) intermediate += s[i++];
    if (i >= s.size()) return i;
    const char final = s[i++];
    // Zero counts as missing, so "H" and "0;0H" both go to the top left corner.
    auto arg = [&](size_t n, int def) { return n < p.size() && p[n] != 0 ? p[n] : def; };
    if (private_mode) {
      const bool on = final == 'h';
      for (int mode : p) {
        if (mode == 25) cursor_visible_ = on;
        if (mode == 1049) alternate_ = on;
      }
      if (final != 'h' && final != 'l') ++unknown_;
      return i;
    }
    if (intermediate == " " && final == 'q') {
      cursor_style_ = arg(0, 0);
      return i;
    }
    switch (final) {
      case 'H':
        y_ = arg(0, 1) - 1;
        x_ = arg(1, 1) - 1;
        break;
      case 'C':
        x_ += arg(0, 1);
        if (x_ >= columns_) x_ = columns_ - 1;
        break;
      case 'J':
        // Clears the whole grid whatever the parameter, in the current colours. The cursor stays,
        // and erased cells do not count as drawn.
        for (VtCell& c : cells_) c = VtCell{' ', fg_, bg_, false};
        break;
      case 'm':
        Sgr(p);
        break;
      default:
        ++unknown_;
        break;
    }
    return i;
  }

  void Sgr(std::vector<int> p) {
    // A bare "m" is a reset, the same as "0m".
    if (p.empty()) p.push_back(0);
    for (size_t k = 0; k < p.size(); ++k) {
      const int v = p[k];
      if (v == 0) {
        fg_ = bg_ = kDefaultColour;
      } else if ((v == 38 || v == 48) && k + 1 < p.size()) {
        uint32_t colour = kDefaultColour;
        if (p[k + 1] == 2 && k + 4 < p.size()) {
          colour = Direct(static_cast<uint32_t>(p[k + 2] << 16 | p[k + 3] << 8 | p[k + 4]));
          // Steps over the mode and the three components, so that they are not read as codes of
          // their own.
          k += 4;
        } else if (p[k + 1] == 5 && k + 2 < p.size()) {
          colour = Indexed(static_cast<uint32_t>(p[k + 2]));
          k += 2;
        }
        (v == 38 ? fg_ : bg_) = colour;
      } else if (v >= 30 && v <= 37) {
        fg_ = Ansi(static_cast<uint32_t>(v - 30));
      } else if (v >= 90 && v <= 97) {
        // The bright colours follow the plain eight: 91 becomes Ansi(9).
        fg_ = Ansi(static_cast<uint32_t>(v - 90 + 8));
      } else if (v >= 40 && v <= 47) {
        bg_ = Ansi(static_cast<uint32_t>(v - 40));
      } else if (v >= 100 && v <= 107) {
        bg_ = Ansi(static_cast<uint32_t>(v - 100 + 8));
      } else if (v == 39) {
        fg_ = kDefaultColour;
      } else if (v == 49) {
        bg_ = kDefaultColour;
      }
    }
  }

  int columns_, rows_;
  std::vector<VtCell> cells_;
  int x_ = 0, y_ = 0;
  uint32_t fg_ = kDefaultColour, bg_ = kDefaultColour;
  bool cursor_visible_ = true, alternate_ = false;
  int cursor_style_ = 0;
  int unknown_ = 0, controls_ = 0, overflows_ = 0;
};
