// The main-window object: one per process, owner of all user-interface
// state for the life of the window.
//
// App::create builds it inside the toolkit's application creator: it
// restores the UI settings and the search history, sets the theme and
// language bytes, the visuals and the window title, loads the index
// registry (removing interrupted writes, and index folders no entry names
// when the registry file was read cleanly; a recovered registry is told in
// a toast and saved), selects every built index for searching, starts one
// folder watcher per built index (newest first), resumes every first build
// the last run left unfinished, when asked starts a quiet update of every
// other index whose folder still exists (newest first), and lists every
// built index for the start-up check of its files, which the frames hand
// out one at a time.
//
// The toolkit calls run_frame when something on the window may have
// changed: input, a worker's message (has_pending_messages, asked every
// 100 ms), a moving picture. run_frame, in this order, takes what the
// workers have sent (poll_background), draws the header, the index panel
// and the search page, the toasts, and the confirm-delete, settings and
// filter windows while they are open. Nothing in a frame waits for a worker: each index build or
// update, each search and "load more", each selected hit's detail runs on a
// thread of its own and reports over a channel of its own, whose receiving
// end App keeps (a newer job of the same kind replaces it, so an older
// job's answer is dropped).
//
// Includes the toolkit, the indexer, the watcher and the settings. Every
// member belongs to the UI thread; the workers get copies and shared
// handles only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/panic.h"
#include "engine/common/thread.h"
#include "src/app/detail_state.h"
#include "src/app/disk_jobs.h"
#include "src/app/export.h"
#include "src/app/index_checks.h"
#include "src/app/result_cards.h"
#include "src/app/search.h"
#include "src/app/settings.h"
#include "src/app/toasts.h"
#include "src/app/workers.h"
#include "src/docview/preview.h"
#include "src/indexer/build.h"
#include "src/indexer/busy_index_set.h"
#include "src/indexer/index_manager.h"
#include "src/main/toolkit.h"
#include "src/watcher/watcher.h"

namespace nimbat {

namespace app {
// How long a close waits for the workers it called off: a build of a large
// folder stops within a file, its writer within a document.
inline constexpr std::chrono::seconds kCloseWait{5};
// A thread that holds a close up for longer is named in the log.
inline constexpr std::chrono::seconds kSlowCloseStep{1};
}  // namespace app

// The file-type choice meaning "all types".
inline constexpr std::string_view kAllFileTypes = "全部";

// One running build or update of an index, shown as a card with its
// progress until its Done, its Failed or the end of its channel is taken.
struct IndexJob {
  quillon::Receiver<IndexEvent> events;
  std::string index_id;
  // "Preparing…" in the language of the moment the job started, then the
  // scanning text, then the name of the file being indexed.
  std::string status;
  uint64_t done = 0;
  uint64_t total = 0;
  // No toast when it starts, is busy or succeeds (file changes, start-up
  // refresh); failures are shown all the same.
  bool quiet = false;
  // Shown under the status for the rest of the job: the index was found
  // damaged and is being built again.
  std::optional<std::string> warning;
  // Calls the job off (a close): the worker stops between files, or its
  // wait for merges, and leaves the index as the last commit left it.
  std::stop_source stop;
};

// What an index worker needs, all by value.
struct IndexTask {
  quillon::Sender<IndexEvent> events;
  std::string folder_path;
  std::string name;
  std::string id;
  std::filesystem::path data_dir;
  toolkit::Context ctx;
  bool filter_dev_dir = false;
  // A rebuild the user asked for: the index's files are read against their
  // checksums first.
  bool verify_index = false;
  // The index's files were found damaged (why): it is built again from
  // scratch.
  std::optional<std::string> rebuild_reason;
  // Requested when the job is called off.
  std::stop_token stop;
};

class App : public toolkit::AppInterface {
 public:
  // Ends the program (a panic with "初始化索引管理器失败: ...") when the
  // index registry cannot be loaded.
  static std::unique_ptr<App> create(toolkit::CreationContext& creation, bool filter_dev_dir, bool startup);

