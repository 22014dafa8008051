#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <optional>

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

void LauncherAppUI::close_auth_dialog() {
  // A request still on its way is dropped, and the password typed is not
  // kept for the next opening (nor sent by a later Enter).
  account_task.cancel();
  forget_password();
  auth_open = false;
  auth_dialog_shown = false;
}

void LauncherAppUI::draw_auth_modal() {
  if (!auth_open) {
    // Closed from outside the dialog's own buttons (the title bar's close
    // button clears the flag through the popup).
    if (auth_dialog_shown) close_auth_dialog();
    return;
  }
  if (!ImGui::IsPopupOpen("##VarnholtAuthPopup")) ImGui::OpenPopup("##VarnholtAuthPopup");
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The same place at every opening: the top edge is fixed (the height
  // follows the form), centred across.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * kAuthDialogTop),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(430, 0));
  if (!ImGui::BeginPopupModal("##VarnholtAuthPopup", &auth_open,
                              ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)) {
    if (!auth_open && auth_dialog_shown) close_auth_dialog();
    return;
  }
  auth_dialog_shown = true;
  // Esc closes the dialog as "Atšaukti" does, also while a request is on its
  // way. It is handled before the fields are drawn, so an active field does
  // not take it as "revert my edit".
  if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
    close_auth_dialog();
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  bool close = false;
  // The answer of a request sent in an earlier frame, applied as a request
  // made in this frame would be.
  if (std::optional<AccountOutcome> outcome = account_task.take_outcome()) {
    if (outcome->ok) {
      close = true;
    } else {
      auth_error = outcome->error;
      auth_focus_field = true;
    }
  }
  const bool busy = account_task.busy();
  const bool appearing = ImGui::IsWindowAppearing();
  {
    FontScope font_scope(fonts.bold);
    ImGui::TextColored(ImVec4(0.95f, 0.80f, 0.35f, 1.0f), "%s", "VARNHOLT PASKYRA");
  }
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));

  ImGui::BeginDisabled(busy);
  // The current form's button is marked as the sidebar marks the current tab.
  for (const bool register_form : {false, true}) {
    if (register_form) ImGui::SameLine();
    const bool current = auth_register_mode == register_form;
    ButtonColors colours(current ? palette::tab_current : palette::tab_other);
    if (ImGui::Button(register_form ? "Registruotis" : "Prisijungti", ImVec2(125, 28))) {
      auth_register_mode = register_form;
      auth_error.clear();
      auth_focus_field = true;
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("Svečias", ImVec2(125, 28)) && !busy) {
    auth_error.clear();
    account_task.start(AccountRequestKind::guest, {}, {}, {});
  }
  ImGui::Dummy(ImVec2(0, 6));
  // The keys go to the form's first field when the dialog opens and after
  // every change of form.
  if ((appearing || auth_focus_field) && !busy) {
    ImGui::SetKeyboardFocusHere();
    auth_focus_field = false;
  }
  bool submit = dialog_field("Kario vardas", auth_username, sizeof(auth_username), 0);
  if (auth_register_mode) submit |= dialog_field("El. paštas", auth_email, sizeof(auth_email), 0);
  submit |= dialog_field("Slaptažodis", auth_password, sizeof(auth_password), ImGuiInputTextFlags_Password);
  password_field_id = ImGui::GetItemID();
  ImGui::EndDisabled();
  if (busy) {
    ImGui::TextColored(ImVec4(0.62f, 0.80f, 0.98f, 1.0f), "%s", "Jungiamasi…");
  } else if (!auth_error.empty()) {
    ImGui::TextColored(ImVec4(0.98f, 0.42f, 0.42f, 1.0f), "%s", auth_error.c_str());
  }
  ImGui::Dummy(ImVec2(0, 6));

  ImGui::BeginDisabled(busy);
  {
    ButtonColors colours(palette::gold);
    submit |= ImGui::Button(auth_register_mode ? "Sukurti paskyrą" : "Prisijungti prie Varnholt", ImVec2(240, 34));
  }
  ImGui::EndDisabled();
  if (submit && !busy && !close) {
    auth_error.clear();
    account_task.start(auth_register_mode ? AccountRequestKind::registration : AccountRequestKind::sign_in,
                       auth_username, auth_email, auth_password);
  }
  ImGui::SameLine();
  if (ImGui::Button("Atšaukti", ImVec2(120, 34))) {
    close_auth_dialog();
    ImGui::CloseCurrentPopup();
  }
  if (close) {
    // A signed-in session needs no password in memory, and a reopened dialog
    // must not offer the last one again.
    close_auth_dialog();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace varnholt
