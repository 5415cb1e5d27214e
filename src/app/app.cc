#include "src/app/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>

#include "engine/common/panic.h"
#include "src/app/theme.h"
#include "src/config/config.h"
#include "src/main/logging.h"
#include "src/main/startup.h"
#include "src/main/ui_state.h"

namespace nimbat {

namespace {

bool is_existing_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar;

// A panel's frame: fill, border width and inner margin; square corners.
class PanelStyle {
 public:
  PanelStyle(ImVec4 fill, float border, ImVec2 margin) {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleColor(ImGuiCol_Border, app::border_color());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  }
  ~PanelStyle() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }
};

}  // namespace

namespace app {

void index_update_worker(const IndexInfo& info, const std::filesystem::path& data_dir,
                         const quillon::Sender<IndexEvent>& events, bool filter_dev_dir) {
  auto built = indexer::build_index(info.folder_path, info.name, info.id, data_dir, events, filter_dev_dir);
  if (!built.ok()) events.send(index_event::Failed{built.error()});
}

std::vector<const IndexInfo*> sorted_index_infos(const std::map<std::string, IndexInfo>& indexes) {
  std::vector<const IndexInfo*> out;
  out.reserve(indexes.size());
  for (const auto& [id, info] : indexes) out.push_back(&info);
  std::stable_sort(out.begin(), out.end(),
                   [](const IndexInfo* a, const IndexInfo* b) { return a->created_at > b->created_at; });
  return out;
}

namespace {
constexpr std::string_view kHeaderTitle[2] = {"文件内容搜索", "Document Content Search"};
constexpr std::string_view kHeaderTagline[2] = {"毫秒级全文搜索引擎，支持多索引和内容预览",
                                                "Millisecond full-text search with multi-index & content preview"};
}  // namespace

void register_ui_glyphs(const toolkit::Context& ctx) {
  for (const auto& pair : {kHeaderTitle, kHeaderTagline}) ctx.add_glyph_text(pair[0]);
}

void draw_header_title(const toolkit::Context& ctx) {
  const int lang = ui_is_english() ? 1 : 0;
  if (ImFont* title = ctx.font(15)) ImGui::PushFont(title);
  ImGui::TextColored(text_color(), "%s", kHeaderTitle[lang].data());
  if (ctx.font(15)) ImGui::PopFont();
  if (ImFont* small = ctx.font(11)) ImGui::PushFont(small);
  ImGui::TextColored(hint_color(), "%s", kHeaderTagline[lang].data());
  if (ctx.font(11)) ImGui::PopFont();
}

}  // namespace app

std::unique_ptr<App> App::create(toolkit::CreationContext& creation, bool filter_dev_dir, bool startup) {
  std::unique_ptr<App> app(new App());
  app->ctx = creation.ctx;

  // 1-3: settings, theme and language, visuals, title.
  auto restored = settings::restore_state(creation.storage);
  app->settings = std::move(restored.settings);
  app->search_history = std::move(restored.history);
  app::apply_theme(app->ctx);
  app::register_ui_glyphs(app->ctx);
  app->ctx.set_title(std::string(ui_is_english() ? main::kTitleEn : main::kTitleZh));

  // 4: the registry; without it the program cannot go on.
  auto manager = IndexManager::load();
  if (!manager.ok()) quillon::panic("初始化索引管理器失败: " + manager.error().to_string());
  app->index_manager = std::move(manager).value();

  // 6-8: every index selected, the watcher channel, the busy set.
  for (const auto& [id, info] : app->index_manager.indexes()) app->checked_indexes.insert(id);
  auto [watch_tx, watch_rx] = quillon::unbounded_channel<std::string>();
  app->watch_tx = std::move(watch_tx);
  app->watch_rx = std::move(watch_rx);
  app->busy_indexes = std::make_shared<BusyIndexSet>();
  app->filter_dev_dir = filter_dev_dir;

  // 9: the watchers, newest index first. The program's own files never
  // count as changes, even inside a watched folder.
  std::vector<std::filesystem::path> own = {app->index_manager.data_dir(), std::string(main::kLogDir),
                                            std::string(config::kConfigFile)};
  if (auto storage = toolkit::storage_dir(main::kAppName)) own.push_back(*storage);
  watcher::set_program_paths(std::move(own));
  const auto sorted = app::sorted_index_infos(app->index_manager.indexes());
  for (const IndexInfo* info : sorted) {
    watcher::start_watching(app->watchers, info->id, info->folder_path, info->index_path, app->watch_tx,
                            app->busy_indexes);
  }

  // 11: the start-up refresh, newest first.
  if (startup) {
    std::vector<IndexInfo> entries;
    for (const IndexInfo* info : sorted) entries.push_back(*info);
    for (const IndexInfo& info : entries) {
      if (is_existing_dir(info.folder_path)) {
        logging::debug(logging::kTargetApp, "启动时刷新索引: {}", info.name);
        app->start_index_update(info.id, true);
      } else {
        logging::debug(logging::kTargetApp, "启动刷新跳过不存在的目录: {}", info.folder_path);
      }
    }
  }
  return app;
}

std::array<float, 4> App::clear_color() const { return {8.f / 255.f, 8.f / 255.f, 8.f / 255.f, 180.f / 255.f}; }

