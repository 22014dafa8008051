// A second launcher in miniature: takes the one-launcher lock of the folder
// named by its first argument. Exit code 0 when it got the lock, 3 when
// another launcher holds it (which was then asked to come to the front).
#include "platform/command_line.h"
#include "platform/single_instance.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  const auto args = varnholt::process_arguments(argc, argv);
  if (args.size() < 2) return 2;
  varnholt::SingleInstance instance;
  return instance.acquire(varnholt::path_from_utf8(args[1])) ? 0 : 3;
}
