#pragma once
// The three application forms: their fields, their answer files and reports,
// and the one run operation that serves them all.
#include <cstdint>

#include "appform/effects.h"
#include "platform/runtime/short_string.h"

// One field: max_length cells from (column, row) rightwards, 1-based.
struct FormField {
  uint8_t column, row, max_length;
};

// One line of a report. The label comes first; then nothing (answer_count
// 0), answer first_answer (1), or three answers joined by "-" (3). A separator
// line has no label.
struct ReportLine {
  bool separator;
  const char* label;
  uint8_t first_answer, answer_count;
};

struct FormDefinition {
  const TextScreen* screen;
  uint8_t field_count;
  const FormField* fields;       // fields[0] is field 1
  const char* answer_file_name;  // one of kAnswerFileNames
  uint8_t line_count;
  const ReportLine* report;
  uint8_t errorSegment;  // names the form in a run-time error report
};

inline constexpr int kMaxFields = 35;
inline constexpr int kSeparatorLength = 31;

extern const FormDefinition ArtistForm;
extern const FormDefinition CoderForm;
extern const FormDefinition DistributionForm;
// The answer files the forms write, nullptr-terminated: the names the inbox
// takes, for the program's sender and the inbox alike.
extern const char* const kAnswerFileNames[];

// A blank, then 30 horizontal lines (C4h).
extern const uint8_t SeparatorLine[kSeparatorLength];

// The current run's answers and visit flags, 1-based by field.
extern ShortString Answers[kMaxFields + 1];
extern bool Visited[kMaxFields + 1];

// Shows the form, lets the user fill it in and, on Escape, writes its answer
// file. Returns with the form's screen at full brightness and the cursor on.
void RunForm(const FormDefinition& form);
// Writes the report of `answers` (1-based) to the form's answer file. A failure
// ends the program with a run-time error report.
void WriteAnswerFile(const FormDefinition& form, const ShortString* answers);