  // toolkit::AppInterface
  void update(const toolkit::Context& ctx) override { run_frame(ctx); }
  void save(toolkit::Storage& storage) override { save_state(storage); }
  // Closes (close_workers); when a worker has not ended within close_wait
  // (held up in a library call), ends the process at once
  // (end_process_now) rather than run its exit under that worker.
  void on_exit() override;
  // close_workers(), for an App that goes without on_exit (tests).
  ~App() override;
  std::array<float, 4> clear_color() const override;
  // Whether a receiving end the frame polls holds a message or has lost its
  // worker. Every channel poll_background takes from is looked at here:
  // without it, its messages would wait for the next input.
  bool has_pending_messages() const override;

  void run_frame(const toolkit::Context& ctx);
  // Writes "theme_mode", "search_history" and "app_settings".
  void save_state(toolkit::Storage& storage) const;

  // Takes what the workers have sent; first thing of every frame. Every
  // watcher report starts a quiet update; every job's channel is drained. A
  // job's Done stores and saves the registry entry, checks the index and
  // starts the folder's watcher; a job leaves the list, and its id the busy
  // set, in the frame its Done, its Failed or its channel's end is taken.
  void poll_background();
  // Starts an update of the registered index `index_id` on a worker thread,
  // unless one of it is running (quiet: folder watcher and start-up
  // refresh; otherwise asked for by the user, who is told).
  void start_index_update(const std::string& index_id, bool quiet);
  // Starts a rebuild from scratch of the registered index `index_id`, whose
  // files were found damaged (`reason`, for the log), as a quiet job whose
  // card says that the index is damaged; its cached reader is evicted first,
  // as before a rebuild the user asks for. False, and nothing started, when
  // the index is not registered or its build, update or check runs.
  bool start_index_rebuild(const std::string& index_id, const std::string& reason);
  // Takes the answers of the start-up check of the indexes and hands the
  // next index to it: an index found damaged is rebuilt from scratch
  // (start_index_rebuild); updates asked for while an index was checked
  // start then. An index is checked when neither its build nor its update
  // runs, and kept in the busy set while it is.
  void poll_index_checks();
  // Starts the build of a new index `id` of `folder_path` named `name`, as
  // the Add Folder Index button does once a folder is picked. The index is
  // registered (and the registry saved) before the build starts, so a close
  // or a crash during the build leaves it registered and the next start
  // builds it again; until its first build ends it is not listed.
  void start_index_build(const std::string& folder_path, const std::string& name, const std::string& id);
  // The Add Folder Index button: asks for a folder and builds its index.
  void add_folder_index();
  // Removes the index `index_id` (confirmed by the user): its watcher, its
  // cached reader and its registry entry at once (the card leaves the list
  // and "indexes.json" is written without it), then its directory off the
  // UI thread; the toast comes with the directory's answer. Refused while
  // the index is being built or updated (the card stays). A directory that
  // is not this program's "indices/<id>", or that cannot be removed, stays,
  // and the toast says so: the index is gone from the list and the file
  // all the same, so that it can never come back unremovable.
  void delete_index(const std::string& index_id, const std::string& name);
  // The close of the window: calls off what runs long (index builds and
  // updates stop between files or while they wait for merges, the search
  // is cancelled), ends the folder watches, carries out the disk work
  // already given (a registry written in the last frame), then waits for
  // every worker until close_wait has passed. True when all have ended.
  // An index job cut short is resumed by the next start, as after a crash.
  // Once only: later calls return the first answer.
  bool close_workers();
  // Writes the registry as it is in memory, off the UI thread. Every write
  // of "indexes.json" goes through here, so that they land in order.
  void save_registry();
  // Takes the disk jobs' answers: a registry that could not be written and
  // each removed (or kept) index directory are told in a toast.
  void poll_disk_jobs();

