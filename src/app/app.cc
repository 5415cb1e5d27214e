#include "src/app/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdlib>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/index/segment_id.h"
#include "src/app/detail_texts.h"
#include "src/app/folder_picker.h"
#include "src/app/launcher.h"
#include "src/app/search_texts.h"
#include "src/app/panels.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/config/config.h"
#include "src/indexer/manifest.h"
#include "src/main/logging.h"
#include "src/main/startup.h"
#include "src/main/ui_state.h"

namespace nimbat {

namespace {

bool is_existing_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether an index's build ever finished: only a finished build writes the
// manifest.
bool has_finished_build(const IndexManager& manager, const std::string& id) {
  struct stat st {};
  return ::stat((manager.index_dir(id) / indexer::kManifestFile).c_str(), &st) == 0;
}

// One toast for all that the start-up repaired of the index list.
std::string recovery_message(const RegistryRecovery& recovery, const std::filesystem::path& indices) {
  std::string message;
  if (recovery.whole_list) {
    message = app::format_text(app::text::kRegistryRecovered, recovery.recovered);
  } else if (recovery.recovered > 0) {
    message = app::format_text(app::text::kRegistryCompleted, recovery.recovered);
  }
  if (!recovery.unlisted.empty()) {
    if (!message.empty()) message += "\n";
    message += app::format_text(app::text::kIndexFoldersUnlisted, recovery.unlisted.size(),
                                quillon::lossy_utf8(indices.string()));
  }
  return message;
}

uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

void run_index_worker(IndexTask task) {
  // The indexer gets a sending end of its own and drops it when it returns;
  // the worker's end closes the channel when the worker ends.
  const quillon::Sender<IndexEvent> indexer_events = task.events;
  auto built = task.rebuild_reason
                   ? indexer::rebuild_index(task.folder_path, task.name, task.id, task.data_dir, indexer_events,
                                            task.filter_dev_dir, *task.rebuild_reason, task.stop)
                   : indexer::build_index(task.folder_path, task.name, task.id, task.data_dir, indexer_events,
                                          task.filter_dev_dir, task.verify_index, task.stop);
  // A job called off by a close fails for no one: the next start resumes it.
  if (!built.ok() && !task.stop.stop_requested()) task.events.send(index_event::Failed{built.error()});
  task.ctx.request_repaint();
}

}  // namespace

namespace app {

void index_update_worker(IndexTask task) { run_index_worker(std::move(task)); }

void index_build_worker(IndexTask task) { run_index_worker(std::move(task)); }

std::vector<const IndexInfo*> sorted_index_infos(const std::map<std::string, IndexInfo>& indexes) {
  std::vector<const IndexInfo*> out;
  out.reserve(indexes.size());
  for (const auto& [id, info] : indexes) out.push_back(&info);
  std::stable_sort(out.begin(), out.end(),
                   [](const IndexInfo* a, const IndexInfo* b) { return a->created_at > b->created_at; });
  return out;
}

std::vector<const IndexInfo*> listed_index_infos(const App& app) {
  std::vector<const IndexInfo*> listed = sorted_index_infos(app.index_manager.indexes());
  std::erase_if(listed, [&](const IndexInfo* info) { return app.first_builds.contains(info->id); });
  return listed;
}

std::string folder_index_name(std::string_view folder_path) {
  std::string_view trimmed = folder_path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(folder_path);
  return std::string(last);
}

std::string new_index_id() { return quillon::SegmentId::generate_random().hyphenated_uuid_string(); }

quillon::Result<std::filesystem::path, std::string> checked_index_directory(const std::filesystem::path& data_dir,
                                                                           std::string_view id,
                                                                           const std::string& index_path) {
  const std::string refused = format_text(text::kNotAnIndexDirectory, quillon::lossy_utf8(index_path));
  if (!indexer::is_version4_uuid(id)) return quillon::Err(refused);
  std::error_code ec;
  const auto indices = std::filesystem::canonical(data_dir / std::string(IndexManager::kIndicesDir), ec);
  if (ec) return quillon::Err(refused);
  const auto target = std::filesystem::canonical(index_path, ec);
  if (ec) return quillon::Err(refused);
  // The path itself must not be a link: canonical() would follow it.
  const auto own = std::filesystem::symlink_status(index_path, ec);
  if (ec || std::filesystem::is_symlink(own) || target != indices / std::string(id)) return quillon::Err(refused);
  return target;
}

}  // namespace app

std::unique_ptr<App> App::create(toolkit::CreationContext& creation, bool filter_dev_dir, bool startup) {
  std::unique_ptr<App> app(new App());
  app->ctx = creation.ctx;
  app->pick_folder = [] { return app::pick_folder(); };
  app->ask_export_path = [](app::ExportFormat format, const std::string& name) {
    return app::ask_export_path(format, name);
  };
  app->open_document = [](const std::string& path) { app::open_with_default_app(path); };
  app->show_document_in_folder = [](const std::string& path) { app::show_in_folder(path); };
  app->reader_cache = std::make_shared<ReaderCache>();
  app->reader_cache_invalidate = [cache = app->reader_cache](const std::string& id) { cache->invalidate(id); };
  app->detail_queue = std::make_shared<app::DetailQueue>();
  app->disk_jobs = std::make_unique<app::DiskJobs>([ctx = app->ctx] { ctx.request_repaint(); });
  app->end_process_now = [] {
    logging::warn(logging::kTargetApp, "关闭时仍有工作线程未结束，立即结束进程");
    logging::flush();
    std::_Exit(0);
  };

  // 1-3: settings, theme and language, visuals, title.
  auto restored = settings::restore_state(creation.storage);
  app->settings = std::move(restored.settings);
  app->search_history = std::move(restored.history);
  app::apply_theme(app->ctx);
  app->ctx.set_title(std::string(app::text::kWindowTitle.get()));

  // 4: the registry. A registry file that cannot be used is recovered
  // from; only a data directory that cannot be made stops the program.
  auto manager = IndexManager::load();
  if (!manager.ok()) quillon::panic("初始化索引管理器失败: " + manager.error().to_string());
  app->index_manager = std::move(manager).value();
  app->index_manager.remove_unused_files();
  if (const std::optional<RegistryRecovery>& recovery = app->index_manager.recovery()) {
    app->push_toast(recovery_message(*recovery, app->index_manager.data_dir() / IndexManager::kIndicesDir),
                    ToastKind::kWarning);
    app->index_manager.note_unlisted_reported();
    // The next start reads the recovered list as it is.
    if (recovery->changed_list()) app->save_registry();
  }

  // 6-8: every built index selected, the watcher channel, the busy set.
  for (const auto& [id, info] : app->index_manager.indexes()) {
    if (has_finished_build(app->index_manager, id)) {
      app->checked_indexes.insert(id);
    } else {
      app->first_builds.insert(id);
    }
  }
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
    // A first build starts its watcher when it is done.
    if (app->first_builds.contains(info->id)) continue;
    watcher::start_watching(app->watchers, info->id, info->folder_path, info->index_path, app->watch_tx,
                            app->busy_indexes);
  }

