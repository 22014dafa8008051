#include "ui/launcher_ui.h"

namespace varnholt {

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
  ImGui::InputText("Kario vardas", auth_username, sizeof(auth_username));
  if (auth_register_mode) ImGui::InputText("El. paštas", auth_email, sizeof(auth_email));
  ImGui::InputText("Slaptažodis", auth_password, sizeof(auth_password), ImGuiInputTextFlags_Password);
  if (!auth_error.empty()) ImGui::TextColored(ImVec4(0.98f, 0.42f, 0.42f, 1.0f), "%s", auth_error.c_str());
  ImGui::Dummy(ImVec2(0, 6));

  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.84f, 0.65f, 0.22f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.05f, 0.06f, 0.09f, 1.0f));
  if (ImGui::Button(auth_register_mode ? "Sukurti paskyrą" : "Prisijungti prie Varnholt", ImVec2(240, 34))) {
    std::string err;
    const bool ok = auth_register_mode ? backend->register_account(auth_username, auth_email, auth_password, &err)
                                       : backend->login_account(auth_username, auth_password, &err);
    if (ok) {
      close = true;
    } else {
      auth_error = err;
    }
  }
  ImGui::PopStyleColor(2);
  ImGui::SameLine();
  if (ImGui::Button("Atšaukti", ImVec2(120, 34))) close = true;
  if (close) {
    auth_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace varnholt
