#include "platform/frontends/terminal/terminal_screen.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/runtime/cp437.h"
#include "platform/runtime/utf8.h"

namespace {

constexpr uint32_t kUnknown = 0xFFFFFFFF;
constexpr uint32_t kBlank = ' ';
// ANSI-BBS: blinking is the terminal's, a flag beside the foreground colour.
constexpr uint32_t kBlinkFlag = 1u << 30;
constexpr int kBoldBit = 1, kBlinkBit = 2;

// The default text colours, the reference of the 16-colour terminals (which
// show the same colours on a PC console and near enough elsewhere).
constexpr uint32_t kTextColours[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                       0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                       0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int Distance(uint32_t a, uint32_t b) {
  const int dr = static_cast<int>((a >> 16) & 255) - static_cast<int>((b >> 16) & 255);
  const int dg = static_cast<int>((a >> 8) & 255) - static_cast<int>((b >> 8) & 255);
  const int db = static_cast<int>(a & 255) - static_cast<int>(b & 255);
  return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
}

// The nearest of the first `count` text colours (8: the dark ones, which are
// all an ANSI-BBS background can be).
uint32_t NearestTextColour(uint32_t rgb, uint32_t count) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < count; ++i) {
    if (Distance(kTextColours[i], rgb) < Distance(kTextColours[best], rgb)) best = i;
  }
  return best;
}

// VGA colour bits are blue, green, red; ANSI's are red, green, blue.
uint32_t AnsiColour(uint32_t vga) {
  return (vga & 1) << 2 | (vga & 2) | (vga & 4) >> 2;
}

int NearestCubeLevel(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  }
  return best;
}

void AppendNumber(std::string& out, uint32_t n) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) out += digits[--count];
}

bool ChannelsWithin(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

bool Contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// `term` is `name` or one of its variants, "name-...".
bool NamesTerminal(const char* term, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(term, name, length) == 0 && (term[length] == '\0' || term[length] == '-');
}

}  // namespace

TerminalDialect DialectFromEnvironment(const char* charset, const char* term) {
  if (charset != nullptr && *charset != '\0') {
    return strcasecmp(charset, "cp437") == 0 || strcasecmp(charset, "ibm437") == 0
               ? TerminalDialect::kAnsiBbs
               : TerminalDialect::kXterm;
  }
  if (term == nullptr) return TerminalDialect::kXterm;
  for (const char* name : {"ansi", "ansi-bbs", "syncterm", "pcansi", "scoansi"}) {
    if (NamesTerminal(term, name)) return TerminalDialect::kAnsiBbs;
  }
  return TerminalDialect::kXterm;
}

uint8_t BbsGlyphByte(uint8_t c) {
  switch (c) {
    case 0x00:
    case 0xFF:
      return ' ';
    case 0x07:  // bullet
      return 0xF9;
    case 0x08:  // inverse bullet
    case 0x0A:  // inverse circle
      return 0xDB;
    case 0x09:  // circle
      return 'o';
    case 0x0C:  // female sign
      return '+';
    case 0x0D:  // note
      return 0x0E;
    case 0x1B:  // left arrow
      return '<';
    default:
      return c;
  }
}

ColourDepth ColourDepthFromEnvironment(const char* colorterm, const char* term) {
  if (Contains(colorterm, "truecolor") || Contains(colorterm, "24bit")) return ColourDepth::kDirect;
  if (Contains(term, "-direct")) return ColourDepth::kDirect;
  if (Contains(term, "256")) return ColourDepth::k256;
  return ColourDepth::k16;
}

uint32_t QuantiseColour(uint32_t rgb, ColourDepth depth) {
  rgb &= 0xFFFFFF;
  switch (depth) {
    case ColourDepth::kDirect:
      return rgb;
    case ColourDepth::k256: {
      const int r = static_cast<int>(rgb >> 16), g = static_cast<int>((rgb >> 8) & 255),
                b = static_cast<int>(rgb & 255);
      const int cr = NearestCubeLevel(r), cg = NearestCubeLevel(g), cb = NearestCubeLevel(b);
      const uint32_t cube =
          static_cast<uint32_t>(kCubeLevels[cr] << 16 | kCubeLevels[cg] << 8 | kCubeLevels[cb]);
      // The grey ramp 232-255 runs from 8 to 238 in steps of 10.
      const int grey_step = std::clamp(((r + g + b) / 3 - 3) / 10, 0, 23);
      const uint32_t grey_level = static_cast<uint32_t>(8 + grey_step * 10);
      const uint32_t grey = grey_level << 16 | grey_level << 8 | grey_level;
      if (Distance(grey, rgb) < Distance(cube, rgb)) return static_cast<uint32_t>(232 + grey_step);
      return static_cast<uint32_t>(16 + cr * 36 + cg * 6 + cb);
    }
    case ColourDepth::k16:
    default:
      return NearestTextColour(rgb, 16);
  }
}

