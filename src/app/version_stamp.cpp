// The launcher's version as plain text inside its executable, for the
// scripts that place and start a player's copy on Linux: the copy replaces
// itself with newer releases, and the script reads which release it holds
// without starting it.
#include "varnholt_version.h"

namespace varnholt {

extern const char kVersionStamp[];
[[gnu::used]] const char kVersionStamp[] = "varnholt-launcher-version=" VARNHOLT_VERSION "\n";

}  // namespace varnholt
