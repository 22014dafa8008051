// Stand-in for a started program: writes the arguments it received (a count
// line, then one argument per line) to "received_args.txt" beside itself, its
// working directory to "received_cwd.txt" and, where the system lists them in
// /proc/self/fd, the targets of the descriptors it inherited to
// "received_fds.txt" (one "number target" line each).
#include <filesystem>
#include <fstream>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  auto args = varnholt::process_arguments(argc, argv);
  const auto dir = varnholt::get_exe_path().parent_path();
  std::error_code ec;
  {
    std::ofstream f(dir / "received_cwd.txt", std::ios::binary);
    f << varnholt::path_to_utf8(std::filesystem::current_path(ec));
  }
  if (std::filesystem::is_directory("/proc/self/fd", ec)) {
    // Listed before anything else is opened; the listing's own descriptor
    // shows up too and reads as a path under /proc.
    std::string lines;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code ec2;
      lines += e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec2).string() + "\n";
    }
    std::ofstream f(dir / "received_fds.txt", std::ios::binary);
    f << lines;
  }
  {
    std::ofstream f(dir / "received_args.txt.tmp", std::ios::binary);
    f << args.size() << "\n";
    for (size_t i = 1; i < args.size(); ++i) f << args[i] << "\n";
  }
  std::filesystem::rename(dir / "received_args.txt.tmp", dir / "received_args.txt", ec);
  return 0;
}
