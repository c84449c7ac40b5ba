// Draws the intro's picture and writes it as "intro1.da2": a 320x200,
// 256-colour, version-5 PCX file with its palette block.
//
// The scene, top to bottom, on black:
//   - a field of small stars;
//   - the group's name "VeXA" in big slanted letters, filled with a rainbow
//     that runs diagonally through them, rimmed with fire and extruded in
//     indigo towards the lower right;
//   - the line "ARTISTS * CODERS * DISTRO SITES" in a small font, in rainbow;
//   - two copper bars framing the band (rows 99-159) where the scroller's
//     dots run, which stays black apart from a few stars;
//   - a chequered floor in perspective down to the bottom edge.
//
// The colours are made for the show's rotation: each frame moves entries
// 1-254 two places down, so the odd entries cycle among themselves and so do
// the even ones, 127 each, round in 127 frames. The odd entries hold a
// rainbow, the even ones a fire ramp; both are cyclic, so every step is a
// small one, and both are bright all round, so that the scroller's dots
// (entries 50-99) stay bright and varied in every frame. The end screen that
// follows the show is drawn in the same rotating colours, its text on black:
// no entry is darker than a relative luminance of 0.14, so any of them on
// black keeps a contrast ratio of 3.8 or more in every phase. Each drawn thing
// takes its index from its position (height, depth, distance along), which
// makes the rotation run the colours through it. Entry 0 is black and does
// not rotate, nor does entry 255, the indigo of the extrusion.
//
// Usage: make_picture OUTPUT
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 320, kHeight = 200;
constexpr int kRampLength = 127;
constexpr uint8_t kBlack = 0, kIndigo = 255;

using Rgb = std::array<double, 3>;  // 0-1 each
std::array<Rgb, 256> Colours{};
std::array<uint8_t, kWidth * kHeight> Pixels{};

// Entry of position k (taken round) in the rainbow (odd) or fire (even) ramp.
uint8_t Rainbow(int k) {
  k = ((k % kRampLength) + kRampLength) % kRampLength;
  return static_cast<uint8_t>(2 * k + 1);
}
uint8_t Fire(int k) {
  k = ((k % kRampLength) + kRampLength) % kRampLength;
  return static_cast<uint8_t>(2 * k + 2);
}

Rgb Hsv(double hue, double saturation, double value) {
  const double h = std::fmod(hue, 1.0) * 6.0;
  const int sector = static_cast<int>(h);
  const double f = h - sector;
  const double p = value * (1 - saturation), q = value * (1 - saturation * f),
               t = value * (1 - saturation * (1 - f));
  switch (sector) {
    case 0:
      return {value, t, p};
    case 1:
      return {q, value, p};
    case 2:
      return {p, value, t};
    case 3:
      return {p, q, value};
    case 4:
      return {t, p, value};
    default:
      return {value, p, q};
  }
}

// Fire, round the cycle: red, orange, yellow, white-hot, yellow, orange,
// bright red, magenta, and back to red; none of them dark.
Rgb FireColour(double t) {
  static const Rgb kKeys[] = {{0.90, 0.12, 0.10}, {1.00, 0.35, 0.00}, {1.00, 0.80, 0.10},
                              {1.00, 1.00, 0.85}, {1.00, 0.80, 0.10}, {1.00, 0.35, 0.00},
                              {0.95, 0.10, 0.08}, {0.90, 0.10, 0.65}};
  constexpr int n = sizeof kKeys / sizeof kKeys[0];
  const double x = t * n;
  const int a = static_cast<int>(x) % n, b = (a + 1) % n;
  const double f = x - std::floor(x);
  Rgb c;
  for (int i = 0; i < 3; ++i) c[i] = kKeys[a][i] + (kKeys[b][i] - kKeys[a][i]) * f;
  return c;
}

void BuildPalette() {
  Colours[kBlack] = {0, 0, 0};
  for (int k = 0; k < kRampLength; ++k) {
    // Less saturated than pure hues, so that its blue is not too dark.
    Colours[Rainbow(k)] = Hsv(static_cast<double>(k) / kRampLength, 0.7, 1.0);
    Colours[Fire(k)] = FireColour(static_cast<double>(k) / kRampLength);
  }
  Colours[kIndigo] = {0.22, 0.12, 0.55};
}

void Plot(int x, int y, uint8_t index) {
  if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) Pixels[y * kWidth + x] = index;
}

// Small deterministic random numbers, so the build always makes the same file.
uint32_t RandomState = 0x5EEDu;
uint32_t Random(uint32_t below) {
  RandomState = RandomState * 1103515245u + 12345u;
  return (RandomState >> 8) % below;
}