TerminalScreen::TerminalScreen() : frame_(std::make_unique<Frame>()) {
  Resize(80, 25);
}

void TerminalScreen::SetDepth(ColourDepth depth) {
  depth_ = depth;
  Invalidate();
}

void TerminalScreen::SetDialect(TerminalDialect dialect) {
  dialect_ = dialect;
  if (Bbs()) {
    full_block_ = 0xDB;
    upper_half_ = 0xDF;
    lower_half_ = 0xDC;
  } else {
    full_block_ = 0x2588;
    upper_half_ = 0x2580;
    lower_half_ = 0x2584;
  }
  std::fill(shadow_.begin(), shadow_.end(), Cell{kUnknown, kUnknown, kUnknown});
  Invalidate();
}

void TerminalScreen::Resize(int columns, int rows, int cell_width_px, int cell_height_px) {
  columns_ = std::max(columns, 1);
  rows_ = std::max(rows, 1);
  cell_width_px_ = cell_width_px;
  cell_height_px_ = cell_height_px;
  shadow_.assign(static_cast<size_t>(columns_) * rows_, Cell{kUnknown, kUnknown, kUnknown});
  Invalidate();
}

void TerminalScreen::Invalidate() {
  shown_ = Shown::kNothing;
  source_width_ = source_height_ = 0;
  cursor_x_ = cursor_y_ = -1;
  sgr_fg_ = sgr_bg_ = -1;
  sgr_attributes_ = -1;
  cursor_known_ = false;
  cursor_style_ = -1;
  message_columns_ = message_rows_ = -1;
}

bool TerminalScreen::TooSmall(const ScreenView& screen) const {
  if (screen.text) return columns_ < kTextColumns || rows_ < kTextRows;
  return columns_ < kMinGraphicsColumns || rows_ < kMinGraphicsRows;
}

void TerminalScreen::Compose(std::string& out, const ScreenView& screen) {
  // One synchronised update: terminals that know the mode show the frame at
  // once; the others ignore it.
  const size_t start = out.size();
  if (!Bbs()) out += "\x1b[?2026h";
  const size_t body = out.size();
  if (TooSmall(screen)) {
    ComposeMessage(out, screen.text);
  } else if (screen.text) {
    ComposeText(out, screen);
  } else {
    ComposeGraphics(out, screen.frame_count);
  }
  if (out.size() == body) {
    out.resize(start);
  } else if (!Bbs()) {
    out += "\x1b[?2026l";
  }
}

void TerminalScreen::Clear(std::string& out) {
  out += "\x1b[0m";
  sgr_fg_ = sgr_bg_ = -1;
  sgr_attributes_ = 0;
  // Black around the picture on terminals that erase in the current colour.
  SetColours(out, Cell{kBlank, 0, QuantiseColour(0, depth_)}, false, true);
  out += "\x1b[2J";
  std::fill(shadow_.begin(), shadow_.end(), Cell{kUnknown, kUnknown, kUnknown});
  cursor_x_ = cursor_y_ = -1;
}

void TerminalScreen::ComposeMessage(std::string& out, bool text) {
  if (shown_ == Shown::kMessage && message_columns_ == columns_ && message_rows_ == rows_) return;
  shown_ = Shown::kMessage;
  message_columns_ = columns_;
  message_rows_ = rows_;
  out += "\x1b[0m\x1b[2J";
  sgr_fg_ = sgr_bg_ = -1;
  sgr_attributes_ = 0;
  std::fill(shadow_.begin(), shadow_.end(), Cell{kUnknown, kUnknown, kUnknown});
  char lines[3][64];
  std::snprintf(lines[0], sizeof lines[0], "This screen needs %dx%d characters;",
                text ? kTextColumns : kMinGraphicsColumns, text ? kTextRows : kMinGraphicsRows);
  std::snprintf(lines[1], sizeof lines[1], "the terminal has %dx%d.", columns_, rows_);
  std::snprintf(lines[2], sizeof lines[2], "Enlarge it to go on.");
  const int top = std::max(0, (rows_ - 3) / 2);
  for (int i = 0; i < 3 && top + i < rows_; ++i) {
    const int length = std::min(static_cast<int>(std::strlen(lines[i])), columns_);
    const int x = (columns_ - length) / 2;
    out += "\x1b[";
    AppendNumber(out, static_cast<uint32_t>(top + i + 1));
    out += ';';
    AppendNumber(out, static_cast<uint32_t>(x + 1));
    out += 'H';
    out.append(lines[i], static_cast<size_t>(length));
  }
  cursor_x_ = cursor_y_ = -1;
  if (!Bbs() && (cursor_visible_ || !cursor_known_)) out += "\x1b[?25l";
  cursor_visible_ = false;
  cursor_known_ = true;
}

