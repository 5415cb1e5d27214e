// The detail pane's state changes: stepping through hits with PDF pages
// following, the preview worker's and the page renderer's answers, and the
// pane drawn headless (render requests, failed pages, texts).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/common/testing/test_util.h"
#include "src/app/app.h"
#include "src/app/detail_pane.h"
#include "src/app/detail_texts.h"
#include "src/main/testing_imgui.h"

namespace nimbat {
namespace {

using quillon::testing_util::EnvScope;
using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;

class DetailTest : public testing::Test {
 protected:
  void SetUp() override {
    testing_util::create_headless_imgui(ImVec2(1280, 800));
    toolkit::CreationContext creation{ctx_, &storage_};
    app_ = App::create(creation, false, false);
    UI_LANGUAGE = 1;
  }
  void TearDown() override {
    app_.reset();
    ImGui::DestroyContext();
    UI_LANGUAGE = 0;
  }

  // A detail of `path` with hits at these byte starts (3 bytes each).
  static docview::DetailView view_of(std::string path, std::vector<uint64_t> starts,
                                     docview::PreviewKind kind = docview::PreviewKind::kPdf) {
    docview::DetailView view;
    view.path_bytes = path;
    view.path = std::move(path);
    view.filename = "doc.pdf";
    view.file_type = "pdf";
    view.text = std::string(100, 'x');
    view.text_len = 100;
    view.line_starts = {0};
    for (uint64_t s : starts) view.hits.push_back(docview::HitSpan{s, s + 3, 0});
    view.kind = kind;
    return view;
  }

  static docview::PreviewData pdf_pages(std::vector<docview::PageRange> ranges) {
    docview::PreviewData data;
    data.pdf.page_count = ranges.size();
    data.pdf.page_ranges = std::move(ranges);
    return data;
  }

  docview::DetailView& shown() { return std::get<detail_state::Loaded>(app_->detail).view; }

  // One frame of the pane alone, drawn headless.
  void draw_pane() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 800));
    ImGui::Begin("pane");
    app::draw_detail_pane(*app_);
    ImGui::End();
    ImGui::Render();
  }

  TempFolder dir_;
  EnvScope data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  EnvScope config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  toolkit::Context ctx_;
  toolkit::Storage storage_;
  std::unique_ptr<App> app_;
};

TEST_F(DetailTest, StepsWrapAndThePdfPageFollowsTheHit) {
  app_->show_detail(view_of("/d/doc.pdf", {5, 40, 70}));
  EXPECT_TRUE(app_->scroll_to_hit);
  app_->scroll_to_hit = false;
  // Without page ranges the page is left alone.
  app_->current_page = 9;
  app_->step_hit(-1);
  EXPECT_EQ(app_->current_hit, 2u);
  EXPECT_EQ(app_->current_page, 9u);
  EXPECT_TRUE(app_->scroll_to_hit);

  shown().preview = docview::preview_state::Ready{pdf_pages({{0, 30}, {32, 60}, {62, 100}})};
  app_->pdf_failed_page = PageMark("/d/doc.pdf", 0);
  app_->step_hit(+1);  // from the last hit to the first, on page 1
  EXPECT_EQ(app_->current_hit, 0u);
  EXPECT_EQ(app_->current_page, 0u);
  EXPECT_FALSE(app_->pdf_failed_page);  // one more try for that page
  app_->pdf_failed_page = PageMark("/d/doc.pdf", 0);
  app_->step_hit(+1);
  EXPECT_EQ(app_->current_page, 1u);
  EXPECT_TRUE(app_->pdf_failed_page);
  // A stored hit beyond the last is the last before stepping.
  app_->current_hit = 50;
  app_->step_hit(-1);
  EXPECT_EQ(app_->current_hit, 1u);

  app_->show_detail(view_of("/d/none.pdf", {}));
  app_->step_hit(+1);
  EXPECT_EQ(app_->current_hit, 0u);
  EXPECT_FALSE(app_->scroll_to_hit);
}

