// The App side of searching: starting a search and loading more, taking
// the pages, selecting a hit, the result-list shortcuts, the export and
// saving the log level.
#include <SDL.h>
#include <imgui.h>

#include <ctime>

#include "src/app/app.h"
#include "src/app/detail_pane.h"
#include "src/app/search_texts.h"
#include "src/config/config.h"
#include "src/extractor/keywords.h"
#include "src/main/file_io.h"
#include "src/main/logging.h"

namespace nimbat {

namespace {

std::function<void()> repaint_of(const toolkit::Context& ctx) {
  return [ctx] { ctx.request_repaint(); };
}

}  // namespace

CancelFlag App::renew_cancel_flag() {
  if (cancel_flag) cancel_flag->store(true);
  cancel_flag = std::make_shared<std::atomic<bool>>(false);
  return cancel_flag;
}

SearchFilters App::build_search_filters() const {
  return app::build_search_filters(filter_file_type, size_range, time_range, std::time(nullptr));
}

void App::start_search() {
  const std::string trimmed(extractor::trim_white_space(query_text));
  switch (app::check_query(trimmed)) {
    case app::QueryCheck::kEmpty:
      return;
    // Refused like a query that does not parse: the line above the list
    // says nothing was searched, or the earlier count would read as this
    // query's.
    case app::QueryCheck::kOnlyPunctuation:
      push_toast(std::string(app::text::kOnlyPunctuation.get()), ToastKind::kWarning);
      query_rejected = true;
      return;
    case app::QueryCheck::kTooShort:
      push_toast(std::string(app::text::kTooShort.get()), ToastKind::kWarning);
      query_rejected = true;
      return;
    case app::QueryCheck::kAccepted:
      break;
  }
  if (checked_indexes.empty()) {
    push_toast(std::string(app::text::kSelectIndexFirst.get()), ToastKind::kWarning);
    return;
  }
  // A search still on its way cleared the list already: what it replaced
  // is still the list to put back.
  if (!replaced_list) {
    replaced_list = app::ReplacedList{std::move(results), selected, load_more_total, results_next_offset,
                                      applied_filters, search_filename_only, results_query, {}};
  }
  replaced_list->search_history = search_history;
  app::remember_query(search_history, trimmed);
  query_rejected = false;
  ctx.add_glyph_text(trimmed);

  show_history = false;
  searching = true;
  appending = false;
  results.clear();
  ++results_generation;
  load_more_total = 0;
  results_next_offset = 0;
  selected.reset();
  clear_detail();

  auto [tx, rx] = quillon::unbounded_channel<SearchPage>();
  search_rx = std::move(rx);
  SearchFilters filters = build_search_filters();
  applied_filters = filters;
  search_filename_only = settings.filename_only;
  results_query = trimmed;
  std::vector<IndexInfo> indexes = app::checked_index_infos(checked_indexes, index_manager.indexes());
  searching_indexes.clear();
  for (const IndexInfo& info : indexes) searching_indexes.push_back(info.id);
  SearchRequest request{std::move(indexes),
                        trimmed,
                        std::move(filters),
                        search_filename_only,
                        0,
                        settings.page_size,
                        reader_cache,
                        renew_cancel_flag()};
  workers.spawn("search", [request = std::move(request), tx = std::move(tx), repaint = repaint_of(ctx)]() mutable {
    app::search_worker(std::move(request), std::move(tx), std::move(repaint));
  });
}

void App::load_more() {
  // The list's own query: what the box holds now may be another one.
  if (results_query.empty()) return;
  if (searching) return;
  if (results.empty() || results_next_offset >= load_more_total) return;
  searching = true;
  appending = true;
  auto [tx, rx] = quillon::unbounded_channel<SearchPage>();
  search_rx = std::move(rx);
  SearchRequest request{app::registered_index_infos(results_indexes, index_manager.indexes()),
                        results_query,
                        applied_filters,
                        search_filename_only,
                        results_next_offset,
                        settings.page_size,
                        reader_cache,
                        renew_cancel_flag()};
  workers.spawn("load-more", [request = std::move(request), tx = std::move(tx), repaint = repaint_of(ctx)]() mutable {
    app::load_more_worker(std::move(request), std::move(tx), std::move(repaint));
  });
}

void App::poll_search() {
  if (!search_rx) return;
  auto received = search_rx->try_recv();
  if (received.status == quillon::RecvStatus::kTimeout) return;
  if (received.status == quillon::RecvStatus::kDisconnected) {
    searching = false;
    appending = false;
    search_rx.reset();
    cancel_flag.reset();
    replaced_list.reset();
    push_toast(std::string(app::text::kSearchCrashed.get()), ToastKind::kError);
    return;
  }
  SearchPage& page = *received.value;
  if (page.error) {
    logging::warn(logging::kTargetApp, "搜索失败: {}", page.error->message);
  }
  if (page.error && page.error->query_error && !appending) {
    // Rejected input, like a query too short: the user fixes the query and
    // goes on with the list that was there.
    push_toast(app::format_text(app::text::kInvalidQuery, app::query_error_text(*page.error->query_error)),
               ToastKind::kWarning);
    restore_replaced_list();
    query_rejected = true;
  } else if (page.error) {
    // A failed search is said to be one, not shown as a list without hits.
    push_toast(app::format_text(app::text::kSearchFailed, page.error->message), ToastKind::kError);
    if (!appending) {
      total_hits.reset();
      last_search_ms.reset();
      load_more_total = 0;
    }
    replaced_list.reset();
  } else {
    last_search_ms = page.elapsed_ms;
    total_hits = page.total;
    load_more_total = page.total;
    results_next_offset = page.next_offset;
    if (appending) {
      results.insert(results.end(), std::make_move_iterator(page.hits.begin()),
                     std::make_move_iterator(page.hits.end()));
    } else {
      results = std::move(page.hits);
      results_indexes = std::move(searching_indexes);
      searching_indexes.clear();
      replaced_list.reset();
      ++results_generation;
      selected.reset();
      clear_detail();
    }
    for (const IndexFailure& failure : page.failures) {
      push_toast(app::format_text(app::text::kIndexLeftOut, failure.index_name, failure.message),
                 ToastKind::kWarning);
    }
    rebuild_damaged_indexes(page.damaged);
  }
  // A window without a result list has no document to fetch: the opened
  // indexes' mappings and decompressed store blocks (megabytes each) would
  // stay resident for nothing. The next search opens them again, a small
  // part of its own time.
  if (!appending && results.empty()) reader_cache->clear();
  searching = false;
  appending = false;
  search_rx.reset();
  cancel_flag.reset();
}

void App::rebuild_damaged_indexes(const std::vector<IndexFailure>& damaged) {
  for (const IndexFailure& index : damaged) {
    // The engine's text is in the log; the user needs the index's name.
    push_toast(app::format_text(app::text::kIndexDamaged, index.index_name), ToastKind::kWarning);
    if (busy_indexes->contains(index.index_id) || damage_rebuilds.contains(index.index_id)) continue;
    if (!index_manager.indexes().contains(index.index_id)) continue;
    damage_rebuilds.insert(index.index_id);
    logging::warn(logging::kTargetApp, "索引 {} 已损坏，开始校验重建", index.index_id);
    start_index_update(index.index_id, /*quiet=*/false);
  }
}

void App::restore_replaced_list() {
  if (!replaced_list) return;
  app::ReplacedList replaced = std::move(*replaced_list);
  replaced_list.reset();
  results = std::move(replaced.results);
  ++results_generation;
  load_more_total = replaced.load_more_total;
  results_next_offset = replaced.next_offset;
  applied_filters = std::move(replaced.applied_filters);
  search_filename_only = replaced.search_filename_only;
  results_query = std::move(replaced.results_query);
  search_history = std::move(replaced.search_history);
  searching_indexes.clear();
  selected.reset();
  clear_detail();
  if (replaced.selected && *replaced.selected < results.size()) select_result(*replaced.selected);
}

void App::select_result(uint64_t index) {
  selected = index;
  if (index >= results.size()) {
    logging::info(logging::kTargetApp, "结果索引越界: {}", index);
    return;
  }
  const SearchHit hit = results[index];
  clear_detail();
  detail = detail_state::Loading{hit.path_bytes};
  auto [tx, rx] = quillon::unbounded_channel<extractor::DetailResult>();
  detail_rx = std::move(rx);
  const auto entry = index_manager.indexes().find(hit.index_id);
  if (entry == index_manager.indexes().end()) {
    logging::info(logging::kTargetApp, "打开索引 {} 失败: {}", hit.index_id, "索引不存在");
    detail = detail_state::Failed{std::string(app::text::kOpenIndexFailed.get()), hit.path_bytes};
    detail_rx.reset();
    return;
  }
  // The index is opened, through the reader cache, by the worker: the frame
  // never waits for an index to open.
  app::DetailTask task{std::move(tx),   entry->second, hit.path,     hit.path_bytes,   hit.filename,
                       hit.file_type,   results_query, reader_cache, repaint_of(ctx)};
  if (detail_queue->post(std::move(task))) {
    workers.spawn("detail", [queue = detail_queue] { app::detail_worker(queue); });
  }
}

void App::handle_result_shortcuts() {
  const ImGuiIO& io = ImGui::GetIO();
  // The toolkit's keys are the window shell's scan codes.
  if (io.KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_F, true)) {
    focus_query = true;
    return;
  }
  if (pending_delete || show_settings || show_filter_window) return;
  // F3 steps through a loaded detail's hits, also from the query box.
  app::handle_detail_shortcuts(*this);
  if (results.empty() || query_box_focused) return;
  int step = 0;
  if (ImGui::IsKeyPressed(SDL_SCANCODE_DOWN, true)) {
    step = +1;
  } else if (ImGui::IsKeyPressed(SDL_SCANCODE_UP, true)) {
    step = -1;
  }
  const uint64_t count = results.size();
  if (step != 0) {
    uint64_t next = 0;
    if (selected) {
      const uint64_t at = *selected;
      next = step > 0 ? std::min(at + 1, count - 1) : (at == 0 ? 0 : std::min(at - 1, count - 1));
      if (next == at) return;
    } else {
      next = step > 0 ? 0 : count - 1;
    }
    selected = next;
    scroll_to_selected = true;
    select_result(next);
    return;
  }
  if ((ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, true) || ImGui::IsKeyPressed(SDL_SCANCODE_KP_ENTER, true)) &&
      selected && *selected < count) {
    if (open_document) open_document(results[*selected].path_bytes);
  }
}