void TerminalScreen::MoveTo(std::string& out, int x, int y) {
  if (cursor_y_ == y && cursor_x_ == x) return;
  if (cursor_y_ == y && cursor_x_ >= 0 && x > cursor_x_) {
    out += "\x1b[";
    if (x - cursor_x_ > 1) AppendNumber(out, static_cast<uint32_t>(x - cursor_x_));
    out += 'C';
  } else {
    out += "\x1b[";
    AppendNumber(out, static_cast<uint32_t>(y + 1));
    if (x > 0) {
      out += ';';
      AppendNumber(out, static_cast<uint32_t>(x + 1));
    }
    out += 'H';
  }
  cursor_x_ = x;
  cursor_y_ = y;
}

void TerminalScreen::AppendColour(std::string& out, uint32_t value, bool background) const {
  switch (depth_) {
    case ColourDepth::kDirect:
      out += background ? "48;2;" : "38;2;";
      AppendNumber(out, value >> 16 & 255);
      out += ';';
      AppendNumber(out, (value >> 8) & 255);
      out += ';';
      AppendNumber(out, value & 255);
      break;
    case ColourDepth::k256:
      out += background ? "48;5;" : "38;5;";
      AppendNumber(out, value & 255);
      break;
    case ColourDepth::k16: {
      // ANSI-BBS has no bright codes: a bright foreground is bold (SGR 1).
      const uint32_t base =
          (value & 8) && !Bbs() ? (background ? 100 : 90) : (background ? 40 : 30);
      AppendNumber(out, base + AnsiColour(value & 7));
      break;
    }
  }
}

void TerminalScreen::SetColours(std::string& out, const Cell& cell, bool need_fg, bool need_bg) {
  if (Bbs()) {
    SetBbsColours(out, cell, need_fg, need_bg);
    return;
  }
  need_fg = need_fg && sgr_fg_ != static_cast<int64_t>(cell.fg);
  need_bg = need_bg && sgr_bg_ != static_cast<int64_t>(cell.bg);
  if (!need_fg && !need_bg) return;
  out += "\x1b[";
  if (need_fg) AppendColour(out, cell.fg, false);
  if (need_fg && need_bg) out += ';';
  if (need_bg) AppendColour(out, cell.bg, true);
  out += 'm';
  if (need_fg) sgr_fg_ = cell.fg;
  if (need_bg) sgr_bg_ = cell.bg;
}

// ANSI-BBS can switch bold and blink on but not off one by one: turning one
// off takes SGR 0, and then both colours again.
void TerminalScreen::SetBbsColours(std::string& out, const Cell& cell, bool need_fg, bool need_bg) {
  const uint32_t fg = cell.fg & ~kBlinkFlag;
  const int attributes = (depth_ == ColourDepth::k16 && (fg & 8) ? kBoldBit : 0) |
                         (cell.fg & kBlinkFlag ? kBlinkBit : 0);
  need_fg = need_fg && sgr_fg_ != static_cast<int64_t>(cell.fg);
  need_bg = need_bg && sgr_bg_ != static_cast<int64_t>(cell.bg);
  if (!need_fg && !need_bg) return;
  const size_t start = out.size();
  out += "\x1b[";
  const bool reset = need_fg && (sgr_attributes_ < 0 || (sgr_attributes_ & ~attributes) != 0);
  auto separate = [&] {
    if (out.size() > start + 2) out += ';';
  };
  if (reset) {
    out += '0';
    sgr_attributes_ = 0;
    sgr_fg_ = sgr_bg_ = -1;
    need_bg = need_bg || sgr_bg_ != static_cast<int64_t>(cell.bg);
  }
  if (need_fg) {
    if ((attributes & kBoldBit) && !(sgr_attributes_ & kBoldBit)) {
      separate();
      out += '1';
    }
    if ((attributes & kBlinkBit) && !(sgr_attributes_ & kBlinkBit)) {
      separate();
      out += '5';
    }
    sgr_attributes_ = attributes;
    const bool same_colour = depth_ == ColourDepth::k16
                                 ? sgr_fg_ >= 0 && ((sgr_fg_ ^ fg) & 7) == 0
                                 : sgr_fg_ >= 0 && (sgr_fg_ & ~kBlinkFlag) == fg;
    if (!same_colour) {
      separate();
      AppendColour(out, fg, false);
    }
    sgr_fg_ = cell.fg;
  }
  if (need_bg) {
    separate();
    AppendColour(out, cell.bg, true);
    sgr_bg_ = cell.bg;
  }
  out += 'm';
}

