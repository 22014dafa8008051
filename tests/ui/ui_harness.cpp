/*
 * Runs the launcher's interface without a window or a GPU, so that tests can press its controls
 * and read back what it drew. Each frame() goes through a full library cycle, and the item hooks
 * below fill a list with what was submitted. Clicks and taps look a label up in that list, turn
 * its rectangle into a position, queue input events and run more frames to have them handled. Text
 * and colours are read from the vertices of the latest draw data. Lookups therefore answer for the
 * last finished frame, and at least one must have run before them.
 */
#include "ui/ui_harness.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "support/helpers.h"
#include "ui/pointer_input.h"

namespace {
// Set only while frame() runs; the hooks drop whatever is submitted when it is null.
std::vector<varnholt::test::UiItem>* g_items = nullptr;

// The suites never leave the GUI library's settings file behind: they run in
// a fresh folder of their own, which must hold no "imgui.ini" at the end.
class NoSettingsFileLeft : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    previous_ = std::filesystem::current_path(ec);
    folder_ = std::make_unique<varnholt::test::TempDir>();
    std::filesystem::current_path(folder_->path(), ec);
  }
  void TearDown() override {
    EXPECT_FALSE(varnholt::test::exists(folder_->path() / "imgui.ini"))
        << "a GUI context was made without clearing IniFilename";
    std::error_code ec;
    // The old folder becomes current again before the temporary one is let go, since some
    // platforms refuse to remove a current directory.
    std::filesystem::current_path(previous_, ec);
    folder_.reset();
  }

 private:
  std::filesystem::path previous_;
  std::unique_ptr<varnholt::test::TempDir> folder_;
};
::testing::Environment* const g_no_settings_file = ::testing::AddGlobalTestEnvironment(new NoSettingsFileLeft);
}

// The GUI library's item hooks: every item reports its identifier and
// rectangle, and labelled ones their label.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext*, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* data) {
  if (g_items && id != 0) {
    g_items->push_back({id, {}, bb.Min, bb.Max, data && (data->InFlags & ImGuiItemFlags_Disabled) != 0});
  }
}
void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
  if (!g_items || !label) return;
  // Searched from the end because the label arrives after its item was added: when an identifier
  // occurs twice, the newest entry is the one meant.
  for (auto it = g_items->rbegin(); it != g_items->rend(); ++it) {
    if (it->id == id) {
      it->label = label;
      return;
    }
  }
}
// The library calls these two when built with its test hooks, so they must exist for the program
// to link.
void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}
const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }

namespace varnholt::test {

namespace {
// Kept after the frame for lookups. Pointers from find() and item_before() point into it and go
// stale with the next frame().
std::vector<UiItem> g_frame_items;
}

UiHarness::UiHarness(LauncherBackend* backend) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1220, 740);
  apply_varnholt_theme();
  LauncherFonts fonts = load_varnholt_fonts(io, backend->assets_dir);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  // Nothing is uploaded or drawn by a GPU; the 1 is just a non-null handle.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  GImGui->TestEngineHookItems = true;
  ui.init(GpuContext{}, backend, fonts);
}

UiHarness::~UiHarness() {
  // Another harness may have made its own context current, and shutdown must still find this one
  // alive.
  ImGui::SetCurrentContext(context_);
  ui.shutdown();
  ImGui::DestroyContext(context_);
  g_items = nullptr;
}

std::string UiHarness::drawn_text() const {
  // Each glyph is a quad whose first corner carries the glyph's top-left
  // texture coordinate, which no other corner in the atlas shares.
  std::map<std::pair<float, float>, ImWchar> glyphs;
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    for (const ImFontGlyph& g : font->Glyphs) {
      // Blank glyphs such as the space have no quad to recognise, so they never appear in the
      // result.
      if (g.Visible) glyphs[{g.U0, g.V0}] = static_cast<ImWchar>(g.Codepoint);
    }
  }
  std::string out;
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return out;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      auto it = glyphs.find({v.uv.x, v.uv.y});
      if (it == glyphs.end()) continue;
      char utf8[5] = {};
      ImTextCharToUtf8(utf8, it->second);
      out += utf8;
    }
  }
  return out;
}