// ---- The logo ----------------------------------------------------------

struct Point {
  double x, y;
};

bool InPolygon(const std::vector<Point>& polygon, double x, double y) {
  bool inside = false;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point& a = polygon[i];
    const Point& b = polygon[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

bool InEllipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

constexpr double kCapTop = 4, kBaseline = 74;  // cap height 70
constexpr double kStroke = 17;
constexpr double kSlant = 0.2;  // pixels right per pixel up

bool InV(double x, double y, double left, double width) {
  const double mid = left + width / 2;
  return InPolygon({{left, kCapTop},
                    {left + kStroke + 3, kCapTop},
                    {mid, kBaseline - 24},
                    {left + width - kStroke - 3, kCapTop},
                    {left + width, kCapTop},
                    {mid + kStroke / 2 + 3, kBaseline},
                    {mid - kStroke / 2 - 3, kBaseline}},
                   x, y);
}

bool InSmallE(double x, double y, double left, double width) {
  const double top = kBaseline - 50;
  const double cx = left + width / 2, cy = (top + kBaseline) / 2;
  const double rx = width / 2, ry = (kBaseline - top) / 2;
  if (!InEllipse(x, y, cx, cy, rx, ry)) return false;
  const double bar_top = cy - 4, bar_bottom = cy + 4;
  // The mouth: the lower right of the ring is open below the bar.
  if (x > cx + 3 && y > bar_bottom + 1 && y < bar_bottom + 11) return false;
  const bool in_hole = InEllipse(x, y, cx, cy, rx - kStroke + 2, ry - kStroke + 4);
  return !in_hole || (y >= bar_top && y <= bar_bottom);
}

bool InX(double x, double y, double left, double width) {
  const double w = kStroke + 5;
  return InPolygon({{left, kCapTop},
                    {left + w, kCapTop},
                    {left + width, kBaseline},
                    {left + width - w, kBaseline}},
                   x, y) ||
         InPolygon({{left + width - w, kCapTop},
                    {left + width, kCapTop},
                    {left + w, kBaseline},
                    {left, kBaseline}},
                   x, y);
}

bool InA(double x, double y, double left, double width) {
  const double mid = left + width / 2;
  const bool legs = InPolygon({{left, kBaseline},
                               {mid - 11, kCapTop},
                               {mid + 11, kCapTop},
                               {left + width, kBaseline},
                               {left + width - kStroke - 3, kBaseline},
                               {mid, kCapTop + 24},
                               {left + kStroke + 3, kBaseline}},
                              x, y);
  const bool bar = y >= kBaseline - 25 && y <= kBaseline - 13 &&
                   InPolygon({{left, kBaseline}, {mid, kCapTop}, {left + width, kBaseline}}, x, y);
  return legs || bar;
}

// Letter positions along the unslanted baseline.
constexpr double kLeftV = 6, kWidthV = 74;
constexpr double kLeftE = 84, kWidthE = 56;
constexpr double kLeftX = 144, kWidthX = 70;
constexpr double kLeftA = 216, kWidthA = 80;

bool InLogo(int px, int py) {
  const double y = py + 0.5;
  const double x = px + 0.5 - (kBaseline - y) * kSlant;
  if (y < kCapTop || y > kBaseline) return false;
  return InV(x, y, kLeftV, kWidthV) || InSmallE(x, y, kLeftE, kWidthE) ||
         InX(x, y, kLeftX, kWidthX) || InA(x, y, kLeftA, kWidthA);
}

void DrawLogo() {
  static bool mask[kHeight][kWidth];
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) mask[y][x] = InLogo(x, y);
  }
  auto in = [&](int x, int y) {
    return x >= 0 && x < kWidth && y >= 0 && y < kHeight && mask[y][x];
  };
  constexpr int kDepth = 6;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (in(x, y)) {
        // Rim: within two pixels of the outside.
        bool rim = false;
        for (int dy = -2; dy <= 2 && !rim; ++dy) {
          for (int dx = -2; dx <= 2 && !rim; ++dx) {
            if (dx * dx + dy * dy <= 5 && !in(x + dx, y + dy)) rim = true;
          }
        }
        Plot(x, y, rim ? Fire((x + y) / 2) : Rainbow(static_cast<int>(y * 1.6 + x * 0.4)));
      } else {
        for (int d = 1; d <= kDepth; ++d) {
          if (in(x - d, y - d)) {
            Plot(x, y, kIndigo);
            break;
          }
        }
      }
    }
  }
}