void TerminalScreen::AppendGlyph(std::string& out, uint32_t glyph) const {
  if (Bbs()) {
    out += static_cast<char>(glyph);
  } else {
    Utf8Append(out, glyph);
  }
}

void TerminalScreen::PutCell(std::string& out, int x, int y, const Cell& cell, bool flippable) {
  Cell& shown = shadow_[static_cast<size_t>(y) * columns_ + x];
  if (shown == cell) return;
  if (Bbs() && x == columns_ - 1 && y == rows_ - 1 && x > 0) {
    PutLastCell(out, x, y, cell);
    return;
  }
  MoveTo(out, x, y);
  // An upper half block is also the lower one in swapped colours: whichever
  // needs fewer colours set goes out (the shadow keeps the upper form).
  Cell sent = cell;
  if (flippable && cell.glyph == upper_half_) {
    const int as_upper =
        (sgr_fg_ != static_cast<int64_t>(cell.fg)) + (sgr_bg_ != static_cast<int64_t>(cell.bg));
    const int as_lower =
        (sgr_fg_ != static_cast<int64_t>(cell.bg)) + (sgr_bg_ != static_cast<int64_t>(cell.fg));
    if (as_lower < as_upper) sent = Cell{lower_half_, cell.bg, cell.fg};
  }
  // A blank shows only its background, a full block only its foreground.
  SetColours(out, sent, sent.glyph != kBlank, sent.glyph != full_block_);
  AppendGlyph(out, sent.glyph);
  shown = cell;
  // Without autowrap the cursor stays in the last column. A glyph whose byte
  // is also a control code moves the cursor on a BBS terminal, but not on
  // one that takes it as a control, so the next cell is placed afresh.
  if (x + 1 < columns_ && !(Bbs() && (cell.glyph < 0x20 || cell.glyph == 0x7F))) {
    cursor_x_ = x + 1;
  } else {
    cursor_x_ = cursor_y_ = -1;
  }
}

// BBS terminals wrap, and so scroll, as the last cell of the screen is
// written, and ANSI-BBS cannot switch wrapping off. The cell is written one
// to the left and pushed into place by inserting the cell before it again.
void TerminalScreen::PutLastCell(std::string& out, int x, int y, const Cell& cell) {
  const size_t index = static_cast<size_t>(y) * columns_ + x;
  Cell before = shadow_[index - 1];
  if (before.glyph == kUnknown) before = Cell{kBlank, 0, 0};
  MoveTo(out, x - 1, y);
  SetColours(out, cell, cell.glyph != kBlank, cell.glyph != full_block_);
  AppendGlyph(out, cell.glyph);
  cursor_x_ = cursor_y_ = -1;  // placed afresh: the glyph may be a control elsewhere
  MoveTo(out, x - 1, y);
  out += "\x1b[@";
  SetColours(out, before, before.glyph != kBlank, before.glyph != full_block_);
  AppendGlyph(out, before.glyph);
  shadow_[index - 1] = before;
  shadow_[index] = cell;
  const bool control = before.glyph < 0x20 || before.glyph == 0x7F;
  cursor_x_ = control ? -1 : x;
  cursor_y_ = control ? -1 : y;
}

