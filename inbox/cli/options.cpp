/*
 * Sorts a command's arguments into options and plain words, and throws UsageError for whatever the
 * command does not allow. Parse checks names against the command's rules; the values stay text
 * until a caller needs them, as with Number.
 */
#include "inbox/cli/options.h"

#include <algorithm>
#include <charconv>

namespace inbox::cli {

std::string Words::Option(const std::string& name, const std::string& otherwise) const {
  const auto it = options.find(name);
  return it == options.end() ? otherwise : it->second;
}

Words Parse(const std::string& command, const std::vector<std::string>& args,
            const std::vector<OptionRule>& allowed) {
  Words words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.rfind("--", 0) != 0) {
      words.rest.push_back(word);
      continue;
    }
    const size_t equals = word.find('=');
    // Cut at the first '=', so "--database=a=b" gives the value "a=b". Without one, equals is npos
    // and the whole word is the name.
    const std::string name = word.substr(0, equals);
    const auto rule = std::find_if(allowed.begin(), allowed.end(),
                                   [&](const OptionRule& s) { return name == s.name; });
    if (rule == allowed.end()) throw UsageError{"unknown option " + name + " for " + command};
    if (words.Has(name)) throw UsageError{name + " given twice"};
    if (!rule->takes_value) {
      if (equals != std::string::npos) throw UsageError{name + " takes no value"};
      words.options[name] = "yes";
    } else if (equals != std::string::npos) {
      words.options[name] = word.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next word even if it begins with "--", and moves past it so that it does not
      // land in rest.
      words.options[name] = args[++i];
    } else {
      throw UsageError{name + " needs a value"};
    }
  }
  return words;
}

int64_t Number(const std::string& what, const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and overflow set error; "12x" stops before the end.
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    throw UsageError{what + " takes a number, not \"" + text + "\""};
  return value;
}

}  // namespace inbox::cli
