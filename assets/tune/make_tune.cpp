// Builds the intro's tune, a ProTracker module, from its score.
//
//   make_tune SCORE OUT.mod
//
// The instruments are synthesized here, as 8-bit samples; the score names
// them, gives their volumes, and spells out the patterns (see intro1.score).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRows = 64;
constexpr int kChannels = 4;
constexpr int kSlots = 31;

// ProTracker's periods for finetune 0, C-1 to B-3.
constexpr int kPeriods[36] = {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
                              428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
                              214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};
// A sample plays at this many samples per second at period p (PAL Paula clock).
double RateAt(int period) {
  return 7093789.2 / (2.0 * period);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "make_tune: %s\n", why.c_str());
  std::exit(1);
}

// ---- Synthesis -------------------------------------------------------------

struct Sample {
  std::string name;
  std::vector<double> wave;  // -1..1
  int loop_start = 0, loop_length = 0;
  int volume = 64;
  int base_note = 0;     // MIDI note that ProTracker's C-1 plays, for pitched samples
  int fixed_index = -1;  // period index a drum always plays at
};

uint32_t Noise = 0x12345678;
double NextNoise() {
  Noise = Noise * 1664525u + 1013904223u;
  return static_cast<int32_t>(Noise) / 2147483648.0;
}

// A kick: a sine falling from 150 Hz to 48 Hz, with a short click.
Sample Kick() {
  Sample s{"kick", {}, 0, 0, 64, 0, 12};
  const double rate = RateAt(kPeriods[12]);
  const int n = static_cast<int>(rate * 0.28);
  double phase = 0;
  for (int i = 0; i < n; ++i) {
    const double t = i / rate;
    const double f = 48 + 102 * std::exp(-t / 0.035);
    phase += 2 * kPi * f / rate;
    const double click = i < 40 ? 0.35 * NextNoise() * (1 - i / 40.0) : 0;
    s.wave.push_back(std::tanh(1.6 * std::sin(phase)) * std::exp(-t / 0.11) + click);
  }
  return s;
}

// A snare: a 185 Hz body under band-limited noise.
Sample Snare() {
  Sample s{"snare", {}, 0, 0, 64, 0, 24};
  const double rate = RateAt(kPeriods[24]);
  const int n = static_cast<int>(rate * 0.22);
  double low = 0;
  for (int i = 0; i < n; ++i) {
    const double t = i / rate;
    const double noise = NextNoise();
    low += 0.45 * (noise - low);  // takes the fizz off the top
    const double body = 0.55 * std::sin(2 * kPi * 185 * t) * std::exp(-t / 0.045);
    s.wave.push_back(body + 0.75 * low * std::exp(-t / 0.07));
  }
  return s;
}

// Hi-hats: high-passed noise, closed or ringing.
Sample HiHat(const char* name, double decay_s, double length_s) {
  Sample s{name, {}, 0, 0, 64, 0, 24};
  const double rate = RateAt(kPeriods[24]);
  const int n = static_cast<int>(rate * length_s);
  double previous = 0;
  for (int i = 0; i < n; ++i) {
    const double t = i / rate;
    const double noise = NextNoise();
    s.wave.push_back(0.8 * (noise - previous) * std::exp(-t / decay_s));
    previous = noise;
  }
  return s;
}

// One cycle of `cycle` samples, from harmonic amplitudes.
void AddCycle(std::vector<double>& wave, int cycle, const std::vector<double>& harmonics) {
  for (int i = 0; i < cycle; ++i) {
    double v = 0;
    for (size_t h = 0; h < harmonics.size(); ++h)
      v += harmonics[h] * std::sin(2 * kPi * static_cast<double>(h + 1) * i / cycle);
    wave.push_back(v);
  }
}

// A plucked saw bass: bright at the attack, mellowing into a steady loop.
// 64 samples a cycle: C-1 plays C2.
Sample Bass() {
  Sample s{"bass", {}, 0, 0, 64, 36, -1};
  constexpr int kCycle = 64, kAttack = 24, kLoop = 4;
  for (int c = 0; c < kAttack + kLoop; ++c) {
    const int k = std::min(c, kAttack);
    std::vector<double> h;
    for (int n = 1; n <= 14; ++n) h.push_back((1.0 / n) * std::exp(-(n - 1) * (0.05 + 0.03 * k)));
    const double level = 0.62 + 0.38 * std::exp(-k / 7.0);
    for (double& a : h) a *= level;
    AddCycle(s.wave, kCycle, h);
  }
  s.loop_start = kAttack * kCycle;
  s.loop_length = kLoop * kCycle;
  return s;
}