void TerminalScreen::ComposeText(std::string& out, const ScreenView& screen) {
  if (shown_ != Shown::kText) {
    Clear(out);
    shown_ = Shown::kText;
  }
  // ANSI-BBS backgrounds are one of the eight dark colours at 16 colours.
  const bool bbs = Bbs();
  const bool dark_backgrounds = bbs && depth_ == ColourDepth::k16;
  uint32_t colours[16], backgrounds[8];
  for (int i = 0; i < 16; ++i) {
    const uint32_t rgb = TextColourRgb(static_cast<uint8_t>(i));
    colours[i] = QuantiseColour(rgb, depth_);
    if (i < 8) backgrounds[i] = dark_backgrounds ? NearestTextColour(rgb, 8) : colours[i];
  }
  // ANSI-BBS terminals blink by themselves; elsewhere the blink phase is ours.
  const bool blink_visible = bbs || BlinkVisible(screen.frame_count);
  const int left = (columns_ - kTextColumns) / 2, top = (rows_ - kTextRows) / 2;
  const size_t before = out.size();
  // The cursor is hidden while the cells are drawn, so that it does not run
  // across the screen on terminals without synchronised updates.
  const bool hide = !bbs && cursor_visible_ && cursor_known_;
  if (hide) out += "\x1b[?25l";
  const size_t cells_start = out.size();
  for (int row = 0; row < kTextRows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      const uint8_t* cell = &screen.cells[(row * kTextColumns + column) * 2];
      const uint8_t attribute = cell[1];
      Cell want{bbs ? BbsGlyphByte(cell[0]) : UnicodeFromCp437(cell[0]), colours[attribute & 0x0F],
                backgrounds[(attribute >> 4) & 0x07]};
      if ((attribute & 0x80) && !blink_visible) want.fg = want.bg;
      if (want.glyph == kBlank || want.fg == want.bg) {
        want.glyph = kBlank;
        want.fg = want.bg;
      } else if (want.glyph == full_block_) {
        want.bg = want.fg;
      }
      if (bbs && (attribute & 0x80) && want.glyph != kBlank) want.fg |= kBlinkFlag;
      PutCell(out, left + column, top + row, want);
    }
  }
  if (hide && out.size() == cells_start) {
    out.resize(before);  // nothing drawn: the cursor may stay as it is
  } else if (hide) {
    cursor_visible_ = false;
  }
  ComposeCursor(out, screen);
}

void TerminalScreen::ComposeCursor(std::string& out, const ScreenView& screen) {
  const int first = screen.cursor_first_line, last = screen.cursor_last_line;
  const bool visible = screen.cursor_shown;
  if (Bbs()) {
    // No way to hide the cursor or shape it: it goes where the PC's is, or
    // out of the way to the screen's last cell.
    if (visible) {
      MoveTo(out, (columns_ - kTextColumns) / 2 + screen.cursor_column,
             (rows_ - kTextRows) / 2 + screen.cursor_row);
    } else {
      MoveTo(out, columns_ - 1, rows_ - 1);
    }
    return;
  }
  if (!visible) {
    if (cursor_visible_ || !cursor_known_) out += "\x1b[?25l";
    cursor_visible_ = false;
    cursor_known_ = true;
    return;
  }
  const int left = (columns_ - kTextColumns) / 2, top = (rows_ - kTextRows) / 2;
  const int x = left + screen.cursor_column, y = top + screen.cursor_row;
  const bool moved = x != cursor_x_ || y != cursor_y_;
  // A cursor of half the cell or more is a block, a thinner one an underline; both blink.
  const int style = last - first + 1 >= 8 ? 1 : 3;
  if (!moved && style == cursor_style_ && cursor_visible_ && cursor_known_) return;
  MoveTo(out, x, y);
  if (style != cursor_style_) {
    out += "\x1b[";
    AppendNumber(out, static_cast<uint32_t>(style));
    out += " q";
    cursor_style_ = style;
  }
  if (!cursor_visible_ || !cursor_known_) out += "\x1b[?25h";
  cursor_visible_ = true;
  cursor_known_ = true;
}

void TerminalScreen::PlaceGraphics(int source_width, int source_height) {
  source_width_ = source_width;
  source_height_ = source_height;
  // The picture is 4:3 on the monitor. A half-block pixel is a cell wide and
  // half a cell high; cells are taken as twice as high as wide unless the
  // terminal says otherwise.
  double pixel_aspect = 1.0;  // height / width of a half-block pixel
  if (cell_width_px_ > 0 && cell_height_px_ > 0)
    pixel_aspect = cell_height_px_ / (2.0 * cell_width_px_);
  int pixel_rows = rows_ * 2;
  int columns = static_cast<int>(pixel_rows * pixel_aspect * 4.0 / 3.0 + 0.5);
  if (columns > columns_) {
    columns = columns_;
    pixel_rows = static_cast<int>(columns * 3.0 / (4.0 * pixel_aspect) + 0.5);
    pixel_rows = std::clamp(pixel_rows & ~1, 2, rows_ * 2);
  }
  picture_columns_ = std::max(columns, 1);
  picture_rows_ = pixel_rows / 2;
  picture_x_ = (columns_ - picture_columns_) / 2;
  picture_y_ = (rows_ - picture_rows_) / 2;
  // Each target pixel averages the source pixels it covers (at least one), so
  // that thin lines and single dots stay visible when scaled down.
  auto ranges = [](std::vector<uint16_t>& starts, int target, int source) {
    starts.resize(static_cast<size_t>(target) + 1);
    for (int i = 0; i <= target; ++i)
      starts[i] = static_cast<uint16_t>(std::min(source, i * source / target));
  };
  ranges(column_start_, picture_columns_, source_width);
  ranges(row_start_, picture_rows_ * 2, source_height);
}

