// The demo game client: prints the command line it was started with and
// records it in "demo_client_args.txt" beside itself (one argument a line).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/command_line.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  auto args = varnholt::process_arguments(argc, argv);
  const auto dir = varnholt::get_exe_path().parent_path();
  std::ofstream f(dir / "demo_client_args.txt", std::ios::binary | std::ios::trunc);
  std::printf("Varnholt demo client started with:\n");
  for (size_t i = 1; i < args.size(); ++i) {
    f << args[i] << "\n";
    std::printf("  %s\n", args[i].c_str());
  }
  return 0;
}