void App::save_state(toolkit::Storage& storage) const { settings::save_state(storage, settings, search_history); }

void App::poll_background() {
  for (auto id = watch_rx.try_recv(); id.status == quillon::RecvStatus::kOk; id = watch_rx.try_recv()) {
    logging::debug(logging::kTargetApp, "检测到文件变化，自动更新索引: {}", *id.value);
    start_index_update(*id.value, true);
  }
  for (IndexJob& job : jobs) {
    while (!job.finished) {
      auto received = job.events.try_recv();
      if (received.status == quillon::RecvStatus::kTimeout) break;
      if (received.status == quillon::RecvStatus::kDisconnected) {
        // The worker ended without a last word (it failed hard): the index
        // is free again all the same.
        job.finished = true;
        busy_indexes->erase(job.index_id);
        logging::error(logging::kTargetApp, "索引任务意外结束: {}", job.index_id);
        break;
      }
      std::visit(
          [&](auto& event) {
            using Event = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<Event, index_event::Progress>) {
              job.status = std::move(event.status);
              job.done = event.done;
              job.total = event.total;
            } else if constexpr (std::is_same_v<Event, index_event::Done>) {
              const IndexInfo& info = event.info;
              index_manager.indexes().insert_or_assign(info.id, info);
              // A registry that cannot be written stays right in memory and
              // is written again after the next change.
              (void)index_manager.save();
              watcher::start_watching(watchers, info.id, info.folder_path, info.index_path, watch_tx,
                                      busy_indexes);
              busy_indexes->erase(job.index_id);
              job.finished = true;
              logging::info(logging::kTargetApp, "索引「{}」已更新，共 {} 个文件", info.name, info.file_count);
            } else if constexpr (std::is_same_v<Event, index_event::Failed>) {
              busy_indexes->erase(job.index_id);
              job.finished = true;
              logging::error(logging::kTargetApp, "索引更新失败 {}: {}", job.index_id, event.message);
            }
          },
          *received.value);
    }
  }
  std::erase_if(jobs, [](const IndexJob& job) { return job.finished; });
}

void App::start_index_update(const std::string& index_id, bool quiet) {
  if (!busy_indexes->insert(index_id)) {
    if (!quiet) {
      logging::warn(logging::kTargetApp, "{}",
                    ui_is_english() ? "This index is being updated, please wait" : "该索引正在更新中，请稍候");
    }
    return;
  }
  const auto entry = index_manager.indexes().find(index_id);
  if (entry == index_manager.indexes().end()) {
    busy_indexes->erase(index_id);
    return;
  }
  auto [events_tx, events_rx] = quillon::unbounded_channel<IndexEvent>();
  auto worker = quillon::spawn_thread(
      "index-update", [info = entry->second, data_dir = index_manager.data_dir(), events_tx = std::move(events_tx),
                       filter = filter_dev_dir] { app::index_update_worker(info, data_dir, events_tx, filter); });
  if (!worker.ok()) quillon::panic("failed to spawn the index update worker: " + worker.error().to_string());
  worker->detach();
  jobs.push_back(IndexJob{std::move(events_rx), index_id, ui_is_english() ? "Preparing…" : "准备中…", 0, 0, false,
                          quiet});
  if (!quiet) {
    logging::info(logging::kTargetApp, "{}",
                  ui_is_english() ? "Rebuilding index \"" + entry->second.name + "\""
                                  : "重建索引「" + entry->second.name + "」");
  }
}

void App::run_frame(const toolkit::Context& frame_ctx) {
  poll_background();
  frame_ctx.request_repaint_after(std::chrono::milliseconds(100));

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->WorkPos;
  const ImVec2 size = viewport->WorkSize;

  // Header: along the top edge, full width, height from its content.
  {
    PanelStyle style(app::raised_color(), 1.f, ImVec2(20, 10));
    ImGui::SetNextWindowPos(origin);
    ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 20), ImVec2(size.x, FLT_MAX));
    ImGui::Begin("##header", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
    app::draw_header_title(frame_ctx);
    header_height_ = ImGui::GetWindowHeight();
    ImGui::End();
  }

  const float body_height = std::max(size.y - header_height_, 1.f);
  // Index panel: along the left edge, resizable between 220 and 380 points.
  {
    PanelStyle style(app::raised_color(), 0.f, ImVec2(0, 0));
    // Resized by dragging its right edge; no corner grip.
    ImGui::PushStyleColor(ImGuiCol_ResizeGrip, ImVec4(0, 0, 0, 0));
    ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + header_height_));
    ImGui::SetNextWindowSize(ImVec2(index_panel_width_, body_height), ImGuiCond_Once);
    ImGui::SetNextWindowSizeConstraints(ImVec2(220, body_height), ImVec2(380, body_height));
    ImGui::Begin("##index_panel", nullptr, kPanelFlags);
    index_panel_width_ = ImGui::GetWindowWidth();
    ImGui::End();
    ImGui::PopStyleColor();
  }

  // Search page: the rest.
  {
    PanelStyle style(app::page_color(), 0.f, ImVec2(0, 0));
    ImGui::SetNextWindowPos(ImVec2(origin.x + index_panel_width_, origin.y + header_height_));
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x - index_panel_width_, 1.f), body_height));
    ImGui::Begin("##search_page", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
    ImGui::End();
  }
}

}  // namespace nimbat