  // 11: the first builds the last run left unfinished, and the start-up
  // refresh, newest first.
  std::vector<IndexInfo> entries;
  for (const IndexInfo* info : sorted) entries.push_back(*info);
  for (const IndexInfo& info : entries) {
    const bool unfinished = app->first_builds.contains(info.id);
    if (!startup && !unfinished) continue;
    if (is_existing_dir(info.folder_path)) {
      logging::debug(logging::kTargetApp, "启动时刷新索引: {}", info.name);
      app->start_index_update(info.id, true);
    } else {
      logging::debug(logging::kTargetApp, "启动刷新跳过不存在的目录: {}", info.folder_path);
      // Listed, so that it can be rebuilt or deleted.
      app->first_builds.erase(info.id);
    }
  }

  // 12: the check of every built index's files, once per start.
  for (const IndexInfo& info : entries) {
    if (has_finished_build(app->index_manager, info.id)) app->indexes_to_check.push_back(info.id);
  }
  return app;
}

std::array<float, 4> App::clear_color() const { return {8.f / 255.f, 8.f / 255.f, 8.f / 255.f, 180.f / 255.f}; }

void App::save_state(toolkit::Storage& storage) const { settings::save_state(storage, settings, search_history); }

void App::push_toast(std::string message, ToastKind kind) {
  logging::debug(logging::kTargetApp, "toast {}: {}", static_cast<int>(kind), message);
  toasts.push_back(Toast{std::move(message), ctx.input_time(), kind});
}

