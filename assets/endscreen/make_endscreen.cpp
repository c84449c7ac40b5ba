// Turns the end screen's source (two grids of cells, see endscreen.txt) into
// the shipped ANSI file "intro1.da3": escape sequences for the colours and the
// cursor moves, the characters in code page 437, a Ctrl-Z and a SAUCE record.
// It also writes the screen the file should draw (4000 bytes of cells, then
// the cursor's column and row) for the tests.
//
//   make_endscreen SOURCE ANSI-FILE SCREEN-FILE
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/cp437.h"
#include "platform/runtime/utf8.h"

namespace {

constexpr int kColumns = 80, kRows = 25;
constexpr char kCtrlZ = 0x1A;
constexpr uint8_t kDefaultAttribute = 0x07;

struct Cell {
  uint8_t glyph = ' ';
  uint8_t attribute = kDefaultAttribute;
};
using Screen = std::array<std::array<Cell, kColumns>, kRows>;

struct Sauce {
  std::string title, author, group, date;
};

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "make_endscreen: " << why << "\n";
  std::exit(1);
}

std::vector<uint32_t> CodePoints(const std::string& text) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < text.size();) points.push_back(Utf8Next(text.data(), text.size(), i));
  return points;
}

// Characters that the interpreter acts on instead of drawing, and the end of
// file, cannot stand in the picture.
bool Drawable(uint8_t c) {
  return !(c == 0 || (c >= 0x07 && c <= 0x0D) || c == 0x1A || c == 0x1B);
}

void ReadSource(const char* path, Screen& screen, Sauce& sauce) {
  std::ifstream in(path);
  if (!in) Fail(std::string("cannot read ") + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::map<char, uint8_t> legend;
  std::vector<std::string> glyphs, colours;
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (section == "glyphs" || section == "colours") {
      auto& grid = section == "glyphs" ? glyphs : colours;
      for (int row = 0; row < kRows; ++row) {
        if (i + row >= lines.size()) Fail("[" + section + "] needs 25 rows");
        grid.push_back(lines[i + row]);
      }
      i += kRows - 1;
      section.clear();
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    if (section == "sauce") {
      const size_t space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string value =
          space == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', space));
      if (key == "title")
        sauce.title = value;
      else if (key == "author")
        sauce.author = value;
      else if (key == "group")
        sauce.group = value;
      else if (key == "date")
        sauce.date = value;
      else
        Fail("unknown SAUCE field " + key);
    } else if (section == "legend") {
      if (line.size() < 4) Fail("short legend line: " + line);
      legend[line[0]] = static_cast<uint8_t>(std::stoul(line.substr(2, 2), nullptr, 16));
    } else {
      Fail("line outside a section: " + line);
    }
  }
  if (glyphs.size() != kRows || colours.size() != kRows) Fail("both grids are needed");
  if (!legend.count(' ')) legend[' '] = kDefaultAttribute;
  for (int row = 0; row < kRows; ++row) {
    const auto points = CodePoints(glyphs[row]);
    if (points.size() > kColumns) Fail("glyph row " + std::to_string(row + 1) + " is too long");
    if (colours[row].size() > kColumns)
      Fail("colour row " + std::to_string(row + 1) + " is too long");
    for (int column = 0; column < kColumns; ++column) {
      Cell& cell = screen[row][column];
      if (column < static_cast<int>(points.size())) {
        if (!Cp437FromUnicode(points[column], cell.glyph) || !Drawable(cell.glyph)) {
          Fail("row " + std::to_string(row + 1) + " column " + std::to_string(column + 1) +
               ": character not drawable");
        }
      }
      const char letter =
          column < static_cast<int>(colours[row].size()) ? colours[row][column] : ' ';
      if (!legend.count(letter)) Fail(std::string("colour letter not in the legend: ") + letter);
      cell.attribute = legend[letter];
      // Skipped over with cursor moves, so it keeps the cleared screen's colours.
      if (cell.glyph == ' ' && (cell.attribute & 0x70) == 0) cell.attribute = kDefaultAttribute;
    }
  }
  const Cell& last = screen[kRows - 1][kColumns - 1];
  if (last.glyph != ' ' || last.attribute != kDefaultAttribute) {
    Fail("the last cell must stay blank: drawing it scrolls the screen");
  }
}

bool Skipped(const Cell& cell) {
  return cell.glyph == ' ' && cell.attribute == kDefaultAttribute;
}

// The rendition that gives `attribute` from any state: reset, then bold,
// blink and the colours (blink comes with the foreground that follows it).
std::string Rendition(uint8_t attribute) {
  static const int kAnsiIndex[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC colour -> ANSI colour
  std::string s = "\x1b[0";
  if (attribute & 0x08) s += ";1";
  if (attribute & 0x80) s += ";5";
  s += ";3" + std::to_string(kAnsiIndex[attribute & 7]);
  if (attribute & 0x70) s += ";4" + std::to_string(kAnsiIndex[(attribute >> 4) & 7]);
  return s + "m";
}

// The escape sequences and characters that draw the screen from a cleared one.
std::string WriteAnsi(const Screen& screen, int& end_column, int& end_row) {
  std::string out = "\x1b[0m\x1b[2J";
  int column = 1, row = 1;  // where the interpreter's cursor stands
  uint8_t attribute = kDefaultAttribute;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kColumns; ++c) {
      const Cell& cell = screen[r - 1][c - 1];
      if (Skipped(cell)) continue;
      if (row == r && column < c) {
        out += "\x1b[" + std::to_string(c - column) + "C";
      } else if (row == r - 1) {
        out += "\r\n";
        if (c > 1) out += "\x1b[" + std::to_string(c - 1) + "C";
      } else if (row != r || column != c) {
        out += "\x1b[" + std::to_string(r) + ";" + std::to_string(c) + "H";
      }
      row = r;
      if (cell.attribute != attribute) {
        out += Rendition(cell.attribute);
        attribute = cell.attribute;
      }
      out += static_cast<char>(cell.glyph);
      // Column 80 wraps: the cursor is on the next row at once.
      column = c + 1;
      if (column > kColumns) {
        column = 1;
        ++row;
      }
    }
  }
  out += "\x1b[0m";
  end_column = column;
  end_row = row;
  return out;
}

