#pragma once
// Drives LauncherAppUI headless: a GUI context without a platform backend
// (1220 x 740, font atlas built), frames run by hand, widgets found by label
// through the GUI library's item hooks, input given as IO events.
#include <imgui.h>

#include <string>
#include <vector>

#include "ui/launcher_ui.h"

namespace varnholt::test {

struct UiItem {
  ImGuiID id = 0;
  std::string label;
  ImVec2 min, max;
};

class UiHarness {
 public:
  explicit UiHarness(LauncherBackend* backend);
  ~UiHarness();

  void frame(float delta = 1.0f / 60.0f);
  const UiItem* find(const std::string& label) const;  // in the last frame
  bool shown(const std::string& label) const { return find(label) != nullptr; }
  // Whether the launcher's window drew `text` (plain text too) in the last frame.
  bool text_drawn(const std::string& text) const { return drawn_text.find(text) != std::string::npos; }
  std::string drawn_text;
  // The item added just before the labelled one (a combo reports no label).
  const UiItem* item_before(const std::string& label) const;
  // Presses and releases the left button over the item (three frames).
  bool click(const std::string& label);
  bool click(const UiItem* item);
  void type(const std::string& utf8);
  // Presses and releases `key` (two frames), with Ctrl held when `ctrl`.
  void key(ImGuiKey key, bool ctrl = false);
  // The item the keyboard focus frame is on, and whether the frame shows.
  ImGuiID nav_id() const;
  bool nav_visible() const;

  LauncherAppUI ui;
  bool close_requested = false, minimize_requested = false;
  bool close_seen = false, minimize_seen = false;  // in any frame so far

 private:
  ImGuiContext* context_ = nullptr;
  float time_ = 0.0f;
};

}  // namespace varnholt::test