bool UiHarness::drew_colour(ImU32 colour) const {
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return false;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      // The packed value must match exactly, alpha included, so a colour drawn faded is not found.
      if (v.col == colour) return true;
    }
  }
  return false;
}

bool UiHarness::drew(const std::string& text) const {
  // Blanks are taken out to match drawn_text(): "Sign in" is looked up as "Signin". A text of
  // blanks alone is always found.
  std::string needle;
  for (char c : text) {
    if (c != ' ' && c != '\n') needle += c;
  }
  return drawn_text().find(needle) != std::string::npos;
}

void UiHarness::frame(float delta) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = delta;
  time_ += delta;
  g_frame_items.clear();
  g_items = &g_frame_items;
  ui.before_new_frame();
  ImGui::NewFrame();
  GImGui->TestEngineHookItems = true;
  close_requested = minimize_requested = false;
  ui.render(nullptr, delta, time_, close_requested, minimize_requested);
  // The request flags start afresh each frame, while the seen flags stay set, so a request made
  // midway through a click's three frames is not lost.
  close_seen = close_seen || close_requested;
  minimize_seen = minimize_seen || minimize_requested;
  ImGui::Render();
  g_items = nullptr;
}

const UiItem* UiHarness::find(const std::string& label) const {
  for (const auto& item : g_frame_items) {
    if (item.label == label) return &item;
  }
  return nullptr;
}

const UiItem* UiHarness::item_before(const std::string& label) const {
  // Reaches a control without a label through the labelled one submitted right after it. The first
  // item has none before it, hence the start at 1.
  for (size_t i = 1; i < g_frame_items.size(); ++i) {
    if (g_frame_items[i].label == label) return &g_frame_items[i - 1];
  }
  return nullptr;
}

bool UiHarness::click(const std::string& label) { return click(find(label)); }

bool UiHarness::click(const UiItem* found) {
  if (!found) return false;
  const UiItem copy = *found;  // the list changes with the next frame
  const UiItem* item = &copy;
  const ImVec2 centre((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f);
  ImGuiIO& io = ImGui::GetIO();
  // Move, press and release each get a frame of their own, so the item is hovered before the
  // button goes down and held before it comes up.
  io.AddMousePosEvent(centre.x, centre.y);
  frame();
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  frame();
  io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  frame();
  return true;
}

bool UiHarness::tap(const std::string& label) {
  const UiItem* found = find(label);
  if (!found) return false;
  const ImVec2 centre((found->min.x + found->max.x) * 0.5f, (found->min.y + found->max.y) * 0.5f);
  ImGuiIO& io = ImGui::GetIO();
  io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);  // the pointer left the window
  frame();
  // Unlike click(), no frame hovers the item first: the position comes together with the press, as
  // from a finger.
  add_pointer_button(io, centre.x, centre.y, ImGuiMouseButton_Left, true);
  frame();
  add_pointer_button(io, centre.x, centre.y, ImGuiMouseButton_Left, false);
  frame();
  return true;
}

void UiHarness::type(const std::string& utf8) {
  // The characters go to whichever field is active, so one must have been focused before.
  ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
  frame();
}

void UiHarness::key(ImGuiKey k, bool ctrl) {
  ImGuiIO& io = ImGui::GetIO();
  // The modifier goes down before the key and up after it, so the frame with the key press sees
  // both held.
  if (ctrl) io.AddKeyEvent(ImGuiMod_Ctrl, true);
  io.AddKeyEvent(k, true);
  frame();
  io.AddKeyEvent(k, false);
  if (ctrl) io.AddKeyEvent(ImGuiMod_Ctrl, false);
  frame();
}

bool UiHarness::frames_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Checked before the first frame, so a condition that already holds runs none. The limit is 20
  // seconds of real time, and the short sleep leaves background work time to finish.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frame();
  }
  return true;
}

bool UiHarness::finish_account_request() {
  const bool ended = frames_until([this] { return !ui.account_task.busy(); });
  // The task may have ended after the last frame was drawn; one more lets the interface show the
  // outcome.
  frame();
  return ended;
}

ImGuiID UiHarness::nav_id() const { return GImGui->NavId; }
bool UiHarness::nav_visible() const { return GImGui->IO.NavVisible; }

}  // namespace varnholt::test