TEST_F(DetailTest, TheDetailWorkersAnswersAndItsEndWithoutOne) {
  struct Case {
    uint8_t language;
    std::optional<std::string> error;
    bool answered;
    std::string shown;
  };
  const Case cases[] = {
      {1, "Permission denied", true, "Permission denied"},
      {1, std::nullopt, true, "Failed to load details"},
      {0, std::nullopt, true, "详情加载失败"},
      {1, std::nullopt, false, "The detail worker crashed (see logs/crash.log)."},
      {0, std::nullopt, false, "详情加载线程异常终止（详见 logs/crash.log）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    UI_LANGUAGE = c.language;
    app_->detail = detail_state::Loading{};
    {
      auto [tx, rx] = quillon::unbounded_channel<extractor::DetailResult>();
      app_->detail_rx = std::move(rx);
      if (c.answered) {
        extractor::DetailResult result;
        result.path = "/d/doc.txt";
        result.error = c.error;
        tx.send(std::move(result));
      }
    }
    app_->poll_detail_workers();
    EXPECT_FALSE(app_->detail_rx);
    const auto* failed = std::get_if<detail_state::Failed>(&app_->detail);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, c.shown);
  }
}

TEST_F(DetailTest, PreviewRepliesAreTakenForTheShownDetailOnly) {
  app_->show_detail(view_of("/d/doc.pdf", {5}));
  auto reply = [&](std::string path, std::optional<docview::PreviewData> data, std::optional<std::string> message) {
    auto [tx, rx] = quillon::unbounded_channel<docview::PreviewReply>();
    app_->preview_rx = std::move(rx);
    shown().preview = docview::preview_state::Loading{};
    tx.send(docview::PreviewReply{std::move(path), std::move(data), std::move(message)});
    app_->poll_detail_workers();
    EXPECT_FALSE(app_->preview_rx);
  };
  reply("/d/other.pdf", pdf_pages({{0, 10}}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<docview::preview_state::Loading>(shown().preview));
  reply("/d/doc.pdf", std::nullopt, "broken");
  EXPECT_EQ(std::get<docview::preview_state::Message>(shown().preview).text, "broken");
  reply("/d/doc.pdf", std::nullopt, std::nullopt);
  EXPECT_EQ(std::get<docview::preview_state::Message>(shown().preview).text, "No preview data");
  reply("/d/doc.pdf", pdf_pages({{0, 10}}), std::nullopt);
  EXPECT_EQ(std::get<docview::preview_state::Ready>(shown().preview).data.pdf.page_count, 1u);

  // A worker that ends without answering.
  {
    auto [tx, rx] = quillon::unbounded_channel<docview::PreviewReply>();
    app_->preview_rx = std::move(rx);
  }
  app_->poll_detail_workers();
  EXPECT_EQ(std::get<docview::preview_state::Message>(shown().preview).text, "The preview worker crashed");
}

TEST_F(DetailTest, ThePreviewWorkerRunsOnceInThePreviewView) {
  const auto md = dir_.path() / "notes.md";
  write_file(md, "# Alpha\n\nsome alpha text\n");
  docview::DetailView view = view_of(md.string(), {2, 13}, docview::PreviewKind::kMarkdown);
  // The preview marks the words the list was searched with, not the box's
  // later text.
  app_->results_query = "alpha";
  app_->query_text = "edited";
  app_->settings.detail_view = DetailViewMode::kText;
  app_->show_detail(view);
  app_->poll_detail_workers();
  EXPECT_FALSE(app_->preview_rx);
  EXPECT_TRUE(std::holds_alternative<docview::preview_state::NotRequested>(shown().preview));

  app_->settings.detail_view = DetailViewMode::kPreview;
  app_->poll_detail_workers();
  ASSERT_TRUE(app_->preview_rx);
  EXPECT_TRUE(std::holds_alternative<docview::preview_state::Loading>(shown().preview));
  ASSERT_TRUE(wait_until(
      [&] {
        app_->poll_detail_workers();
        return !app_->preview_rx;
      },
      std::chrono::seconds(30)));
  const auto& ready = std::get<docview::preview_state::Ready>(shown().preview);
  ASSERT_TRUE(ready.data.markdown);
  EXPECT_EQ(ready.data.markdown->block_hits, (std::vector<std::vector<uint64_t>>{{0}, {1}}));
  // Answered once: no second worker.
  app_->poll_detail_workers();
  EXPECT_FALSE(app_->preview_rx);
}

// The page ranges come with the preview, after the detail: the new
// detail's request to show its first hit waits for them.
TEST_F(DetailTest, ANewPdfDetailOpensOnThePageOfItsFirstHit) {
  app_->settings.detail_view = DetailViewMode::kPreview;
  app_->show_detail(view_of((dir_.path() / "doc.pdf").string(), {70, 80}));
  shown().preview = docview::preview_state::Loading{};
  for (int frame = 0; frame < 3; ++frame) {
    draw_pane();
    EXPECT_TRUE(app_->scroll_to_hit);
  }
  shown().preview = docview::preview_state::Ready{pdf_pages({{0, 30}, {32, 60}, {62, 100}})};
  draw_pane();
  EXPECT_EQ(app_->current_page, 2u);
  EXPECT_FALSE(app_->scroll_to_hit);
  // Once there, the pager moves freely: the request is not made again.
  app_->current_page = 0;
  draw_pane();
  EXPECT_EQ(app_->current_page, 0u);

  // A preview that ends in a message takes the request with it.
  app_->show_detail(view_of((dir_.path() / "doc.pdf").string(), {70}));
  shown().preview = docview::preview_state::Message{"broken"};
  draw_pane();
  EXPECT_FALSE(app_->scroll_to_hit);
}

TEST_F(DetailTest, AFailedOrUnansweredRenderMarksThePageFailed) {
  app_->show_detail(view_of("/d/doc.pdf", {5}));
  {
    auto [tx, rx] = quillon::unbounded_channel<docview::PdfPageReply>();
    app_->pdf_rx = std::move(rx);
    tx.send(docview::PdfPageReply{"/d/doc.pdf", 2, 800, std::string("PDF 无页面 / PDF has no pages")});
  }
  app_->poll_detail_workers();
  EXPECT_FALSE(app_->pdf_rx);
  EXPECT_EQ(app_->pdf_failed_page, PageMark("/d/doc.pdf", 2));
  ASSERT_EQ(app_->toasts.size(), 1u);
  EXPECT_EQ(app_->toasts[0].message, "PDF preview failed: PDF 无页面 / PDF has no pages");
  EXPECT_EQ(app_->toasts[0].kind, ToastKind::kError);

  // The render thread ends without a reply: its page counts as failed.
  {
    auto [tx, rx] = quillon::unbounded_channel<docview::PdfPageReply>();
    app_->pdf_rx = std::move(rx);
  }
  app_->pdf_in_flight = PageMark("/d/doc.pdf", 4);
  app_->poll_detail_workers();
  EXPECT_FALSE(app_->pdf_rx);
  EXPECT_EQ(app_->pdf_failed_page, PageMark("/d/doc.pdf", 4));
  EXPECT_EQ(app_->toasts.size(), 2u);
}

TEST_F(DetailTest, ThePaneAsksForAPageOnceAndNotAgainAfterItFailed) {
  app_->settings.detail_view = DetailViewMode::kPreview;
  app_->show_detail(view_of((dir_.path() / "missing.pdf").string(), {5, 40}));
  shown().preview = docview::preview_state::Ready{pdf_pages({{0, 30}, {32, 100}})};
  draw_pane();
  ASSERT_TRUE(app_->pdf_rx);  // rendering page 1
  EXPECT_EQ(app_->pdf_in_flight, PageMark((dir_.path() / "missing.pdf").string(), 0));
  draw_pane();  // still in flight: no second request
  // The render fails (no library, no file): the page is marked.
  ASSERT_TRUE(wait_until(
      [&] {
        app_->poll_detail_workers();
        return !app_->pdf_rx;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(app_->pdf_failed_page, PageMark((dir_.path() / "missing.pdf").string(), 0));
  for (int frame = 0; frame < 3; ++frame) {
    draw_pane();
    EXPECT_FALSE(app_->pdf_rx);
  }
  // Stepping onto the failed page's hit allows one more try.
  app_->current_hit = 1;
  app_->step_hit(+1);
  EXPECT_FALSE(app_->pdf_failed_page);
  draw_pane();
  EXPECT_TRUE(app_->pdf_rx);
}

// A document whose text cannot be read (a damaged docx) may still open in
// its own application: the failed detail offers both result actions, by
// the file's bytes.
TEST_F(DetailTest, AFailedDetailOffersToOpenTheFileAndItsFolder) {
  ctx_.keep_items_for_testing();
  std::vector<std::string> opened;
  std::vector<std::string> shown_in_folder;
  app_->open_document = [&](const std::string& path) { opened.push_back(path); };
  app_->show_document_in_folder = [&](const std::string& path) { shown_in_folder.push_back(path); };

  // Without a file (nothing known to open) there are no buttons.
  app_->detail = detail_state::Failed{"gone", ""};
  draw_pane();
  EXPECT_FALSE(ctx_.item_for_testing("open_file"));
  EXPECT_FALSE(ctx_.item_for_testing("open_folder"));

  // The worker's answer for a document it could not read.
  const std::string path = "/d/caf\xe9 broken.docx";
  app_->detail = detail_state::Loading{path};
  {
    auto [tx, rx] = quillon::unbounded_channel<extractor::DetailResult>();
    app_->detail_rx = std::move(rx);
    extractor::DetailResult result;
    result.path = "/d/caf\uFFFD broken.docx";
    result.path_bytes = path;
    result.error = "提取Word文本失败";
    tx.send(std::move(result));
  }
  app_->poll_detail_workers();
  ASSERT_TRUE(std::holds_alternative<detail_state::Failed>(app_->detail));
  draw_pane();
  const auto open_file = ctx_.item_for_testing("open_file");
  const auto open_folder = ctx_.item_for_testing("open_folder");
  ASSERT_TRUE(open_file);
  ASSERT_TRUE(open_folder);
  // Side by side, below the message.
  EXPECT_EQ(open_file->first.y, open_folder->first.y);
  EXPECT_GT(open_file->first.x, open_folder->second.x);

  auto click = [&](const std::pair<ImVec2, ImVec2>& box) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((box.first.x + box.second.x) / 2, (box.first.y + box.second.y) / 2);
    draw_pane();
    io.MouseDown[0] = true;
    draw_pane();
    io.MouseDown[0] = false;
    draw_pane();
  };
  click(*open_file);
  EXPECT_EQ(opened, std::vector<std::string>{path});
  click(*open_folder);
  EXPECT_EQ(shown_in_folder, std::vector<std::string>{path});

  // A detail worker that ended without an answer: the file being read is
  // still offered.
  app_->detail = detail_state::Loading{"/d/other.docx"};
  {
    auto [tx, rx] = quillon::unbounded_channel<extractor::DetailResult>();
    app_->detail_rx = std::move(rx);
  }
  app_->poll_detail_workers();
  const auto* failed = std::get_if<detail_state::Failed>(&app_->detail);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->path_bytes, "/d/other.docx");
  click(*ctx_.item_for_testing("open_file"));
  EXPECT_EQ(opened.back(), "/d/other.docx");
}

TEST_F(DetailTest, ThePaneDrawsEveryStateAndView) {
  draw_pane();  // idle
  app_->detail = detail_state::Loading{};
  draw_pane();
  app_->detail = detail_state::Failed{"gone", ""};
  draw_pane();
  for (auto mode : {DetailViewMode::kSnippets, DetailViewMode::kText, DetailViewMode::kPreview}) {
    app_->settings.detail_view = mode;
    docview::DetailView view = view_of("/d/a.txt", {5}, docview::PreviewKind::kOther);
    view.paragraphs.push_back(docview::MatchParagraph{"xxxxxxxxxx", {{5, 8}}, 0, 10, false, true});
    app_->show_detail(view);
    draw_pane();
    EXPECT_FALSE(app_->scroll_to_hit);  // cleared once the body was drawn
  }
  EXPECT_EQ(app::detail_badge_label("other"), "File");
  EXPECT_EQ(app::detail_badge_label("pdf"), "PDF");
  UI_LANGUAGE = 0;
  EXPECT_EQ(app::detail_badge_label("log"), "日志");
}

}  // namespace
}  // namespace nimbat
