/*
 * Copies the arguments, stopping early at a null entry; a null argv gives an empty list.
 */
#include "platform/command_line.h"

namespace varnholt {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc && argv && argv[i]; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace varnholt
