#pragma once
#include <filesystem>
#include <vector>

#include "platform/command_line.h"

namespace varnholt {

// Starts `program` with `args` (not including the program itself) and does not
// wait for it. `working_dir` empty = this process's. On Windows the command line
// is the quoted program path followed by build_windows_command_line(args); on
// Linux the texts are the argument vector as they are (no shell). No handle is
// kept and no zombie is left behind.
bool start_detached_process(const std::filesystem::path& program, const std::vector<CommandArg>& args,
                            const std::filesystem::path& working_dir);

// How many of the programs started by start_detached_process still run.
int running_child_count();

// Ends this process at once with `code`, without any shutdown work.
[[noreturn]] void end_process_now(int code);

// Makes a downloaded program startable: Linux sets the mode (0755 when
// `everyone` is true, else adds the owner's execute bit); Windows needs nothing.
bool make_executable(const std::filesystem::path& program, bool everyone);

}  // namespace varnholt
