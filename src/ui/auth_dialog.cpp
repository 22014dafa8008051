#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

#include "ui/launcher_ui.h"

namespace varnholt {

namespace {

// A dialog field: Enter in it reports true (the form is submitted), and a
// field reached with the keyboard (Tab, or the focus given when the dialog
// opens) keeps its text with the cursor at the end instead of selecting it all
// for replacement.
bool dialog_field(const char* label, char* buf, size_t size, ImGuiInputTextFlags flags) {
  const bool enter = ImGui::InputText(label, buf, size, flags | ImGuiInputTextFlags_EnterReturnsTrue);
  if (ImGui::IsItemActivated() && !ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetItemID())) state->ClearSelection();
  }
  return enter;
}

}  // namespace

void LauncherAppUI::forget_password() {
  std::memset(auth_password, 0, sizeof(auth_password));
  // The library's edit state of the field holds its own copies of the text
  // (the live text and the text at activation).
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g && password_field_id != 0 && g->InputTextState.ID == password_field_id) {
    if (g->ActiveId == password_field_id) ImGui::ClearActiveID();
    ImGuiInputTextState& s = g->InputTextState;
    std::fill(s.TextW.begin(), s.TextW.end(), ImWchar(0));
    std::fill(s.TextA.begin(), s.TextA.end(), char(0));
    std::fill(s.InitialTextA.begin(), s.InitialTextA.end(), char(0));
    s.CurLenW = s.CurLenA = 0;
    s.ID = 0;
  }
}

void LauncherAppUI::draw_auth_modal() {
  if (!auth_open) return;
  if (!ImGui::IsPopupOpen("##VarnholtAuthPopup")) ImGui::OpenPopup("##VarnholtAuthPopup");
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(430, 0));
  if (!ImGui::BeginPopupModal("##VarnholtAuthPopup", &auth_open,
                              ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  // Esc closes the dialog as "Atšaukti" does. It is handled before the fields
  // are drawn, so an active field does not take it as "revert my edit".
  if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
    auth_open = false;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const bool appearing = ImGui::IsWindowAppearing();
  {
    FontScope font_scope(fonts.bold);
    ImGui::TextColored(ImVec4(0.95f, 0.80f, 0.35f, 1.0f), "%s", "VARNHOLT PASKYRA");
  }
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));

  bool close = false;
  if (ImGui::Button("Prisijungti", ImVec2(125, 28))) {
    auth_register_mode = false;
    auth_error.clear();
  }
  ImGui::SameLine();
  if (ImGui::Button("Registruotis", ImVec2(125, 28))) {
    auth_register_mode = true;
    auth_error.clear();
  }
  ImGui::SameLine();
  if (ImGui::Button("Svečias", ImVec2(125, 28))) {
    std::string err;
    if (backend->login_guest(&err)) {
      close = true;
    } else {
      auth_error = err;
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
  if (appearing) ImGui::SetKeyboardFocusHere();
  bool submit = dialog_field("Kario vardas", auth_username, sizeof(auth_username), 0);
  if (auth_register_mode) submit |= dialog_field("El. paštas", auth_email, sizeof(auth_email), 0);
  submit |= dialog_field("Slaptažodis", auth_password, sizeof(auth_password), ImGuiInputTextFlags_Password);
  password_field_id = ImGui::GetItemID();
  if (!auth_error.empty()) ImGui::TextColored(ImVec4(0.98f, 0.42f, 0.42f, 1.0f), "%s", auth_error.c_str());
  ImGui::Dummy(ImVec2(0, 6));

  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.84f, 0.65f, 0.22f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.05f, 0.06f, 0.09f, 1.0f));
  submit |= ImGui::Button(auth_register_mode ? "Sukurti paskyrą" : "Prisijungti prie Varnholt", ImVec2(240, 34));
  ImGui::PopStyleColor(2);
  if (submit && !close) {
    std::string err;
    const bool ok = auth_register_mode ? backend->register_account(auth_username, auth_email, auth_password, &err)
                                       : backend->login_account(auth_username, auth_password, &err);
    if (ok) {
      close = true;
    } else {
      auth_error = err;
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("Atšaukti", ImVec2(120, 34))) {
    auth_open = false;
    ImGui::CloseCurrentPopup();
  }
  if (close) {
    // A signed-in session needs no password in memory, and a reopened dialog
    // must not offer the last one again.
    forget_password();
    auth_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace varnholt