void PutField(std::string& record, const std::string& text, size_t width, char pad) {
  std::string field = text.substr(0, width);
  field.resize(width, pad);
  record += field;
}

void PutWord(std::string& record, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) record += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The 128-byte record that art of the time carried after its Ctrl-Z.
std::string SauceRecord(const Sauce& sauce, uint32_t file_size) {
  if (sauce.date.size() != 8) Fail("the SAUCE date is CCYYMMDD");
  std::string record = "SAUCE00";
  PutField(record, sauce.title, 35, ' ');
  PutField(record, sauce.author, 20, ' ');
  PutField(record, sauce.group, 20, ' ');
  PutField(record, sauce.date, 8, ' ');
  PutWord(record, file_size, 4);
  PutWord(record, 1, 1);  // character data
  PutWord(record, 1, 1);  // ANSI
  PutWord(record, kColumns, 2);
  PutWord(record, kRows, 2);
  PutWord(record, 0, 2);
  PutWord(record, 0, 2);
  PutWord(record, 0, 1);  // no comment lines
  PutWord(record, 0, 1);  // no flags: blinking, not bright backgrounds
  PutField(record, "IBM VGA", 22, '\0');
  if (record.size() != 128) Fail("SAUCE record is not 128 bytes");
  return record;
}

void WriteBytes(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: make_endscreen SOURCE ANSI-FILE SCREEN-FILE");
  Screen screen;
  Sauce sauce;
  ReadSource(argv[1], screen, sauce);
  int end_column = 1, end_row = 1;
  const std::string ansi = WriteAnsi(screen, end_column, end_row);
  WriteBytes(argv[2], ansi + kCtrlZ + SauceRecord(sauce, static_cast<uint32_t>(ansi.size())));

  std::string image;
  for (const auto& row : screen) {
    for (const Cell& cell : row) {
      image += static_cast<char>(cell.glyph);
      image += static_cast<char>(cell.attribute);
    }
  }
  image += static_cast<char>(end_column);
  image += static_cast<char>(end_row);
  WriteBytes(argv[3], image);
  return 0;
}