void App::poll_background() {
  workers.reap();
  // 1: watcher reports.
  for (auto id = watch_rx.try_recv(); id.status == quillon::RecvStatus::kOk; id = watch_rx.try_recv()) {
    logging::debug(logging::kTargetApp, "检测到文件变化，自动更新索引: {}", *id.value);
    start_index_update(*id.value, true);
  }

  // 2: index jobs.
  std::vector<std::string> finished;
  std::vector<std::pair<std::string, ToastKind>> pending_toasts;
  for (IndexJob& job : index_jobs) {
    // Whether this job's Done or Failed has been taken: a channel that
    // closes without either belongs to a worker that crashed.
    bool concluded = false;
    for (;;) {
      auto received = job.events.try_recv();
      if (received.status == quillon::RecvStatus::kTimeout) break;
      if (received.status == quillon::RecvStatus::kDisconnected) {
        finished.push_back(job.index_id);
        if (!concluded) {
          pending_toasts.emplace_back(
              app::format_text(app::text::kIndexingFailed, app::text::kIndexWorkerCrashed.get()), ToastKind::kError);
        }
        break;
      }
      std::visit(
          [&](auto& event) {
            using Event = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<Event, index_event::Scanning>) {
              job.status = std::string(app::text::kScanning.get());
            } else if constexpr (std::is_same_v<Event, index_event::Progress>) {
              job.done = event.done;
              job.total = event.total;
              job.status = std::move(event.status);
            } else if constexpr (std::is_same_v<Event, index_event::Rebuilding>) {
              job.warning = std::string(app::text::kIndexDamagedRebuilding.get());
            } else if constexpr (std::is_same_v<Event, index_event::Done>) {
              concluded = true;
              finished.push_back(job.index_id);
              const IndexInfo& info = event.info;
              index_manager.indexes().insert_or_assign(info.id, info);
              checked_indexes.insert(info.id);
              // A write that fails is told when its answer comes.
              save_registry();
              watcher::start_watching(watchers, info.id, info.folder_path, info.index_path, watch_tx,
                                      busy_indexes);
              if (!job.quiet) {
                if (info.file_count > 0) {
                  pending_toasts.emplace_back(app::format_text(app::text::kIndexCompleted, info.name, info.file_count),
                                              ToastKind::kSuccess);
                } else {
                  pending_toasts.emplace_back(app::format_text(app::text::kNoIndexableFiles, info.name),
                                              ToastKind::kWarning);
                }
              }
            } else if constexpr (std::is_same_v<Event, index_event::Failed>) {
              concluded = true;
              finished.push_back(job.index_id);
              pending_toasts.emplace_back(app::format_text(app::text::kIndexingFailed, event.message),
                                          ToastKind::kError);
            }
          },
          *received.value);
    }
  }
  if (!finished.empty()) {
    std::erase_if(index_jobs, [&](const IndexJob& job) {
      return std::find(finished.begin(), finished.end(), job.index_id) != finished.end();
    });
    for (const std::string& id : finished) {
      busy_indexes->erase(id);
      // A first build that ended, well or not, is listed from now on (a
      // failed one unchecked), so that it can be rebuilt or deleted.
      first_builds.erase(id);
    }
  }
  for (auto& [message, kind] : pending_toasts) push_toast(std::move(message), kind);
  poll_index_checks();
  poll_search();
  poll_detail_workers();
  poll_disk_jobs();
}

void App::on_exit() {
  if (!close_workers() && end_process_now) end_process_now();
}

App::~App() { close_workers(); }

