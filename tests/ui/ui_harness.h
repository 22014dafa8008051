#pragma once
// Drives LauncherAppUI headless: a GUI context without a platform backend
// (1220 x 740, font atlas built), frames run by hand, widgets found by label
// through the GUI library's item hooks, input given as IO events.
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/launcher_ui.h"

namespace varnholt::test {

struct UiItem {
  ImGuiID id = 0;
  std::string label;
  ImVec2 min, max;
  bool disabled = false;  // drawn inactive (it ignores the pointer and the keys)
};

class UiHarness {
 public:
  explicit UiHarness(LauncherBackend* backend);
  ~UiHarness();

  void frame(float delta = 1.0f / 60.0f);
  // The characters the last frame drew, in drawing order, without spaces
  // and line breaks (which draw nothing).
  std::string drawn_text() const;
  // The last frame drew something in `colour` (a packed colour).
  bool drew_colour(ImU32 colour) const;
  // The last frame drew `text` (its spaces and line breaks not compared).
  bool drew(const std::string& text) const;
  const UiItem* find(const std::string& label) const;  // in the last frame
  bool shown(const std::string& label) const { return find(label) != nullptr; }
  // Whether the launcher's window drew `text` (plain text too) in the last frame.
  bool text_drawn(const std::string& text) const { return drew(text); }
  // The item added just before the labelled one (a combo reports no label).
  const UiItem* item_before(const std::string& label) const;
  // Presses and releases the left button over the item (three frames).
  bool click(const std::string& label);
  bool click(const UiItem* item);
  // A tap: the pointer, away from the window until now, goes down on the
  // item in the same frame as it arrives there, and up in the next.
  bool tap(const std::string& label);
  void type(const std::string& utf8);
  // Presses and releases `key` (two frames), with Ctrl held when `ctrl`.
  void key(ImGuiKey key, bool ctrl = false);
  // Runs frames until `done` holds or 20 s pass; returns its last value.
  bool frames_until(const std::function<bool()>& done);
  // Runs frames until the account dialog's request has ended and its answer
  // has been applied.
  bool finish_account_request();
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
