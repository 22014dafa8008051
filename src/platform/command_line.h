#pragma once
#include <string>
#include <vector>

namespace varnholt {

// The process's arguments as UTF-8, program path first. On Windows the
// command line is split by the system (argc and argv are not used) and each
// argument converted from UTF-16; a failed split gives an empty list.
std::vector<std::string> process_arguments(int argc, char** argv);

// One token of a command line handed to another program.
struct CommandArg {
  std::string text;     // UTF-8
  bool quoted = false;  // written between double quotes on Windows
};

// A Windows command line (UTF-8) from tokens separated by single spaces.
// Quoted tokens are escaped so that the system's argument splitter gives back
// exactly the text: a double quote becomes backslash-quote, and backslashes
// right before a quote (the closing one included) are doubled.
std::string build_windows_command_line(const std::vector<CommandArg>& args);

}  // namespace varnholt