bool App::close_workers() {
  if (closed_) return *closed_;
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  const auto ms_since = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  // Whatever holds a close up is named in the log, by its thread's name.
  const auto joined = [&](std::string_view thread, auto&& stop_and_join) {
    const auto at = Clock::now();
    stop_and_join();
    if (Clock::now() - at > app::kSlowCloseStep) {
      logging::warn(logging::kTargetApp, "关闭：线程 {} 用了 {} ms 才结束", thread, ms_since(at));
    }
  };
  for (IndexJob& job : index_jobs) job.stop.request_stop();
  if (cancel_flag) cancel_flag->store(true);
  // The check stops before its next file; its thread is joined here.
  if (index_checks) joined("index-check", [&] { index_checks->finish(); });
  // Each watch's threads are joined as it goes.
  joined("inotify", [&] { watchers.clear(); });
  if (disk_jobs) joined("disk-jobs", [&] { disk_jobs->finish(); });
  const size_t started = workers.size();
  const auto deadline = began + close_wait;
  bool ended = workers.wait_all(std::min(deadline, began + app::kSlowCloseStep));
  if (!ended && Clock::now() < deadline) {
    logging::warn(logging::kTargetApp, "关闭：工作线程 {} 超过 {} ms 仍未结束", fmt::join(workers.running(), ", "),
                  ms_since(began));
    ended = workers.wait_all(deadline);
  }
  if (!ended) {
    logging::warn(logging::kTargetApp, "关闭：工作线程 {} 在 {} ms 内未结束", fmt::join(workers.running(), ", "),
                  ms_since(began));
  }
  closed_ = ended;
  logging::info(logging::kTargetApp, "关闭：{} 个工作线程，{} 个在 {} ms 内结束", started, started - workers.size(),
                ms_since(began));
  // The jobs are over, finished or cut short: none is to be reported, but a
  // build that ended meanwhile is registered as it ended (the disk thread
  // has finished: the registry is written here and now).
  bool registered = false;
  for (IndexJob& job : index_jobs) {
    for (auto event = job.events.try_recv(); event.status == quillon::RecvStatus::kOk; event = job.events.try_recv()) {
      if (auto* done = std::get_if<index_event::Done>(&*event.value)) {
        index_manager.indexes().insert_or_assign(done->info.id, done->info);
        registered = true;
      }
    }
    busy_indexes->erase(job.index_id);
  }
  index_jobs.clear();
  if (registered) save_registry();
  // The opened indexes' own threads (the watch of each meta.json) are told
  // to stop once nothing holds the indexes.
  if (*closed_ && reader_cache) reader_cache->clear();
  return *closed_;
}

void App::poll_index_checks() {
  using Outcome = indexer::IndexCheck::Outcome;
  // The window is closing: nothing new starts.
  if (index_checks && index_checks->finished()) return;
  std::vector<app::IndexCheckAnswer> answers;
  if (index_checks) {
    answers = index_checks->take_answers();
    if (index_checks->crashed()) {
      // The crash report has the panic; the index it was reading is not to
      // be trusted, and the next check gets a thread of its own.
      if (index_in_check) {
        answers.push_back(app::IndexCheckAnswer{
            *index_in_check, {Outcome::kDamaged, "the check of the index stopped on a broken invariant"}});
      }
      index_checks.reset();
    }
  }
  for (app::IndexCheckAnswer& answer : answers) {
    busy_indexes->erase(answer.id);
    if (index_in_check == answer.id) index_in_check.reset();
    const std::optional<bool> asked = [&]() -> std::optional<bool> {
      const auto it = updates_after_check.find(answer.id);
      if (it == updates_after_check.end()) return std::nullopt;
      const bool by_user = it->second;
      updates_after_check.erase(it);
      return by_user;
    }();
    const auto entry = index_manager.indexes().find(answer.id);
    const std::string name = entry == index_manager.indexes().end() ? answer.id : entry->second.name;
    switch (answer.check.outcome) {
      case Outcome::kSound:
        logging::info(logging::kTargetApp, "索引「{}」的文件校验无误", name);
        break;
      case Outcome::kDamaged:
        logging::warn(logging::kTargetApp, "索引「{}」的文件已损坏（{}），从头重建", name, answer.check.reason);
        // The rebuild takes in every change an update would have.
        if (start_index_rebuild(answer.id, answer.check.reason)) continue;
        break;
      case Outcome::kNotChecked:
        logging::warn(logging::kTargetApp, "无法校验索引「{}」的文件: {}", name, answer.check.reason);
        break;
      case Outcome::kStopped:
        break;
    }
    if (asked) start_index_update(answer.id, /*quiet=*/!*asked);
  }

  if (index_in_check) return;
  for (auto it = indexes_to_check.begin(); it != indexes_to_check.end();) {
    const std::string id = *it;
    // Deleted, or built from scratch since the start: nothing to check.
    if (!index_manager.indexes().contains(id) || first_builds.contains(id)) {
      it = indexes_to_check.erase(it);
      continue;
    }
    if (busy_indexes->contains(id)) {
      ++it;
      continue;
    }
    indexes_to_check.erase(it);
    busy_indexes->insert(id);
    index_in_check = id;
    if (!index_checks) index_checks = std::make_unique<app::IndexChecks>([ctx = ctx] { ctx.request_repaint(); });
    index_checks->check(id, index_manager.index_dir(id));
    return;
  }
}

