#pragma once
// What the terminal front end sends: the emulated screen as ANSI/VT output.
//
// TerminalScreen keeps a shadow of what the terminal shows and appends only the
// cells that differ from the current screen: text mode cell by cell (colours
// through the palette registers and the DAC), graphics modes as half-block
// characters scaled to the terminal. It speaks one of two dialects: xterm's,
// in UTF-8, or the ANSI-BBS subset in code page 437 bytes that BBS terminals
// (SyncTERM, NetRunner, DOS telnet clients over ANSI.SYS) understand.
// How often it is sent is link_pacing.h's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/render.h"
#include "platform/hardware/screen_view.h"

enum class ColourDepth { k16, k256, kDirect };

// xterm: UTF-8, private modes, synchronised updates, cursor shapes.
// ANSI-BBS: code page 437 bytes; cursor position and moves, insert character,
// erase, SGR 0, 1 (bright foreground), 5 (blink), 30-37, 40-47 and nothing else
// (24-bit or 256-colour SGR only when a setting asks for them).
enum class TerminalDialect { kXterm, kAnsiBbs };

// VPC_TERMINAL_CHARSET (cp437 or utf8) decides; without it the TERM names that
// BBS terminals announce (ansi, ansi-bbs, syncterm, pcansi, scoansi and their
// variants "name-...") choose ANSI-BBS.
TerminalDialect DialectFromEnvironment(const char* charset, const char* term);
// The byte that stands for a screen character in an ANSI-BBS stream: its own
// code, except the codes that such a terminal takes as controls (and the blank
// codes 0 and 255), which go as the nearest printable glyph.
uint8_t BbsGlyphByte(uint8_t c);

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
  void SetDialect(TerminalDialect dialect);
  // 24-bit graphics: a cell whose colours moved by no more than this in each
  // channel (0-255) is left as the terminal shows it.
  void SetTolerance(int tolerance) { tolerance_ = tolerance; }
  TerminalDialect Dialect() const { return dialect_; }
  // The terminal's size in cells, and its cell shape if known (0: a cell
  // twice as high as wide). Everything is drawn anew afterwards.
  void Resize(int columns, int rows, int cell_width_px = 0, int cell_height_px = 0);
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  // The next Compose draws everything (the terminal was cleared or disturbed).
  void Invalidate();
  // Whether the current mode does not fit, so that Compose shows a message instead.
  bool TooSmall(const ScreenView& screen) const;
  // Appends to `out` what turns the terminal's picture into the current screen.
  // `frame_count` gives the blink phase.
  void Compose(std::string& out, const ScreenView& screen);

 private:
  struct Cell {
    uint32_t glyph, fg, bg;
    bool operator==(const Cell&) const = default;
  };
  enum class Shown { kNothing, kMessage, kText, kGraphics };

  void Clear(std::string& out);
  void ComposeMessage(std::string& out, bool text);
  void ComposeText(std::string& out, const ScreenView& screen);
  void ComposeGraphics(std::string& out, uint32_t frame_count);
  void ComposeCursor(std::string& out, const ScreenView& screen);
  void PutCell(std::string& out, int x, int y, const Cell& cell, bool flippable = false);
  static bool LooksTheSame(const Cell& shown, const Cell& want, int tolerance);
  void MoveTo(std::string& out, int x, int y);
  void SetColours(std::string& out, const Cell& cell, bool need_fg, bool need_bg);
  void SetBbsColours(std::string& out, const Cell& cell, bool need_fg, bool need_bg);
  void AppendColour(std::string& out, uint32_t value, bool background) const;
  void AppendGlyph(std::string& out, uint32_t glyph) const;
  void PutLastCell(std::string& out, int x, int y, const Cell& cell);
  Cell BbsHalfBlocks(uint32_t top, uint32_t bottom) const;
  bool Bbs() const { return dialect_ == TerminalDialect::kAnsiBbs; }
  void PlaceGraphics(int source_width, int source_height);

  ColourDepth depth_ = ColourDepth::kDirect;
  TerminalDialect dialect_ = TerminalDialect::kXterm;
  int tolerance_ = 0;
  // Glyphs in the dialect's terms: Unicode for xterm, code page 437 for ANSI-BBS.
  uint32_t full_block_ = 0x2588, upper_half_ = 0x2580, lower_half_ = 0x2584;
  int columns_ = 80, rows_ = 25;
  int cell_width_px_ = 0, cell_height_px_ = 0;
  Shown shown_ = Shown::kNothing;
  std::vector<Cell> shadow_;  // columns_ x rows_, what the terminal shows
  // The terminal's cursor and colours as our output left them (-1: unknown).
  int cursor_x_ = -1, cursor_y_ = -1;
  int64_t sgr_fg_ = -1, sgr_bg_ = -1;
  int sgr_attributes_ = -1;     // ANSI-BBS: bold and blink bits as last set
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