void TerminalScreen::ComposeGraphics(std::string& out, uint32_t frame_count) {
  RenderFrame(*frame_, frame_count);
  const Frame& frame = *frame_;
  if (shown_ != Shown::kGraphics || frame.width != source_width_ ||
      frame.height != source_height_) {
    PlaceGraphics(frame.width, frame.height);
    Clear(out);
    shown_ = Shown::kGraphics;
  }
  const bool bbs = Bbs();
  if (!bbs && (cursor_visible_ || !cursor_known_)) out += "\x1b[?25l";
  cursor_visible_ = false;
  cursor_known_ = true;
  const bool dark_backgrounds = bbs && depth_ == ColourDepth::k16;
  uint32_t upper[kMaxFrameWidth];
  for (int pixel_row = 0; pixel_row < picture_rows_ * 2; ++pixel_row) {
    const int y0 = row_start_[pixel_row];
    const int y1 = std::max(y0 + 1, static_cast<int>(row_start_[pixel_row + 1]));
    for (int column = 0; column < picture_columns_; ++column) {
      const int x0 = column_start_[column];
      const int x1 = std::max(x0 + 1, static_cast<int>(column_start_[column + 1]));
      uint32_t r = 0, g = 0, b = 0;
      for (int y = y0; y < y1; ++y) {
        const uint32_t* in = &frame.pixels[y * frame.width];
        for (int x = x0; x < x1; ++x) {
          r += in[x] >> 16;
          g += (in[x] >> 8) & 255;
          b += in[x] & 255;
        }
      }
      const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
      const uint32_t rgb = ((r + n / 2) / n) << 16 | ((g + n / 2) / n) << 8 | ((b + n / 2) / n);
      const uint32_t colour = QuantiseColour(rgb, depth_);
      if ((pixel_row & 1) == 0) {
        upper[column] = colour;
        continue;
      }
      Cell want{upper_half_, upper[column], colour};
      if (dark_backgrounds) {
        want = BbsHalfBlocks(upper[column], colour);
      } else if (want.fg == want.bg) {
        want.glyph = kBlank;
      }
      const int x = picture_x_ + column, y = picture_y_ + pixel_row / 2;
      if (tolerance_ > 0 && depth_ == ColourDepth::kDirect &&
          LooksTheSame(shadow_[static_cast<size_t>(y) * columns_ + x], want, tolerance_))
        continue;
      PutCell(out, x, y, want, !dark_backgrounds);
    }
  }
  if (bbs) MoveTo(out, columns_ - 1, rows_ - 1);  // the cursor out of the picture
}

// Whether a cell the terminal shows passes for the one wanted: the same
// glyph, each colour channel within the tolerance.
bool TerminalScreen::LooksTheSame(const Cell& shown, const Cell& want, int tolerance) {
  if (shown.glyph != want.glyph || shown.glyph == kUnknown) return false;
  return ChannelsWithin(shown.bg, want.bg, tolerance) &&
         (want.glyph == kBlank || ChannelsWithin(shown.fg, want.fg, tolerance));
}

// Two pixels of the 16 colours in one cell whose background can only be
// dark: the bright one (if any) is the foreground of the upper or lower half
// block, or of a full block when both are the same; of two bright ones the
// lower gets the nearest dark colour.
TerminalScreen::Cell TerminalScreen::BbsHalfBlocks(uint32_t top, uint32_t bottom) const {
  if (top == bottom) return top < 8 ? Cell{kBlank, top, top} : Cell{full_block_, top, top};
  if (bottom < 8) return Cell{upper_half_, top, bottom};
  if (top < 8) return Cell{lower_half_, bottom, top};
  return Cell{upper_half_, top, NearestTextColour(kTextColours[bottom], 8)};
}
