#include "src/main/frame_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/main/testing_imgui.h"

namespace nimbat::toolkit {
namespace {

using std::chrono::milliseconds;

// One frame as the event loop runs it: whether it presents, what it asks for
// next.
struct Step {
  bool presented;
  bool frame_now;
  std::optional<milliseconds> animation;
};

Step run_frame(FrameSchedule& schedule, bool input, uint64_t picture) {
  const bool present = schedule.should_present(picture);
  const auto animation = schedule.frame_done(input, picture, present);
  return {present, schedule.frame_now(), animation};
}

TEST(FrameScheduleTest, AnIdleWakeUpRunsNoFrameAndAnUnchangedPictureIsNotPresentedAgain) {
  FrameSchedule schedule;
  EXPECT_TRUE(schedule.wants_frame({}));  // nothing on screen yet
  Step first = run_frame(schedule, false, 1);
  EXPECT_TRUE(first.presented);
  EXPECT_FALSE(first.frame_now);
  EXPECT_EQ(first.animation, milliseconds(100));  // a first picture counts as a change

  Step same = run_frame(schedule, false, 1);
  EXPECT_FALSE(same.presented);
  EXPECT_FALSE(same.frame_now);
  EXPECT_EQ(same.animation, std::nullopt);
  EXPECT_FALSE(schedule.wants_frame({}));

  for (const Wake wake : {Wake{true, false, false}, Wake{false, true, false}, Wake{false, false, true}}) {
    EXPECT_TRUE(schedule.wants_frame(wake));
  }
}

TEST(FrameScheduleTest, InputIsFollowedByFramesUntilThePictureSettles) {
  struct Case {
    std::string name;
    std::vector<uint64_t> pictures_after_input;  // of the frames that follow
    std::vector<bool> presented;
    size_t frames_run;  // of those, how many run at once
    std::optional<milliseconds> then;
  };
  const std::vector<Case> cases = {
      // A window that appears is hidden in its first frame: shown in the
      // second frame after the input.
      {"shown two frames late", {1, 2, 2}, {false, true, false}, 3, std::nullopt},
      {"nothing changes", {1, 1}, {false, false}, 2, std::nullopt},
      {"settles after two", {2, 3, 3}, {true, true, false}, 3, std::nullopt},
      // Still changing after the settling frames: moving by itself.
      {"keeps moving", {2, 3, 4, 5}, {true, true, true, true}, 3, milliseconds(100)},
  };
  for (const Case& c : cases) {
    FrameSchedule schedule;
    run_frame(schedule, false, 1);
    run_frame(schedule, false, 1);
    Step step = run_frame(schedule, true, 1);  // the input's own frame, same picture
    EXPECT_TRUE(step.frame_now) << c.name;
    size_t at_once = 0;
    for (size_t i = 0; i < c.pictures_after_input.size(); ++i) {
      if (step.frame_now) ++at_once;
      step = run_frame(schedule, false, c.pictures_after_input[i]);
      EXPECT_EQ(step.presented, c.presented[i]) << c.name << " frame " << i;
      if (!step.frame_now && !step.animation) break;
    }
    EXPECT_EQ(at_once, c.frames_run) << c.name;
    EXPECT_EQ(step.animation, c.then) << c.name;
    EXPECT_FALSE(step.frame_now) << c.name;
  }
}

TEST(FrameScheduleTest, AMovingPictureGetsAFrameEveryStepUntilItStops) {
  FrameSchedule schedule;
  run_frame(schedule, false, 1);
  run_frame(schedule, false, 1);
  // Frames for a repaint request or a worker's message alike: a worker
  // streaming progress is drawn once a step, not at once again.
  for (uint64_t picture = 2; picture < 6; ++picture) {
    const Step step = run_frame(schedule, false, picture);
    EXPECT_TRUE(step.presented);
    EXPECT_FALSE(step.frame_now);
    EXPECT_EQ(step.animation, milliseconds(100));
  }
  const Step still = run_frame(schedule, false, 5);
  EXPECT_FALSE(still.presented);
  EXPECT_EQ(still.animation, std::nullopt);
  EXPECT_FALSE(schedule.wants_frame({}));
}

TEST(FrameScheduleTest, AnInvalidatedPictureIsPresentedAgainOnce) {
  FrameSchedule schedule;
  run_frame(schedule, false, 7);
  run_frame(schedule, false, 7);
  schedule.invalidate();  // the window was exposed, or a texture changed
  EXPECT_TRUE(schedule.wants_frame({}));
  EXPECT_TRUE(schedule.frame_now());
  EXPECT_TRUE(run_frame(schedule, false, 7).presented);
  EXPECT_FALSE(run_frame(schedule, false, 7).presented);
  EXPECT_FALSE(schedule.wants_frame({}));
}

class DrawDataHashTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_util::create_headless_imgui(ImVec2(400, 300)); }
  void TearDown() override { ImGui::DestroyContext(); }

  // The draw data of a frame with one window holding `text` at `pos`.
  uint64_t picture(const char* text, ImVec2 pos = ImVec2(10, 10), ImU32 colour = IM_COL32_WHITE) {
    ImGui::GetIO().DeltaTime = 1.f / 60;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(ImVec2(200, 100));
    ImGui::Begin("window", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted(text);
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(5, 5), colour);
    ImGui::End();
    ImGui::Render();
    return hash_draw_data(*ImGui::GetDrawData());
  }
};

TEST_F(DrawDataHashTest, EqualFramesHashEqualAndAnyVisibleChangeDiffers) {
  picture("settle");  // a new window is hidden in its first frame
  const uint64_t base = picture("hello");
  EXPECT_EQ(picture("hello"), base);
  EXPECT_NE(picture("hellp"), base);                                    // a glyph
  EXPECT_NE(picture("hello", ImVec2(11, 10)), base);                    // a position
  EXPECT_NE(picture("hello", ImVec2(10, 10), IM_COL32(255, 255, 255, 254)), base);  // an alpha
  EXPECT_EQ(picture("hello"), base);
}

TEST(CaretTest, TheNextFlipOfTheBlinkingTextCursor) {
  struct Case {
    float anim;
    double flip_in;
  };
  // Shown for 0.8 s of every 1.2 s; after an edit the clock starts at -0.3.
  const Case cases[] = {{-0.3f, 1.1}, {0.f, 0.8}, {0.5f, 0.3}, {0.8f, 0.0}, {0.9f, 0.3},
                        {1.3f, 0.7}, {2.5f, 0.7}, {3.3f, 0.3}};
  for (const Case& c : cases) EXPECT_NEAR(caret_flip_in(c.anim), c.flip_in, 1e-4) << c.anim;
}

}  // namespace
}  // namespace nimbat::toolkit
