// The game server's JSON answers on arbitrary text: the first byte chooses
// the reader (world feed, patch notes, account session).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/answer_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      varnholt::Json doc;
      varnholt::LauncherSnapshot s;
      if (varnholt::parse_world_answer(body, doc)) varnholt::apply_world_answer(doc, 12.5, s);
      break;
    }
    case 1: {
      std::vector<varnholt::PatchNoteItem> notes;
      varnholt::read_patch_notes(body, notes);
      break;
    }
    default: {
      varnholt::SessionAnswer a;
      varnholt::read_session_answer(body, "guest", a);
      break;
    }
  }
  return 0;
}