  // Appends a toast made now.
  void push_toast(std::string message, ToastKind kind);

  // A new search for the query box's text: rejected with a warning when it
  // is only punctuation, shorter than 2 characters or no index is checked
  // (an empty box does nothing); otherwise it enters the history, the list
  // and the detail are cleared, the running search is cancelled and a
  // search worker starts. A query that the search service cannot parse is
  // told in a warning, and the list and the history are put back as they
  // were.
  void start_search();
  // The next page of the list's search, appended when it arrives: the same
  // query, filters, name-only flag and indexes, and the page size in force.
  // Nothing while a search runs or when the list is complete.
  void load_more();
  // Sets the previous search's cancel flag and returns a fresh one, kept in
  // cancel_flag.
  CancelFlag renew_cancel_flag();
  // The filters of the applied choices now.
  SearchFilters build_search_filters() const;
  // Selects hit `index` of the list and has its detail extracted; a
  // selection made while another is extracted supersedes it.
  void select_result(uint64_t index);
  // Writes the list to a file the user names (TXT or CSV).
  void export_results(app::ExportFormat format);
  // Sets the log level in "app_config.toml" (written whole and atomically)
  // and in the settings, with a toast saying how it went.
  void save_log_level(const std::string& level);
  // Takes the page of the running search, if it has come.
  void poll_search();
  // A page met damaged files of these indexes: each is named in a warning,
  // and the verified rebuild of the Rebuild button starts for it unless it
  // is busy or a search already started one in this run (the same damage
  // is met by every search until the rebuild ends, and one a rebuild could
  // not mend must not start another each time).
  void rebuild_damaged_indexes(const std::vector<IndexFailure>& damaged);
  // Puts back the list, its selection (with its detail) and the history
  // that the running search replaced.
  void restore_replaced_list();
  // Ctrl+F, and while no window is open and the list is not empty: Up and
  // Down select, Enter opens the selected hit.
  void handle_result_shortcuts();

  // Search
  std::string query_text;
  std::vector<std::string> search_history;
  bool show_history = false;
  // Where the open history popup and its button were drawn in the last
  // frame (window points); none while the popup is closed. A click outside
  // both is the popup's: it closes the popup before anything under the
  // pointer sees it.
  struct HistoryPopupArea {
    ImVec2 popup_min, popup_max;
    ImVec2 button_min, button_max;
  };
  std::optional<HistoryPopupArea> history_popup_area;
  bool searching = false;
  bool appending = false;
  bool search_filename_only = false;
  CancelFlag cancel_flag;
  std::optional<quillon::Receiver<SearchPage>> search_rx;
  // The filters, and the trimmed query, of the search that produced the
  // list: load more asks for its next page, the export names it and the
  // cards and the detail highlight its words, whatever the box holds now.
  SearchFilters applied_filters;
  std::string results_query;
  // The ids of the indexes the list was searched in, in the search's order:
  // the header counts them and load more asks them for the next page,
  // whatever is checked now. Taken from searching_indexes when a new
  // search's page arrives.
  std::vector<std::string> results_indexes;
  std::vector<std::string> searching_indexes;
  // What the new search on its way cleared (see app::ReplacedList).
  std::optional<app::ReplacedList> replaced_list;
  // The last query was refused (too short, punctuation only, or it did not
  // parse): the list and its count are an earlier search's, which the
  // summary line must not pass off as this query's. Cleared when the next
  // search starts.
  bool query_rejected = false;
  // The query box takes the keyboard focus in the next frame (Ctrl+F).
  bool focus_query = false;
  // Whether the query box held the keyboard focus when the last frame was
  // drawn (the list's keys leave it alone then).
  bool query_box_focused = false;
  // The results panel's width, dragged by the user.
  float results_panel_width = 400;

