#pragma once
// The command line's words: each command's options from a table, given as
// "--name value" or "--name=value", and its other words in order.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace inbox::cli {

// A mistake on the command line: exit status 2, the message and a pointer to
// --help, never the whole usage.
struct UsageError {
  std::string message;
};

struct OptionRule {
  const char* name;  // "--database"
  bool takes_value;  // false: a flag
};

struct Words {
  std::map<std::string, std::string> options;  // a flag's value is "yes"
  std::vector<std::string> rest;

  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Option(const std::string& name, const std::string& otherwise) const;
};

// `args`: the words after the command's name. Throws UsageError.
Words Parse(const std::string& command, const std::vector<std::string>& args,
            const std::vector<OptionRule>& allowed);

// A whole number of 0 or more, or UsageError naming `what`.
int64_t Number(const std::string& what, const std::string& text);

}  // namespace inbox::cli
