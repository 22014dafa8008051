// Stand-in for a game client that keeps running: ends once the file named by
// its first argument exists, or after 60 s.
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/command_line.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  const auto args = varnholt::process_arguments(argc, argv);
  if (args.size() < 2) return 2;
  const std::filesystem::path flag = varnholt::path_from_utf8(args[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!std::filesystem::exists(flag, ec) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
