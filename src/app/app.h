// The main-window object: one per process, owner of all user-interface
// state for the life of the window.
//
// App::create builds it inside the toolkit's application creator: it
// restores the UI settings and the search history, sets the theme and
// language bytes, the visuals and the window title, loads the index
// registry, selects every index for searching, starts one folder watcher per
// index (newest first) and, when asked, a quiet update of every index whose
// folder still exists (newest first).
//
// Every frame the toolkit calls run_frame, which takes what the workers have
// sent, asks for a repaint within 100 ms and draws the header, the index
// panel and the search page. The panels' bodies and the parts of the record
// they need (results, detail, toasts, the reader cache) come with the main
// window's own work; this record holds what start-up fills and the index
// jobs: each build or update runs indexer::build_index on a worker thread of
// its own and reports over its own channel, which poll_background drains.
// Until the index panel shows them, jobs report through the log.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/channel.h"
#include "src/app/settings.h"
#include "src/indexer/build.h"
#include "src/indexer/busy_index_set.h"
#include "src/indexer/index_manager.h"
#include "src/main/toolkit.h"
#include "src/watcher/watcher.h"

namespace nimbat {

// The file-type choice meaning "all types".
inline constexpr std::string_view kAllFileTypes = "全部";

// One running build or update of an index.
struct IndexJob {
  quillon::Receiver<IndexEvent> events;
  std::string index_id;
  std::string status;
  uint64_t done = 0;
  uint64_t total = 0;
  bool finished = false;
  bool quiet = false;
};

class App : public toolkit::AppInterface {
 public:
  // Ends the program (a panic with "初始化索引管理器失败: ...") when the
  // index registry cannot be loaded.
  static std::unique_ptr<App> create(toolkit::CreationContext& creation, bool filter_dev_dir, bool startup);

  // toolkit::AppInterface
  void update(const toolkit::Context& ctx) override { run_frame(ctx); }
  void save(toolkit::Storage& storage) override { save_state(storage); }
  std::array<float, 4> clear_color() const override;

  void run_frame(const toolkit::Context& ctx);
  // Writes "theme_mode", "search_history" and "app_settings".
  void save_state(toolkit::Storage& storage) const;

  // Takes what the workers have sent; first thing of every frame. A job's
  // Done stores and saves the registry entry and starts the folder's
  // watcher; Done and Failed take the id out of the busy set.
  void poll_background();
  // Starts an update of the registered index `index_id` on a worker thread,
  // unless one is running (quiet: folder watcher and start-up refresh;
  // otherwise asked for by the user).
  void start_index_update(const std::string& index_id, bool quiet);

  // Search
  std::string query_text;
  std::vector<std::string> search_history;
  bool show_history = false;
  bool searching = false;
  bool appending = false;
  bool search_filename_only = false;

  // Results and selection
  std::optional<uint64_t> selected;
  std::optional<uint64_t> total_hits;
  uint64_t load_more_total = 0;
  bool scroll_to_selected = false;

  // Filters
  std::string filter_file_type{kAllFileTypes};
  std::string pending_file_type{kAllFileTypes};
  bool show_filter_window = false;

  // Detail
  uint64_t current_hit = 0;
  uint64_t current_page = 0;
  bool scroll_to_hit = false;

  // Index registry and jobs
  IndexManager index_manager;
  std::set<std::string> checked_indexes;
  WatcherMap watchers;
  quillon::Sender<std::string> watch_tx;
  quillon::Receiver<std::string> watch_rx;
  SharedBusyIndexSet busy_indexes;
  std::vector<IndexJob> jobs;
  bool filter_dev_dir = false;
  std::optional<std::string> pending_delete;

  // Settings and windows
  AppSettings settings;
  bool show_settings = false;

  toolkit::Context ctx;

 private:
  App() = default;
  float header_height_ = 60;
  float index_panel_width_ = 270;
};

namespace app {

// The body of an update worker: builds the index of `info`'s folder and
// sends Failed with the error's text when the build fails.
void index_update_worker(const IndexInfo& info, const std::filesystem::path& data_dir,
                         const quillon::Sender<IndexEvent>& events, bool filter_dev_dir);

// The registry's entries, newest created_at first (ties by id).
std::vector<const IndexInfo*> sorted_index_infos(const std::map<std::string, IndexInfo>& indexes);

// Makes the characters of the application's texts available at every text
// size.
void register_ui_glyphs(const toolkit::Context& ctx);

// The title block of the header: the application's name and its tagline.
void draw_header_title(const toolkit::Context& ctx);

}  // namespace app
}  // namespace nimbat