void App::export_results(app::ExportFormat format) {
  if (results.empty()) {
    push_toast(std::string(app::text::kNothingToExport.get()), ToastKind::kWarning);
    return;
  }
  const std::string name = app::default_export_name(format, std::time(nullptr));
  const std::optional<std::string> path = ask_export_path ? ask_export_path(format, name) : std::nullopt;
  if (!path) return;
  const std::string content =
      app::export_content(results, results_query, format, app::export_time_text(std::time(nullptr)));
  // Written whole beside the target and renamed over it: a full disk leaves
  // the old file as it was.
  auto written = write_file_atomically(*path, content, kUserFileMode);
  if (written.ok()) {
    push_toast(app::format_text(app::text::kExported, results.size(), *path), ToastKind::kSuccess);
  } else {
    push_toast(app::format_text(app::text::kExportFailed, app::format_text(app::text::kExportWriteFailed, *path)),
               ToastKind::kError);
  }
}

void App::save_log_level(const std::string& level) {
  settings.log_level = level;
  auto loaded = config::load_config_from(config_file);
  if (!loaded.ok()) {
    push_toast(app::format_text(app::text::kLogLevelSaveFailed, loaded.error().message), ToastKind::kError);
    return;
  }
  AppConfig updated = std::move(loaded).value();
  updated.log.level = level;
  auto saved = config::save_config(updated, config_file);
  if (!saved.ok()) {
    push_toast(app::format_text(app::text::kLogLevelSaveFailed, saved.error().message), ToastKind::kError);
    return;
  }
  push_toast(app::format_text(app::text::kLogLevelSet, level), ToastKind::kInfo);
}

}  // namespace nimbat
