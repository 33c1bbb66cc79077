#pragma once

// The command line every tool shares: -h and --help print the tool's usage on
// standard output and end it with 0; an unknown flag, a flag without its
// value, a value the flag does not take or a wrong number of arguments print
// one line saying so, then the usage, on standard error and end it with 2.

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorel::tools {

inline bool isHelpFlag(const std::string& argument) { return argument == "-h" || argument == "--help"; }

// Whether some argument asks for help.
inline bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (isHelpFlag(argv[i])) return true;
  }
  return false;
}

// The usage on standard output (exit status 0) or, for a command line the
// tool refuses, on standard error (exit status 2).
inline int printUsage(const char* usage, bool asked) {
  std::fputs(usage, asked ? stdout : stderr);
  return asked ? 0 : 2;
}

// A command line the tool refuses: the line saying what is wrong with it, then
// the usage, on standard error; the exit status 2.
inline int refuseCommandLine(const char* usage, const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return printUsage(usage, false);
}

struct ToolArguments {
  // The switches given, and the options given with their values.
  std::set<std::string> switches;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

struct ToolCommandLine {
  const char* usage;
  std::set<std::string> switches;
  // Flags followed by a value.
  std::set<std::string> options;
  // The arguments that are not flags: each tool's usage calls them FILE.
  size_t minPositional = 0;
  size_t maxPositional = 0;
  // The values of options that take only some, checked as they are read: a
  // FILE taken for such a value is named as the value refused, not missed.
  std::map<std::string, std::vector<std::string>> choices = {};
};

// "a", "a or b", "a, b or c".
inline std::string choiceText(const std::vector<std::string>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += i + 1 == values.size() ? " or " : ", ";
    text += values[i];
  }
  return text;
}

// The arguments, or the exit status the tool ends with after its usage.
inline std::optional<int> parseToolArguments(int argc, char** argv, const ToolCommandLine& line,
                                             ToolArguments& arguments) {
  if (asksForHelp(argc, argv)) return printUsage(line.usage, true);
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() < 2 || argument[0] != '-') {
      arguments.positional.push_back(argument);
    } else if (line.switches.count(argument) != 0) {
      arguments.switches.insert(argument);
    } else if (line.options.count(argument) != 0 && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto choices = line.choices.find(argument);
      if (choices != line.choices.end() &&
          std::find(choices->second.begin(), choices->second.end(), value) == choices->second.end()) {
        return refuseCommandLine(line.usage,
                                 argument + " does not take " + value + ": " + choiceText(choices->second));
      }
      arguments.options[argument] = value;
    } else {
      const char* what = line.options.count(argument) != 0 ? "no value after " : "unknown flag ";
      return refuseCommandLine(line.usage, what + argument);
    }
  }
  if (arguments.positional.size() < line.minPositional) return refuseCommandLine(line.usage, "missing FILE");
  if (arguments.positional.size() > line.maxPositional) {
    return refuseCommandLine(line.usage, "unexpected argument " + arguments.positional[line.maxPositional]);
  }
  return std::nullopt;
}

}  // namespace vantorel::tools