// ---- The line of small letters -----------------------------------------

struct Glyph {
  char c;
  const char* rows[7];
};

const Glyph kFont[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'*', {".....", "#.#.#", ".###.", "#####", ".###.", "#.#.#", "....."}},
};

const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

void DrawLine(const char* text, int top) {
  int length = 0;
  while (text[length] != '\0') ++length;
  const int advance = 7;
  int x0 = (kWidth - (length * advance - 2)) / 2;
  for (int i = 0; i < length; ++i, x0 += advance) {
    const Glyph* g = FindGlyph(text[i]);
    if (g == nullptr) continue;
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 5; ++c) {
        if (g->rows[r][c] != '#') continue;
        const int x = x0 + c, y = top + r;
        Plot(x, y, Rainbow(x / 2));
      }
    }
  }
}

// ---- Stars, bars and the floor -------------------------------------------

void DrawStars() {
  for (int i = 0; i < 140; ++i) {
    const int x = static_cast<int>(Random(kWidth)), y = static_cast<int>(Random(170));
    const uint8_t colour = Random(2) != 0 ? Fire(static_cast<int>(Random(kRampLength)))
                                          : Rainbow(static_cast<int>(Random(kRampLength)));
    if (y >= 78 && y <= 90) continue;  // clear of the small letters
    // The scroller's band keeps only a few.
    if (y >= 98 && y <= 160 && Random(4) != 0) continue;
    Plot(x, y, colour);
    if (Random(6) == 0) {  // a bigger one: a small cross
      Plot(x - 1, y, colour);
      Plot(x + 1, y, colour);
      Plot(x, y - 1, colour);
      Plot(x, y + 1, colour);
    }
  }
}

void DrawCopperBar(int centre, int half_height, int base) {
  for (int y = centre - half_height; y <= centre + half_height; ++y) {
    const int k = base + std::abs(y - centre) * 6;
    for (int x = 0; x < kWidth; ++x) Plot(x, y, Fire(k));
  }
}

void DrawFloor(int horizon, int top) {
  for (int y = top; y < kHeight; ++y) {
    const double depth = 60.0 / (y - horizon);
    for (int x = 0; x < kWidth; ++x) {
      const double across = (x - kWidth / 2 + 0.5) * depth / 22.0;
      const bool lit =
          (static_cast<int>(std::floor(across)) + static_cast<int>(std::floor(depth * 1.5))) & 1;
      Plot(x, y, lit ? Rainbow(static_cast<int>(depth * 14)) : kBlack);
    }
  }
}

// ---- The file ------------------------------------------------------------

void Put16(std::vector<uint8_t>& out, int value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// A 0-1 intensity as the DAC's 6 bits, spread to 8 so that dividing by 4 gives them back.
uint8_t Byte(double intensity) {
  const int six = static_cast<int>(std::lround(std::clamp(intensity, 0.0, 1.0) * 63));
  return static_cast<uint8_t>(six << 2 | six >> 4);
}

std::vector<uint8_t> EncodePcx() {
  std::vector<uint8_t> out;
  out.push_back(10);  // manufacturer
  out.push_back(5);   // version: with the 256-colour palette block
  out.push_back(1);   // run-length encoding
  out.push_back(8);   // bits per pixel
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, kWidth - 1);
  Put16(out, kHeight - 1);
  Put16(out, 320);  // dots per inch, as paint programs wrote the screen size
  Put16(out, 200);
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) out.push_back(Byte(Colours[i][c]));
  }
  out.push_back(0);    // reserved
  out.push_back(1);    // planes
  Put16(out, kWidth);  // bytes per line
  Put16(out, 1);       // colour palette
  out.resize(128, 0);
  // Runs stop at the end of each scan line; bytes from C0h up go as runs of one.
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* line = &Pixels[y * kWidth];
    for (int x = 0; x < kWidth;) {
      int run = 1;
      while (x + run < kWidth && run < 63 && line[x + run] == line[x]) ++run;
      if (run > 1 || line[x] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | run));
      out.push_back(line[x]);
      x += run;
    }
  }
  out.push_back(0x0C);
  for (const Rgb& colour : Colours) {
    for (int c = 0; c < 3; ++c) out.push_back(Byte(colour[c]));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  BuildPalette();
  DrawStars();
  DrawCopperBar(94, 3, 10);
  DrawCopperBar(164, 3, 70);
  DrawFloor(162, 169);
  DrawLogo();
  DrawLine("ARTISTS * CODERS * DISTRO SITES", 81);
  const std::vector<uint8_t> file = EncodePcx();
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
