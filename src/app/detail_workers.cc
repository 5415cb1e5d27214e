// The detail pane's state changes outside of drawing: a detail arriving,
// the current hit moving, the preview worker and the page renderer being
// started and their answers taken.
#include <GL/gl.h>
#include <SDL.h>

#include <algorithm>

#include "engine/common/thread.h"
#include "src/app/app.h"
#include "src/app/detail_texts.h"
#include "src/docview/navigation.h"
#include "src/main/logging.h"

namespace nimbat {

namespace {

// The returned function captures the context by value, so a worker thread can still call it after
// the frame that started the worker is over.
std::function<void()> repaint_of(const toolkit::Context& ctx) {
  return [ctx] { ctx.request_repaint(); };
}

// SDL reports the context of the calling thread. The GL work in this file checks this first,
// because GL calls need a current context and a texture may be destroyed after the window's
// context is gone.
bool has_gl_context() { return SDL_GL_GetCurrentContext() != nullptr; }

}  // namespace

// ---- the page texture ----

PdfPageTexture::PdfPageTexture(const docview::PdfImage& image, std::string path, uint64_t page,
                               int32_t requested_width)
    : path_(std::move(path)),
      page_(page),
      requested_width_(requested_width),
      ratio_(image.width == 0 ? 1.f : static_cast<float>(image.height) / static_cast<float>(image.width)) {
  // The ratio is already set at this point, upload or not: an image 800 wide and 1000 high gives
  // 1.25, and a width of 0 gives 1 rather than a division by zero.
  if (!has_gl_context() || image.width == 0 || image.height == 0) return;
  texture_ = toolkit::upload_texture(
      {image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height), false});
}

// The source is left with texture name 0, so its destructor does not delete the texture that this
// object now owns.
PdfPageTexture::PdfPageTexture(PdfPageTexture&& other) noexcept
    : texture_(std::exchange(other.texture_, 0)),
      path_(std::move(other.path_)),
      page_(other.page_),
      requested_width_(other.requested_width_),
      ratio_(other.ratio_) {}

PdfPageTexture& PdfPageTexture::operator=(PdfPageTexture&& other) noexcept {
  // Without this test a self-assignment would delete the texture and then take over its dead name.
  if (this != &other) {
    // The texture held so far has no other owner, so it is deleted before its name is overwritten.
    if (texture_ != 0 && has_gl_context()) glDeleteTextures(1, &texture_);
    texture_ = std::exchange(other.texture_, 0);
    path_ = std::move(other.path_);
    page_ = other.page_;
    requested_width_ = other.requested_width_;
    ratio_ = other.ratio_;
  }
  return *this;
}

PdfPageTexture::~PdfPageTexture() {
  if (texture_ != 0 && has_gl_context()) glDeleteTextures(1, &texture_);
}

// The result 0 means that the limit is not known; start_page_render stores it and asks again at
// the next render.
int32_t query_max_texture_size() {
  if (!has_gl_context()) return 0;
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  return size;
}

// ---- the detail and its hits ----

void App::clear_detail() {
  detail = detail_state::Idle{};
  current_hit = 0;
  current_page = 0;
  scroll_to_hit = false;
  text_scroll_y = 0;
  // Dropping the receivers abandons workers that are still running: their answers are never
  // polled, so they cannot turn up in a later detail.
  detail_rx.reset();
  preview_rx.reset();
  pdf_rx.reset();
  pdf_in_flight.reset();
  pdf_texture.reset();
  pdf_failed_page.reset();
}

void App::show_detail(docview::DetailView view) {
  current_hit = 0;
  current_page = 0;
  text_scroll_y = 0;
  // The hit position starts again at 0, and a scroll is asked for only when there is a hit to
  // scroll to.
  scroll_to_hit = !view.hits.empty();
  detail = detail_state::Loaded{std::move(view)};
}

