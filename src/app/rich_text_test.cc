// Rich text drawn headless: italic sections are the upright glyphs sheared
// about the line's bottom, everything else of the layout unchanged.
#include "src/app/rich_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/main/testing_imgui.h"

namespace nimbat::app {
namespace {

class RichTextTest : public testing::Test {
 protected:
  void SetUp() override { testing_util::create_headless_imgui(ImVec2(800, 600)); }
  void TearDown() override { ImGui::DestroyContext(); }

  // The vertices of one frame that draws `sections`, and the layout's size.
  static std::vector<ImDrawVert> vertices_of(const std::vector<RichSection>& sections, ImVec2* size) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("text");
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const int first = draw->VtxBuffer.Size;
    *size = draw_rich_text(sections, 0).size;
    std::vector<ImDrawVert> out(draw->VtxBuffer.Data + first, draw->VtxBuffer.Data + draw->VtxBuffer.Size);
    ImGui::End();
    ImGui::Render();
    return out;
  }
};

TEST_F(RichTextTest, ItalicSectionsAreShearedAboutTheLineBottom) {
  std::vector<RichSection> sections(2);
  sections[0].text = "plain ";
  sections[1].text = "Slanted";
  ImVec2 upright_size, italic_size;
  const std::vector<ImDrawVert> upright = vertices_of(sections, &upright_size);
  sections[1].italic = true;
  const std::vector<ImDrawVert> italic = vertices_of(sections, &italic_size);

  ASSERT_EQ(upright.size(), italic.size());
  ASSERT_GT(upright.size(), 0u);
  EXPECT_EQ(upright_size.x, italic_size.x);  // the layout keeps its place
  EXPECT_EQ(upright_size.y, italic_size.y);
  // The line's bottom: the lowest point of any glyph quad.
  float bottom = 0;
  for (const ImDrawVert& v : upright) bottom = std::max(bottom, v.pos.y);
  size_t moved = 0;
  for (size_t i = 0; i < upright.size(); ++i) {
    EXPECT_EQ(upright[i].pos.y, italic[i].pos.y);
    EXPECT_EQ(upright[i].uv.x, italic[i].uv.x);
    const float shift = italic[i].pos.x - upright[i].pos.x;
    if (shift != 0) {
      ++moved;
      EXPECT_GT(shift, 0);  // leaning right, more the higher the vertex
      EXPECT_LE(shift, (bottom - upright[i].pos.y) * kItalicSlant + 1e-3f);
    }
  }
  // Only the italic section's glyphs lean: the plain one's ("plain" has
  // five glyphs of four vertices) stay.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(upright[i].pos.x, italic[i].pos.x) << i;
  EXPECT_GT(moved, 0u);
}

}  // namespace
}  // namespace nimbat::app
