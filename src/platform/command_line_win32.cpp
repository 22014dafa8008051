/*
 * Splits the process's wide command line into a system-allocated array and copies it out as UTF-8
 * strings.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/text.h"

namespace varnholt {

std::vector<std::string> process_arguments(int, char**) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  if (!argv) return out;
  out.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) out.push_back(to_utf8(argv[i]));
  // The array must outlive the conversions above, so it is freed last.
  LocalFree(argv);
  return out;
}

}  // namespace varnholt