// A pad holding a whole chord in just intonation, so that a loop of a few root
// cycles is seamless; the upper voices breathe once per loop. 32 samples a
// root cycle: C-1 plays the chord on C3.
Sample Pad(const char* name, const std::vector<int>& ratios, int root_cycles) {
  Sample s{name, {}, 0, 0, 64, 48, -1};
  constexpr int kCycle = 32, kBreaths = 8;
  const int loop = kCycle * root_cycles * kBreaths;
  const double base = ratios[0];
  for (int i = 0; i < loop; ++i) {
    const double t = static_cast<double>(i) / kCycle;  // in root cycles
    const double breath = 0.5 + 0.5 * std::sin(2 * kPi * i / loop);
    double v = 0;
    for (size_t voice = 0; voice < ratios.size(); ++voice) {
      const double f = ratios[voice] / base;
      const double weight = voice == 0 ? 1.0 : 0.75 + 0.25 * breath;
      for (int n = 1; n <= 5; ++n)
        v += weight * std::pow(n, -1.4) * std::sin(2 * kPi * f * n * t + voice);
    }
    v += 0.3 * std::sin(2 * kPi * 2 * t);  // the root an octave up
    s.wave.push_back(v);
  }
  s.loop_start = 0;
  s.loop_length = loop;
  return s;
}

// A lead: a narrow pulse with some saw in it, a little brighter at the start.
// 32 samples a cycle: C-1 plays C3.
Sample Lead() {
  Sample s{"lead", {}, 0, 0, 64, 48, -1};
  constexpr int kCycle = 32, kAttack = 12, kLoop = 2;
  for (int c = 0; c < kAttack + kLoop; ++c) {
    const int k = std::min(c, kAttack);
    const double duty = 0.18 + 0.10 * k / kAttack;
    std::vector<double> h;
    for (int n = 1; n <= 10; ++n) {
      const double pulse = 2 * std::sin(kPi * n * duty) / (kPi * n);
      const double saw = 0.35 / n;
      h.push_back((pulse + saw) * std::exp(-(n - 1) * 0.06));
    }
    AddCycle(s.wave, kCycle, h);
  }
  s.loop_start = kAttack * kCycle;
  s.loop_length = kLoop * kCycle;
  return s;
}

Sample MakeInstrument(const std::string& name) {
  if (name == "kick") return Kick();
  if (name == "snare") return Snare();
  if (name == "hihat") return HiHat("hihat", 0.012, 0.05);
  if (name == "openhat") return HiHat("openhat", 0.07, 0.22);
  if (name == "bass") return Bass();
  if (name == "padmajor") return Pad("padmajor", {4, 5, 6}, 4);
  if (name == "padminor") return Pad("padminor", {10, 12, 15}, 10);
  if (name == "lead") return Lead();
  Fail("no instrument called " + name);
}

// Scales to 8 bits, peaking at 127; a one-shot sample starts with the two
// zero bytes ProTracker expects.
std::vector<int8_t> Quantize(const Sample& s) {
  double peak = 1e-9;
  for (double v : s.wave) peak = std::max(peak, std::fabs(v));
  std::vector<int8_t> out;
  if (s.loop_length == 0) out = {0, 0};
  for (double v : s.wave) out.push_back(static_cast<int8_t>(std::lround(v / peak * 127)));
  if (out.size() % 2) out.push_back(0);
  return out;
}

// ---- The score ---------------------------------------------------------------

struct Cell {
  int instrument = 0, period = 0, effect = 0, param = 0;
};
using Pattern = std::vector<std::vector<Cell>>;  // [row][channel]

struct Score {
  std::string title;
  int speed = 6, tempo = 125;
  std::vector<Sample> samples;
  std::map<std::string, int> instrument;  // name -> slot 1..31
  std::vector<std::string> pattern_names;
  std::vector<Pattern> patterns;
  std::vector<int> order;
};

