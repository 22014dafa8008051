#pragma once
// Host names with letters beyond ASCII ("žaidimas.lt") in the ASCII form DNS
// and the HTTP layers take ("xn--aidimas-cxb.lt"), converted as browsers do
// (UTS #46 mapping, non-transitional): libidn2 on Linux, IdnToAscii on
// Windows.
#include <string>
#include <string_view>

namespace varnholt {

// The ASCII form of the UTF-8 host name `host` in `out`; false when it is
// not a valid international name.
bool host_to_ascii(std::string_view host, std::string& out);

}  // namespace varnholt