  // Results and selection
  std::vector<SearchHit> results;
  // Counts the lists shown: a new search's list is a new generation, a
  // page appended is not.
  uint64_t results_generation = 0;
  std::optional<uint64_t> selected;
  std::optional<uint64_t> total_hits;
  std::optional<uint64_t> last_search_ms;
  uint64_t load_more_total = 0;
  // Where the list's next page starts in its search's ranking: past its
  // hits and past those left out because their documents could not be
  // read. Load more is offered while it is below load_more_total.
  uint64_t results_next_offset = 0;
  bool scroll_to_selected = false;
  app::ResultCardCache result_cards;

  // Filters: applied, and as edited in the filter window.
  std::string filter_file_type{kAllFileTypes};
  SizeRange size_range = SizeRange::kAny;
  ModifiedRange time_range = ModifiedRange::kAny;
  std::string pending_file_type{kAllFileTypes};
  SizeRange pending_size_range = SizeRange::kAny;
  ModifiedRange pending_time_range = ModifiedRange::kAny;
  bool show_filter_window = false;

  // Detail
  uint64_t current_hit = 0;
  uint64_t current_page = 0;
  bool scroll_to_hit = false;
  DetailState detail;
  std::optional<quillon::Receiver<extractor::DetailResult>> detail_rx;
  std::optional<quillon::Receiver<docview::PreviewReply>> preview_rx;
  std::optional<quillon::Receiver<docview::PdfPageReply>> pdf_rx;
  std::optional<PdfPageTexture> pdf_texture;
  std::optional<PageMark> pdf_failed_page;
  // The page whose render is in flight: marked failed when its channel ends
  // without a reply, so that it is not asked for again every frame.
  std::optional<PageMark> pdf_in_flight;
  // The full-text view's vertical scroll offset (see docview/text_view.h).
  double text_scroll_y = 0;
  // The GPU's largest texture side (0: unknown), read on the first frame.
  int32_t max_texture_size = 0;

  // Moves the current hit of `view` by +1 or -1, wrapping; the page follows
  // in a PDF. (While the pane draws, the detail is out of `detail`.)
  void step_hit(const docview::DetailView& view, int step);
  // The same for the loaded detail, if any.
  void step_hit(int step);
  // Back to no detail: the hit, page, scroll, preview and page render of the
  // previous detail are dropped.
  void clear_detail();
  // Shows `view` as the loaded detail, as the detail worker's answer does.
  void show_detail(docview::DetailView view);
  // Takes the detail worker's, the preview worker's and the page renderer's
  // answers, then starts the preview worker when the Preview view shows a
  // detail without one.
  void poll_detail_workers();
  // Starts rendering `page` of the PDF at `path` at `width` pixels; the
  // answer is taken by poll_detail_workers.
  void start_page_render(const std::string& path, uint64_t page, int32_t width);

  // Index registry and jobs
  IndexManager index_manager;
  std::set<std::string> checked_indexes;
  // Registered indexes whose first build runs (added now, or left unfinished
  // by the last run): shown as job cards only, not listed, not searched.
  std::set<std::string> first_builds;
  WatcherMap watchers;
  quillon::Sender<std::string> watch_tx;
  quillon::Receiver<std::string> watch_rx;
  SharedBusyIndexSet busy_indexes;
  std::vector<IndexJob> index_jobs;
  bool filter_dev_dir = false;
  std::optional<std::string> pending_delete;
  // The indexes whose rebuild a search started because it met their files
  // damaged (see rebuild_damaged_indexes).
  std::set<std::string> damage_rebuilds;

  // The registry writes and index directory removals, in order, off the UI
  // thread.
  std::unique_ptr<app::DiskJobs> disk_jobs;
  // Every worker thread the window starts (index jobs, searches, detail,
  // preview and page renders), waited for by close_workers.
  app::WorkerSet workers;
  // How long a close waits for the workers (kCloseWait; tests shorten it).
  std::chrono::milliseconds close_wait = app::kCloseWait;
  // What on_exit does when workers are still running after close_wait: log,
  // write out the log, and end the process with status 0 without running
  // its exit. Tests replace it.
  std::function<void()> end_process_now;