int MidiFromName(const std::string& token, size_t& used) {
  static const std::map<char, int> kSteps = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5},
                                             {'G', 7}, {'A', 9}, {'B', 11}};
  if (token.empty() || !kSteps.count(token[0])) return -1;
  int note = kSteps.at(token[0]);
  size_t i = 1;
  if (i < token.size() && token[i] == '#') ++note, ++i;
  if (i < token.size() && token[i] == 'b') --note, ++i;
  used = i;
  return note;
}

// A note such as "C#4" as a period index for a sample whose C-1 is base_note.
int IndexOfNote(const std::string& token, int base_note) {
  size_t used = 0;
  const int pitch_class = MidiFromName(token, used);
  if (pitch_class < 0 || used >= token.size()) Fail("not a note: " + token);
  const int octave = std::stoi(token.substr(used));
  const int index = (octave + 1) * 12 + pitch_class - base_note;
  if (index < 0 || index > 35) Fail("note out of ProTracker's range: " + token);
  return index;
}

void PlaceLine(Score& score, Pattern& pattern, const std::string& head,
               const std::vector<std::string>& tokens) {
  const size_t slash = head.find('/');
  if (slash == std::string::npos) Fail("channel line without a step: " + head);
  const std::string channel_name = head.substr(0, slash);
  const int step = std::stoi(head.substr(slash + 1));
  const std::map<std::string, int> kChannelOf = {
      {"drums", 0}, {"bass", 1}, {"chords", 2}, {"lead", 3}};
  if (!kChannelOf.count(channel_name)) Fail("no channel called " + channel_name);
  const int channel = kChannelOf.at(channel_name);
  if (static_cast<int>(tokens.size()) * step != kRows)
    Fail(channel_name + " line does not fill 64 rows");

  for (size_t t = 0; t < tokens.size(); ++t) {
    const std::string& token = tokens[t];
    const int row = static_cast<int>(t) * step;
    Cell& cell = pattern[row][channel];
    if (token == "." || token == "-") continue;
    if (token == "x") {
      cell = {0, 0, 0xC, 0};
      continue;
    }
    if (channel == 0) {
      const std::map<std::string, std::string> kDrums = {
          {"k", "kick"}, {"s", "snare"}, {"h", "hihat"}, {"o", "openhat"}};
      if (!kDrums.count(token)) Fail("not a drum: " + token);
      const int slot = score.instrument.at(kDrums.at(token));
      cell = {slot, kPeriods[score.samples[slot - 1].fixed_index], 0, 0};
    } else if (channel == 2) {
      size_t used = 0;
      const int root = MidiFromName(token, used);
      if (root < 0) Fail("not a chord: " + token);
      const bool minor = token.substr(used) == "m";
      const int slot = score.instrument.at(minor ? "padminor" : "padmajor");
      const int volume = score.samples[slot - 1].volume;
      cell = {slot, kPeriods[(root + 12) % 12], 0xC, volume / 3};
      // The pad swells in over the following rows, 5 steps of volume a row
      // (one a tick), up to the instrument's volume.
      const int swell_rows = (volume - volume / 3) / 5;
      for (int r = row + 1; r < row + step && r <= row + swell_rows; ++r)
        pattern[r][channel] = {0, 0, 0xA, 0x10};
    } else {
      const std::string name = channel == 1 ? "bass" : "lead";
      const int slot = score.instrument.at(name);
      cell = {slot, kPeriods[IndexOfNote(token, score.samples[slot - 1].base_note)], 0, 0};
    }
  }
  if (channel != 3) return;
  // A held lead note starts to sing after a beat.
  int note_row = -1;
  for (int row = 0; row < kRows; ++row) {
    Cell& cell = pattern[row][channel];
    if (cell.period != 0) note_row = row;
    if (cell.effect == 0xC) note_row = -1;
    if (cell.period == 0 && cell.effect == 0 && note_row >= 0 && row - note_row >= 4)
      cell = {0, 0, 0x4, 0x34};
  }
}

