// Tests only: a Dear ImGui context for drawing without a window, with the
// built-in font in its atlas and nothing written to the working folder.
#pragma once

#include <imgui.h>

namespace nimbat::testing_util {

inline void create_headless_imgui(ImVec2 display_size) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display_size;
  io.Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

}  // namespace nimbat::testing_util
