// The main window's own work per frame with 500 result cards on the search
// page: the App's update and the toolkit's draw lists, without a window (the
// rasterising of the draw lists is the renderer's, measured by the search
// window test).
//
//   BM_ScrollingList   every frame scrolls the list by one wheel step: the
//                      cards' excerpts and layouts are kept, only the
//                      visible cards are drawn.
//   BM_NewListFrame    every frame shows a new list of the same hits: every
//                      card's excerpt is worked out and laid out again (what
//                      every frame would cost without the cache).
//   BM_ResizingList    every frame changes the list's width by a point: the
//                      visible cards are laid out again.
//
// Items processed are frames. Fonts are the CJK font the program uses.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "src/app/app.h"
#include "src/main/fonts.h"

namespace {

using nimbat::App;

std::vector<nimbat::SearchHit> make_hits(size_t count) {
  std::vector<nimbat::SearchHit> hits;
  const char* kLines[] = {"项目进度报告 alpha 第一阶段完成，测试覆盖率达到百分之八十",
                          "The alpha release ships the indexer, the search service and the preview",
                          "会议纪要：讨论了 alpha 版本的发布计划和文件索引的性能问题",
                          "Next steps: profile the result list, cache the layouts, draw visible cards only"};
  for (size_t i = 0; i < count; ++i) {
    nimbat::SearchHit hit;
    hit.index_id = "bench";
    hit.filename = "report_" + std::to_string(i) + (i % 3 == 0 ? "_项目文档.txt" : ".md");
    hit.path = "/home/user/Documents/projects/archive/2024/quarterly/" + hit.filename;
    hit.file_type = i % 3 == 0 ? "text" : "code";
    hit.snippet = std::string("…") + kLines[i % 4] + "\n" + kLines[(i + 1) % 4] + "\n" + kLines[(i + 2) % 4] + "…";
    hit.file_size = 1000 + i * 37;
    hit.score = 10.f - static_cast<float>(i) * 0.01f;
    hits.push_back(std::move(hit));
  }
  return hits;
}

class Harness {
 public:
  Harness() {
    data_ = std::filesystem::temp_directory_path() / ("bench_result_list_" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", data_.c_str(), 1);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.f / 60.f;
    (void)nimbat::main::setup_cjk_fonts(ctx_);
    nimbat::toolkit::CreationContext creation{ctx_, nullptr};
    app_ = App::create(creation, false, false);
    app_->results = make_hits(500);
    app_->results_query = "alpha 项目";
    app_->query_text = "alpha 项目";
    app_->checked_indexes = {"bench"};
    app_->total_hits = 500;
    app_->load_more_total = 500;
    ++app_->results_generation;
    for (const auto& hit : app_->results) {
      ctx_.add_glyph_text(hit.snippet);
      ctx_.add_glyph_text(hit.filename);
    }
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ctx_.build_pending_fonts();
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Over the list, for the wheel.
    io.MousePos = ImVec2(470, 500);
    for (int i = 0; i < 3; ++i) frame();
  }
  ~Harness() {
    app_.reset();
    ImGui::DestroyContext();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

  void frame() {
    ImGui::NewFrame();
    app_->run_frame(ctx_);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }

  App& app() { return *app_; }
  nimbat::toolkit::Context& ctx() { return ctx_; }

 private:
  std::filesystem::path data_;
  nimbat::toolkit::Context ctx_;
  std::unique_ptr<App> app_;
};

void BM_ScrollingList(benchmark::State& state) {
  Harness harness;
  int step = 0;
  for (auto _ : state) {
    // Down the list and back up.
    ImGui::GetIO().MouseWheel = (step++ / 200) % 2 == 0 ? -1.f : 1.f;
    harness.frame();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["layouts"] = static_cast<double>(harness.app().result_cards.layouts_made());
}
BENCHMARK(BM_ScrollingList)->Unit(benchmark::kMillisecond);

void BM_NewListFrame(benchmark::State& state) {
  Harness harness;
  for (auto _ : state) {
    ++harness.app().results_generation;
    harness.frame();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewListFrame)->Unit(benchmark::kMillisecond);

void BM_ResizingList(benchmark::State& state) {
  Harness harness;
  int step = 0;
  for (auto _ : state) {
    harness.app().results_panel_width = 400.f + static_cast<float>(step++ % 100);
    harness.frame();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResizingList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
