// screengen: turns the .screen drawings into the stored 4000-byte text screens
// of appform, as C++ arrays (and as plain images for inspection).
//
// A .screen file, line by line:
//   # ...                 a comment (only before "text")
//   screen NAME           the C++ name of the image
//   colour K HH           legend: key character K stands for attribute HH (hex)
//   text                  then 25 rows of up to 80 characters, UTF-8, each one
//                         a code page 437 glyph; short rows end in blanks
//   colours               then 25 rows of up to 80 legend keys, one per cell;
//                         short rows end in the key " " (blank)
//   end
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/cp437.h"

namespace {

constexpr int kColumns = 80, kRows = 25;

struct Screen {
  std::string name;
  uint8_t cells[kColumns * kRows * 2] = {};
};

[[noreturn]] void Fail(const std::string& file, int line, const std::string& why) {
  std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, why.c_str());
  std::exit(1);
}

// Splits a UTF-8 row into code points.
std::vector<uint32_t> CodePoints(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i++]);
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    while (extra-- > 0 && i < text.size()) cp = cp << 6 | (static_cast<uint8_t>(text[i++]) & 0x3F);
    out.push_back(cp);
  }
  return out;
}

// Printable ASCII stands for itself; any other glyph is looked up over the
// whole code page, so the symbols of codes 1-31 (arrows, suits) can be drawn.
bool GlyphCode(uint32_t code_point, uint8_t& c) {
  if (code_point >= 0x20 && code_point < 0x7F) {
    c = static_cast<uint8_t>(code_point);
    return true;
  }
  for (int i = 1; i < 256; ++i) {
    if (UnicodeFromCp437(static_cast<uint8_t>(i)) == code_point) {
      c = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

Screen Read(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail(path, 0, "cannot read");
  Screen screen;
  std::map<uint32_t, uint8_t> legend;
  std::vector<std::string> text, colours;
  std::vector<std::string>* section = nullptr;
  std::string line;
  int number = 0, text_line = 0, colours_line = 0;
  bool ended = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (section != nullptr) {
      if (line == "colours" && section == &text) {
        section = &colours;
        colours_line = number + 1;
      } else if (line == "end") {
        section = nullptr;
        ended = true;
      } else {
        section->push_back(line);
      }
      continue;
    }
    if (ended || line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "screen") {
      words >> screen.name;
    } else if (word == "colour") {
      // The key may be a blank: it sits between the two separating blanks.
      if (line.size() < 11 || line[6] != ' ' || line[8] != ' ')
        Fail(path, number, "expected: colour K HH");
      const std::vector<uint32_t> key = CodePoints(line.substr(7, 1));
      legend[key[0]] = static_cast<uint8_t>(std::stoul(line.substr(9), nullptr, 16));
    } else if (word == "text") {
      section = &text;
      text_line = number + 1;
    } else {
      Fail(path, number, "unknown line: " + line);
    }
  }
  if (screen.name.empty()) Fail(path, 0, "no screen name");
  if (static_cast<int>(text.size()) != kRows) Fail(path, text_line, "text needs 25 rows");
  if (static_cast<int>(colours.size()) != kRows) Fail(path, colours_line, "colours need 25 rows");
  for (int row = 0; row < kRows; ++row) {
    std::vector<uint32_t> glyphs = CodePoints(text[row]);
    std::vector<uint32_t> keys = CodePoints(colours[row]);
    if (glyphs.size() > kColumns) Fail(path, text_line + row, "row longer than 80 cells");
    if (keys.size() > kColumns) Fail(path, colours_line + row, "row longer than 80 cells");
    glyphs.resize(kColumns, ' ');
    keys.resize(kColumns, ' ');
    for (int column = 0; column < kColumns; ++column) {
      uint8_t c = 0;
      if (!GlyphCode(glyphs[column], c))
        Fail(path, text_line + row,
             "no code page 437 glyph at column " + std::to_string(column + 1));
      const auto colour = legend.find(keys[column]);
      if (colour == legend.end())
        Fail(path, colours_line + row,
             "key without a colour at column " + std::to_string(column + 1));
      screen.cells[(row * kColumns + column) * 2] = c;
      screen.cells[(row * kColumns + column) * 2 + 1] = colour->second;
    }
  }
  return screen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: screengen OUT.cpp IMAGE_DIR FILE.screen...\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  out << "// Generated by screengen from assets/screens/*.screen; edit those instead.\n"
         "#include \"appform/screens.h\"\n";
  for (int i = 3; i < argc; ++i) {
    const Screen screen = Read(argv[i]);
    out << "\nconst TextScreen " << screen.name << " = {";
    for (int k = 0; k < kColumns * kRows * 2; ++k) {
      out << (k % 16 == 0 ? "\n   " : "") << ' ' << static_cast<int>(screen.cells[k]) << ',';
    }
    out << "};\n";
    const std::string image = std::string(argv[2]) + "/" + screen.name + ".bin";
    std::ofstream bin(image, std::ios::binary);
    bin.write(reinterpret_cast<const char*>(screen.cells), sizeof screen.cells);
    if (!bin) Fail(image, 0, "cannot write");
  }
  out.close();
  if (!out) Fail(argv[1], 0, "cannot write");
  return 0;
}