bool App::start_index_rebuild(const std::string& index_id, const std::string& reason) {
  const auto entry = index_manager.indexes().find(index_id);
  if (entry == index_manager.indexes().end()) return false;
  if (!busy_indexes->insert(index_id)) return false;
  // Searches open the index again once the rebuild's commit is there,
  // rather than keep reading the damaged files.
  if (reader_cache_invalidate) reader_cache_invalidate(index_id);
  const IndexInfo info = entry->second;
  auto [events_tx, events_rx] = quillon::unbounded_channel<IndexEvent>();
  std::stop_source stop;
  IndexTask task{std::move(events_tx), info.folder_path,      info.name, info.id,         index_manager.data_dir(),
                 ctx,                  filter_dev_dir,        /*verify_index=*/false,     reason,
                 stop.get_token()};
  workers.spawn("index-rebuild", [task = std::move(task)]() mutable { app::index_update_worker(std::move(task)); });
  index_jobs.push_back(IndexJob{std::move(events_rx), index_id, std::string(app::text::kPreparing.get()), 0, 0, true,
                                std::string(app::text::kIndexDamagedRebuilding.get()), std::move(stop)});
  return true;
}

void App::save_registry() {
  if (auto refused = index_manager.save_refusal()) {
    push_toast(app::format_text(app::text::kRegistrySaveFailed, *refused), ToastKind::kError);
    return;
  }
  disk_jobs->write_registry(index_manager.registry_path(), indexer::serialize_registry(index_manager.indexes()));
}

void App::poll_disk_jobs() {
  const auto tell_registry_not_saved = [this](const std::string& error) {
    logging::warn(logging::kTargetApp, "保存索引列表失败: {}", error);
    push_toast(app::format_text(app::text::kRegistrySaveFailed, error), ToastKind::kError);
  };
  for (app::DiskAnswer& answer : disk_jobs->take_answers()) {
    if (auto* written = std::get_if<app::RegistryWritten>(&answer)) {
      // The registry in memory holds what the file does not: the user must
      // not believe that all went well.
      if (written->error) tell_registry_not_saved(*written->error);
      continue;
    }
    const auto& removed = std::get<app::IndexRemoved>(answer);
    if (removed.registry_error) {
      // The index stays on disk, and in the file: it comes back at the next
      // start, whole, and can be deleted then.
      tell_registry_not_saved(*removed.registry_error);
    } else if (removed.directory_error) {
      logging::warn(logging::kTargetApp, "删除索引 {} 的目录失败: {}", removed.id, *removed.directory_error);
      push_toast(app::format_text(app::text::kDeleteFailed, *removed.directory_error), ToastKind::kError);
    } else {
      push_toast(app::format_text(app::text::kDeleted, removed.name), ToastKind::kSuccess);
    }
  }
}

