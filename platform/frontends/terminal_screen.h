#pragma once
// What the terminal front end sends: the emulated screen as ANSI/VT output.
//
// TerminalScreen keeps a shadow of what the terminal shows and appends only the
// cells that differ from the current screen: text mode cell by cell (code page
// 437 as UTF-8, colours through the palette registers and the DAC), graphics
// modes as half-block characters scaled to the terminal. OutputBudget paces
// the output so that a slow link drops frames instead of falling behind.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/render.h"

enum class ColourDepth { k16, k256, kDirect };

// The depth a terminal announces: COLORTERM=truecolor|24bit, or TERM naming a
// direct-colour or 256-colour terminal; 16 colours otherwise.
ColourDepth ColourDepthFromEnvironment(const char* colorterm, const char* term);
// The colour as the terminal gets it: 0xRRGGBB, a 256-colour index, or a VGA
// text colour 0-15 (nearest of the default text colours).
uint32_t QuantiseColour(uint32_t rgb, ColourDepth depth);

class TerminalScreen {
 public:
  static constexpr int kTextColumns = 80, kTextRows = 25;
  // Smallest terminal on which a graphics mode is drawn.
  static constexpr int kMinGraphicsColumns = 16, kMinGraphicsRows = 6;

  TerminalScreen();
  void SetDepth(ColourDepth depth);
  ColourDepth Depth() const { return depth_; }
  // The terminal's size in cells, and its cell shape if known (0: a cell
  // twice as high as wide). Everything is drawn anew afterwards.
  void Resize(int columns, int rows, int cell_width_px = 0, int cell_height_px = 0);
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  // The next Compose draws everything (the terminal was cleared or disturbed).
  void Invalidate();
  // Whether the current mode does not fit, so that Compose shows a message instead.
  bool TooSmall() const;
  // Appends to `out` what turns the terminal's picture into the current screen.
  // `frame_count` gives the blink phase.
  void Compose(std::string& out, uint32_t frame_count);

 private:
  struct Cell {
    uint32_t glyph, fg, bg;
    bool operator==(const Cell&) const = default;
  };
  enum class Shown { kNothing, kMessage, kText, kGraphics };

  void Clear(std::string& out);
  void ComposeMessage(std::string& out);
  void ComposeText(std::string& out, uint32_t frame_count);
  void ComposeGraphics(std::string& out, uint32_t frame_count);
  void ComposeCursor(std::string& out);
  void PutCell(std::string& out, int x, int y, const Cell& cell);
  void MoveTo(std::string& out, int x, int y);
  void SetColours(std::string& out, const Cell& cell, bool need_fg, bool need_bg);
  void PlaceGraphics(int source_width, int source_height);

  ColourDepth depth_ = ColourDepth::kDirect;
  int columns_ = 80, rows_ = 25;
  int cell_width_px_ = 0, cell_height_px_ = 0;
  Shown shown_ = Shown::kNothing;
  std::vector<Cell> shadow_;  // columns_ x rows_, what the terminal shows
  // The terminal's cursor and colours as our output left them (-1: unknown).
  int cursor_x_ = -1, cursor_y_ = -1;
  int64_t sgr_fg_ = -1, sgr_bg_ = -1;
  bool cursor_visible_ = true;  // unknown at start: hidden explicitly
  bool cursor_known_ = false;
  int cursor_style_ = -1;
  // Graphics placement: the picture's cells on the terminal and the source
  // pixel ranges of each target pixel.
  int source_width_ = 0, source_height_ = 0;
  int picture_x_ = 0, picture_y_ = 0, picture_columns_ = 0, picture_rows_ = 0;
  std::vector<uint16_t> column_start_, row_start_;  // picture size + 1 entries
  std::unique_ptr<Frame> frame_;
  int message_columns_ = -1, message_rows_ = -1;
};

// A byte budget per second with a short burst allowance: a frame is composed
// only while the budget is not exhausted, so the link's average stays at the rate.
class OutputBudget {
 public:
  explicit OutputBudget(uint64_t bytes_per_second = 0) { SetRate(bytes_per_second); }
  void SetRate(uint64_t bytes_per_second);
  uint64_t Rate() const { return rate_; }
  // Whether a frame may be sent at `now_us`.
  bool Allows(uint64_t now_us);
  void Spend(uint64_t bytes) { balance_ -= static_cast<double>(bytes); }

 private:
  uint64_t rate_ = 0;
  double balance_ = 0, cap_ = 0;
  uint64_t last_us_ = 0;
  bool started_ = false;
};

// The default rate: well under 2 MB/s, yet a full screen every frame or two.
inline constexpr uint64_t kDefaultTerminalRate = 1'500'000;
