#pragma once
// Ctrl+1..4 taken from the key events as they were queued, each with the
// modifier state of its own key-down. The GUI library applies a frame's
// events together, so a Ctrl released a few milliseconds after the digit
// (both in the same frame) would read as a bare digit by the frame's state.
#include <optional>

namespace varnholt {

class ShortcutKeys {
 public:
  // Before the GUI's new-frame: reads the key events queued since the last
  // call, in order.
  void scan_queue();
  // The tab (0 to 3) asked for since the last call, if any; the last one
  // wins.
  std::optional<int> take_tab();

 private:
  unsigned last_event_id_ = 0;
  bool ctrl_ = false, alt_ = false, shift_ = false;
  std::optional<int> tab_;
};

}  // namespace varnholt