  // The check of every built index once per start (see index_checks.h): the
  // ids still to check, newest index first; the one being checked; the
  // updates asked for meanwhile (true when the user asked), started when
  // its answer comes; and the checking thread, started with the first
  // check. Tests may empty the list.
  std::deque<std::string> indexes_to_check;
  std::optional<std::string> index_in_check;
  std::map<std::string, bool> updates_after_check;
  std::unique_ptr<app::IndexChecks> index_checks;

  // The indexes opened for searching, shared with the search and detail
  // workers.
  SharedReaderCache reader_cache;
  // Evicts an index from the reader cache: before an update the user starts
  // and before a deletion (a quiet update leaves the cached reader in
  // place). Tests replace it.
  std::function<void(const std::string& index_id)> reader_cache_invalidate;
  // The selections waiting for the detail worker.
  std::shared_ptr<app::DetailQueue> detail_queue;

  // Settings and windows
  AppSettings settings;
  bool show_settings = false;

  // Toasts, oldest first.
  std::vector<Toast> toasts;

  toolkit::Context ctx;

  // The folder picker behind the Add Folder Index button: the chosen
  // folder's path, or nothing when cancelled. The system's picker unless
  // replaced (tests).
  std::function<std::optional<std::string>()> pick_folder;
  // The save dialog of the export: the chosen path or nothing. The
  // system's dialog unless replaced (tests).
  std::function<std::optional<std::string>(app::ExportFormat, const std::string& default_name)> ask_export_path;
  // Opens a document with its default application (Enter, "Open File"),
  // shows it in its folder ("Open Folder"). The desktop's unless replaced.
  std::function<void(const std::string& path)> open_document;
  std::function<void(const std::string& path)> show_document_in_folder;
  // The working folder's configuration file that the log level is written
  // to.
  std::filesystem::path config_file{"app_config.toml"};

 private:
  App() = default;
  void draw_confirm_delete_window();
  void draw_settings_window_frame();
  void draw_filter_window_frame();

  float header_height_ = 60;
  float index_panel_width_ = 270;
  std::optional<bool> closed_;
};

namespace app {

// Starts `body` on a thread of its own, never joined: only for the waits
// on the desktop's programs (the default-application launcher, which may
// not return before the document is closed), which touch nothing the
// process's exit takes away. Whatever the body throws is caught at the top
// of the thread: the crash report records it and only that thread ends. A
// thread that cannot be created ends the program.
template <class Body>
void spawn_worker(std::string name, Body body) {
  auto worker = quillon::spawn_thread(std::move(name), std::move(body));
  if (!worker.ok()) quillon::panic("failed to spawn a worker thread: " + worker.error().to_string());
  worker->detach();
}

// The bodies of the update and the build workers (the same work): runs the
// indexer, which sends Scanning, Progress and Done; sends Failed with the
// error's text when it fails; then asks for a repaint.
void index_update_worker(IndexTask task);
void index_build_worker(IndexTask task);

// The registry's entries, newest created_at first (ties by id).
std::vector<const IndexInfo*> sorted_index_infos(const std::map<std::string, IndexInfo>& indexes);
// The entries the index panel lists: sorted_index_infos without the
// indexes whose first build runs.
std::vector<const IndexInfo*> listed_index_infos(const App& app);

// The index name of a picked folder: its last component, or the whole path
// when it has none (the root folder).
std::string folder_index_name(std::string_view folder_path);

// A fresh index id: a random version-4 UUID, 36 lower-case characters.
std::string new_index_id();

// Whether `index_path` may be removed as the directory of the index `id`:
// `id` is a version-4 UUID and the path resolves to "<data dir>/indices/<id>"
// itself (not through a link). The error text says why not.
quillon::Result<std::filesystem::path, std::string> checked_index_directory(const std::filesystem::path& data_dir,
                                                                           std::string_view id,
                                                                           const std::string& index_path);

}  // namespace app
}  // namespace nimbat