void App::step_hit(int step) {
  if (const auto* loaded = std::get_if<detail_state::Loaded>(&detail)) step_hit(loaded->view, step);
}

void App::step_hit(const docview::DetailView& view, int step) {
  const auto next = docview::stepped_hit(current_hit, view.hits.size(), step);
  // Without a hit to step to, the position, the page and the scroll request all stay as they are.
  if (!next) return;
  current_hit = *next;
  scroll_to_hit = true;
  const auto* ready = std::get_if<docview::preview_state::Ready>(&view.preview);
  // Only a ready preview with page ranges can follow the hit to a page; otherwise the step moves
  // the text position alone.
  if (!ready || ready->data.pdf.page_ranges.empty()) return;
  const uint64_t page = docview::page_of_offset(ready->data.pdf.page_ranges, view.hits[current_hit].byte_start);
  // Stepping onto a page whose render failed lifts the failure mark, which gives that page another
  // try. A mark for another page or another file stays.
  if (pdf_failed_page && pdf_failed_page->first == view.path_bytes && pdf_failed_page->second == page) {
    pdf_failed_page.reset();
  }
  current_page = page;
}

// ---- the workers' answers ----

void App::poll_detail_workers() {
  if (detail_rx) {
    // try_recv does not wait. When nothing has arrived and the worker still runs, neither branch
    // below is taken and the receiver is kept for the next poll.
    auto received = detail_rx->try_recv();
    if (received.status == quillon::RecvStatus::kOk) {
      detail_rx.reset();
      extractor::DetailResult& result = *received.value;
      if (result.content) {
        docview::DetailView view;
        // The assignment fills only the DetailContent base of the view; the path, name and type
        // are separate members and are moved over one by one below.
        static_cast<extractor::DetailContent&>(view) = std::move(*result.content);
        view.path = std::move(result.path);
        view.path_bytes = std::move(result.path_bytes);
        view.filename = std::move(result.filename);
        view.file_type = std::move(result.file_type);
        show_detail(std::move(view));
      } else {
        // A result with neither a text nor the reason why not still says
        // that the detail failed.
        detail = detail_state::Failed{
            result.error ? std::move(*result.error) : std::string(app::text::kDetailLoadFailed.get()),
            std::move(result.path_bytes)};
      }
    } else if (received.status == quillon::RecvStatus::kDisconnected) {
      detail_rx.reset();
      // `loading` points into `detail`. The Failed value is built completely, with its own copy of
      // the path, before the assignment destroys what the pointer refers to.
      const auto* loading = std::get_if<detail_state::Loading>(&detail);
      detail = detail_state::Failed{std::string(app::text::kDetailWorkerCrashed.get()),
                                    loading ? loading->path_bytes : std::string()};
    }
  }

  // This pointer is taken only now because the block above may have replaced the variant's
  // content, which would leave an earlier pointer dangling.
  auto* loaded = std::get_if<detail_state::Loaded>(&detail);
  if (preview_rx) {
    auto received = preview_rx->try_recv();
    if (received.status == quillon::RecvStatus::kOk) {
      preview_rx.reset();
      docview::PreviewReply& reply = *received.value;
      // A reply for another path belongs to a detail that has since been replaced; it is dropped,
      // but the receiver is free again. If a reply carries both a message and a preview, the
      // message wins.
      if (loaded && loaded->view.path_bytes == reply.path) {
        if (reply.message) {
          loaded->view.preview = docview::preview_state::Message{std::move(*reply.message)};
        } else if (reply.preview) {
          loaded->view.preview = docview::preview_state::Ready{std::move(*reply.preview)};
        } else {
          loaded->view.preview = docview::preview_state::Message{std::string(app::text::kNoPreviewData.get())};
        }
      }
    } else if (received.status == quillon::RecvStatus::kDisconnected) {
      preview_rx.reset();
      if (loaded) {
        loaded->view.preview = docview::preview_state::Message{std::string(app::text::kPreviewWorkerCrashed.get())};
      }
    }
  }

  if (pdf_rx) {
    auto received = pdf_rx->try_recv();
    if (received.status == quillon::RecvStatus::kOk) {
      pdf_rx.reset();
      pdf_in_flight.reset();
      docview::PdfPageReply& reply = *received.value;
      if (auto* image = std::get_if<docview::PdfImage>(&reply.result)) {
        // emplace destroys the old texture before it uploads the new one. The upload happens here
        // and not in the render worker because it needs the GL context of this thread.
        pdf_texture.emplace(*image, reply.path, reply.page, reply.width);
        // A new texture may get the name of the one it replaces, at the
        // same place: the draw data would not tell the pictures apart.
        ctx.invalidate();
      } else {
        const std::string& error = std::get<std::string>(reply.result);
        logging::warn(logging::kTargetApp, "PDF 预览渲染失败: {}", error);
        pdf_failed_page = PageMark(reply.path, reply.page);
        push_toast(app::format_text(app::text::kPdfPreviewFailed, error), ToastKind::kError);
      }
    } else if (received.status == quillon::RecvStatus::kDisconnected) {
      // The render thread ended without answering: the page counts as
      // failed, or it would be asked for again on every frame.
      pdf_rx.reset();
      // No reply names the page in this case, so the mark set by start_page_render supplies it. An
      // optional that was moved from still holds a value, hence the reset that follows.
      if (pdf_in_flight) pdf_failed_page = std::move(pdf_in_flight);
      pdf_in_flight.reset();
      push_toast(app::format_text(app::text::kPdfPreviewFailed, app::text::kRenderWorkerEnded.get()),
                 ToastKind::kError);
    }
  }

  // The preview worker, once per loaded detail, while the Preview view is
  // shown.
  loaded = std::get_if<detail_state::Loaded>(&detail);
  // While a worker for an earlier detail is still out, `preview_rx` holds this back. Once that
  // answer is taken above, the new request can start in the same call.
  if (settings.detail_view == DetailViewMode::kPreview && loaded && !preview_rx &&
      std::holds_alternative<docview::preview_state::NotRequested>(loaded->view.preview)) {
    // Leaving NotRequested before the worker starts is what keeps the next poll from starting a
    // second one.
    loaded->view.preview = docview::preview_state::Loading{};
    auto [tx, rx] = quillon::unbounded_channel<docview::PreviewReply>();
    preview_rx = std::move(rx);
    docview::PreviewRequest request{std::move(tx), loaded->view.path_bytes, results_query, repaint_of(ctx),
                                    loaded->view.text_len, loaded->view.kind, {}, {}};
    if (loaded->view.kind == docview::PreviewKind::kMarkdown) {
      // The preview marks the Text view's hits where the text shows them.
      request.detail_text = loaded->view.text;
      request.hits = loaded->view.hits;
    }
    // The lambda is mutable so that the request, with its sending end, can be moved out of it on
    // the worker thread.
    workers.spawn("preview", [request = std::move(request)]() mutable { docview::load_preview(std::move(request)); });
  }
}

void App::start_page_render(const std::string& path, uint64_t page, int32_t width) {
  auto [tx, rx] = quillon::unbounded_channel<docview::PdfPageReply>();
  // Replacing the receiver abandons a render still under way. `pdf_rx` and `pdf_in_flight` are set
  // together, and the poll clears them together.
  pdf_rx = std::move(rx);
  pdf_in_flight = PageMark(path, page);
  // The limit is asked for here, on the thread with the GL context, and travels to the worker as a
  // plain number.
  if (max_texture_size == 0) max_texture_size = query_max_texture_size();
  docview::PdfPageRequest request{std::move(tx), path, repaint_of(ctx), page, width, max_texture_size};
  workers.spawn("pdf-page", [request = std::move(request)]() mutable { docview::render_pdf_page(std::move(request)); });
}

}  // namespace nimbat