Score ReadScore(const char* path) {
  std::ifstream in(path);
  if (!in) Fail(std::string("cannot read ") + path);
  Score score;
  Pattern* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string head;
    if (!(words >> head)) continue;
    std::vector<std::string> rest;
    for (std::string w; words >> w;) {
      if (w != "|") rest.push_back(w);
    }
    if (head == "title") {
      for (const std::string& w : rest) score.title += (score.title.empty() ? "" : " ") + w;
    } else if (head == "speed") {
      score.speed = std::stoi(rest.at(0));
    } else if (head == "tempo") {
      score.tempo = std::stoi(rest.at(0));
    } else if (head == "instrument") {
      Sample s = MakeInstrument(rest.at(0));
      s.volume = std::stoi(rest.at(1));
      score.samples.push_back(s);
      score.instrument[rest.at(0)] = static_cast<int>(score.samples.size());
    } else if (head == "pattern") {
      score.pattern_names.push_back(rest.at(0));
      score.patterns.emplace_back(kRows, std::vector<Cell>(kChannels));
      current = &score.patterns.back();
    } else if (head == "order") {
      for (const std::string& name : rest) {
        const auto at = std::find(score.pattern_names.begin(), score.pattern_names.end(), name);
        if (at == score.pattern_names.end()) Fail("no pattern called " + name);
        score.order.push_back(static_cast<int>(at - score.pattern_names.begin()));
      }
    } else if (current != nullptr) {
      PlaceLine(score, *current, head, rest);
    } else {
      Fail("unexpected line: " + line);
    }
  }
  if (score.order.empty()) Fail("the score has no order");
  // Speed and tempo on the song's first row (drums and bass, whose cells have
  // no effect of their own), so that each pass starts alike.
  Pattern& first = score.patterns[score.order[0]];
  first[0][0].effect = 0xF, first[0][0].param = score.speed;
  first[0][1].effect = 0xF, first[0][1].param = score.tempo;
  return score;
}

// ---- The module file -----------------------------------------------------------

void WriteModule(const Score& score, const char* path) {
  std::vector<uint8_t> out;
  auto put_text = [&](const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? text[i] : 0);
  };
  auto put_word = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  std::vector<std::vector<int8_t>> data;
  put_text(score.title, 20);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slot >= static_cast<int>(score.samples.size())) {
      put_text("", 22);
      put_word(0);
      out.push_back(0);
      out.push_back(0);
      put_word(0);
      put_word(1);
      continue;
    }
    const Sample& s = score.samples[slot];
    data.push_back(Quantize(s));
    const uint32_t words = static_cast<uint32_t>(data.back().size() / 2);
    put_text(s.name, 22);
    put_word(words);
    out.push_back(0);  // finetune
    out.push_back(static_cast<uint8_t>(s.volume));
    put_word(s.loop_length == 0 ? 0 : s.loop_start / 2);
    put_word(s.loop_length == 0 ? 1 : s.loop_length / 2);
  }
  out.push_back(static_cast<uint8_t>(score.order.size()));
  out.push_back(127);  // no restart position: the song starts again at its beginning
  int highest = 0;
  for (int i = 0; i < 128; ++i) {
    const int p = i < static_cast<int>(score.order.size()) ? score.order[i] : 0;
    highest = std::max(highest, p);
    out.push_back(static_cast<uint8_t>(p));
  }
  put_text("M.K.", 4);
  for (int p = 0; p <= highest; ++p) {
    for (int row = 0; row < kRows; ++row) {
      for (int c = 0; c < kChannels; ++c) {
        const Cell& cell = score.patterns[p][row][c];
        out.push_back(static_cast<uint8_t>((cell.instrument & 0xF0) | (cell.period >> 8)));
        out.push_back(static_cast<uint8_t>(cell.period & 0xFF));
        out.push_back(static_cast<uint8_t>((cell.instrument & 0x0F) << 4 | cell.effect));
        out.push_back(static_cast<uint8_t>(cell.param));
      }
    }
  }
  for (const auto& d : data)
    for (int8_t b : d) out.push_back(static_cast<uint8_t>(b));

  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f))
    Fail(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: make_tune SCORE OUT.mod");
  WriteModule(ReadScore(argv[1]), argv[2]);
  return 0;
}