void App::start_index_update(const std::string& index_id, bool quiet) {
  if (index_in_check == index_id) {
    // The check's answer starts it.
    auto [asked, inserted] = updates_after_check.try_emplace(index_id, !quiet);
    if (!quiet) asked->second = true;
    return;
  }
  if (!busy_indexes->insert(index_id)) {
    if (!quiet) push_toast(std::string(app::text::kIndexBusy.get()), ToastKind::kWarning);
    return;
  }
  if (!quiet && reader_cache_invalidate) reader_cache_invalidate(index_id);
  const auto entry = index_manager.indexes().find(index_id);
  if (entry == index_manager.indexes().end()) {
    busy_indexes->erase(index_id);
    return;
  }
  const IndexInfo info = entry->second;
  auto [events_tx, events_rx] = quillon::unbounded_channel<IndexEvent>();
  std::stop_source stop;
  workers.spawn("index-update", [task = IndexTask{std::move(events_tx), info.folder_path, info.name, info.id,
                                                  index_manager.data_dir(), ctx, filter_dev_dir,
                                                  /*verify_index=*/!quiet, std::nullopt, stop.get_token()}]() mutable {
    app::index_update_worker(std::move(task));
  });
  index_jobs.push_back(IndexJob{std::move(events_rx), index_id, std::string(app::text::kPreparing.get()), 0, 0, quiet,
                                std::nullopt, std::move(stop)});
  if (!quiet) push_toast(app::format_text(app::text::kRebuilding, info.name), ToastKind::kInfo);
}

void App::start_index_build(const std::string& folder_path, const std::string& name, const std::string& id) {
  if (!busy_indexes->insert(id)) return;
  // Registered before anything is built (the registry write is the disk
  // thread's first task from now on): once it is written, whatever happens
  // to the process, the next start knows the folder and builds it again.
  IndexInfo registered;
  registered.id = id;
  registered.name = name;
  registered.folder_path = folder_path;
  registered.index_path = quillon::path_plain(index_manager.index_dir(id));
  registered.created_at = unix_now();
  registered.updated_at = registered.created_at;
  index_manager.indexes().insert_or_assign(id, registered);
  first_builds.insert(id);
  save_registry();
  auto [events_tx, events_rx] = quillon::unbounded_channel<IndexEvent>();
  std::stop_source stop;
  workers.spawn("index-build", [task = IndexTask{std::move(events_tx), folder_path, name, id, index_manager.data_dir(),
                                                 ctx, filter_dev_dir, /*verify_index=*/false, std::nullopt,
                                                 stop.get_token()}]() mutable {
    app::index_build_worker(std::move(task));
  });
  index_jobs.push_back(IndexJob{std::move(events_rx), id, std::string(app::text::kPreparing.get()), 0, 0, false,
                                std::nullopt, std::move(stop)});
  push_toast(app::format_text(app::text::kStartedIndexing, name), ToastKind::kInfo);
}

void App::add_folder_index() {
  const std::optional<std::string> picked = pick_folder ? pick_folder() : std::nullopt;
  if (!picked) return;
  // The folder is read, watched and registered by its bytes as the picker
  // gave them (a GBK name stays a GBK name); only its name is display text.
  start_index_build(*picked, quillon::lossy_utf8(app::folder_index_name(*picked)), app::new_index_id());
}

void App::delete_index(const std::string& index_id, const std::string& name) {
  // A running build would register the index again when it finishes, or
  // write into the directory being removed.
  if (busy_indexes->contains(index_id)) {
    push_toast(std::string(app::text::kDeleteWhileBusy.get()), ToastKind::kWarning);
    return;
  }
  if (auto refused = index_manager.save_refusal()) {
    push_toast(app::format_text(app::text::kDeleteFailed, *refused), ToastKind::kError);
    return;
  }
  watcher::stop_watching(watchers, index_id);
  busy_indexes->erase(index_id);
  first_builds.erase(index_id);
  if (reader_cache_invalidate) reader_cache_invalidate(index_id);
  const auto entry = index_manager.indexes().find(index_id);
  std::optional<IndexInfo> removed;
  if (entry != index_manager.indexes().end()) {
    removed = entry->second;
    index_manager.indexes().erase(entry);
  }
  checked_indexes.erase(index_id);
  // The registry forgets the index before its files go: whatever becomes
  // of them, the memory and the file agree. The toast comes with the answer.
  disk_jobs->remove_index(index_manager.registry_path(), indexer::serialize_registry(index_manager.indexes()),
                          index_manager.data_dir(), index_id, name, removed ? removed->index_path : std::string());
}

}  // namespace nimbat
