// Program entry: the start-up sequence, then the window's event loop.
//
// In order: the close signals, the allocator's thresholds, the crash-report
// hook, "app_config.toml", daily logging, the data folder's lock (a second
// copy of the program on the same data folder says so and ends here) and
// the privacy of the data and settings folders, the PDF library check, the
// window options, and the toolkit's event loop with the application
// creator, which registers the CJK, Latin and symbol fonts and builds App. A
// close (the window's, or a close signal) ends the loop; App then stops its
// workers and waits for them, and the log writer is joined last, before the
// process exits. The process exits with 0 after the window closed, 1 when
// the event loop fails, 2 when another copy holds the data folder, 101 when
// the main thread panics.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/common/thread.h"
#include "src/app/app.h"
#include "src/app/settings.h"
#include "src/config/config.h"
#include "src/indexer/extraction_pipeline.h"
#include "src/indexer/index_manager.h"
#include "src/main/close_signals.h"
#include "src/main/crash_report.h"
#include "src/main/data_folder.h"
#include "src/main/fonts.h"
#include "src/main/logging.h"
#include "src/main/startup.h"
#include "src/main/toolkit.h"
#include "src/main/toolkit_storage.h"

namespace nimbat::main {
namespace {

std::unique_ptr<toolkit::AppInterface> create_app(toolkit::CreationContext& creation, bool filter_dev_dir,
                                                  bool startup) {
  if (auto fonts = setup_cjk_fonts(creation.ctx); !fonts.ok()) {
    logging::warn(logging::kTargetMain, "Failed to setup Chinese fonts: {}", fonts.error());
  }
  if (auto latin = setup_latin_font(creation.ctx); !latin.ok()) {
    logging::warn(logging::kTargetMain, "Failed to setup the Latin font: {}; Western punctuation is drawn full-width",
                  latin.error());
  }
  if (auto symbols = setup_symbol_font(creation.ctx); !symbols.ok()) {
    logging::warn(logging::kTargetMain, "Failed to setup the symbol font: {}; emoji icons show as the fallback glyph",
                  symbols.error());
  }
  return App::create(creation, filter_dev_dir, startup);
}

#ifdef NIMBAT_SMOKE_TEST
// The smoke test build closes its window by itself after a few frames, and
// tells the window test where its items are and how long its frames took.
void apply_smoke_test_hooks(toolkit::NativeOptions& options) {
  if (const char* frames = std::getenv("NIMBAT_SMOKE_FRAMES")) options.for_testing.close_after_frames = std::atoi(frames);
  if (const char* shot = std::getenv("NIMBAT_SMOKE_SCREENSHOT")) options.for_testing.screenshot_path = shot;
  if (const char* report = std::getenv("NIMBAT_SMOKE_WINDOW_REPORT")) options.for_testing.window_report_path = report;
  if (const char* items = std::getenv("NIMBAT_SMOKE_ITEM_REPORT")) options.for_testing.item_report_path = items;
  if (const char* times = std::getenv("NIMBAT_SMOKE_FRAME_TIMES")) options.for_testing.frame_times_path = times;
  if (const char* glyphs = std::getenv("NIMBAT_SMOKE_GLYPH_REPORT")) options.for_testing.glyph_report_path = glyphs;
  if (const char* delay = std::getenv("NIMBAT_SMOKE_EXTRACT_DELAY_US")) {
    indexer::set_extraction_delay_for_testing(std::chrono::microseconds(std::atoll(delay)));
  }
}
#endif

constexpr int kDataFolderInUse = 2;

// Tells the user, in the language of the saved UI settings, that another
// copy of the program holds the data folder; a close signal ends the box
// and this copy with it.
void tell_data_folder_in_use(const std::filesystem::path& data_dir) {
  if (const auto storage_folder = toolkit::storage_dir(kAppName)) {
    const toolkit::Storage storage = toolkit::Storage::load_file(*storage_folder / toolkit::kStorageFileName);
    settings::restore_state(&storage);
  }
  show_data_folder_in_use(data_dir);
}

// What an older version left readable by others goes private: the data
// folder, the settings folder, the log folder and its files.
void make_own_folders_private(const std::filesystem::path& data_dir) {
  make_private(data_dir);
  if (const auto storage_folder = toolkit::storage_dir(kAppName)) make_private(*storage_folder);
  make_log_folder_private(std::filesystem::path(kLogDir));
}

int run_main() {
  set_heap_policy();
  install_panic_hook(std::string(kLogDir));

  auto loaded = config::load_config();
  if (!loaded.ok()) {
    quillon::panic("Failed to load configuration, please check config file: " + loaded.error().message);
  }
  const AppConfig config = std::move(loaded).value();

  const LogLevel level = parse_log_level(config.log.level);
  logging::LogWriterGuard log_guard = init_logging(level, config.log.file);

  // Held until the process ends: one program per data folder, claimed
  // before anything in it is read or written.
  const std::filesystem::path data_dir = IndexManager::default_data_dir();
  auto claimed = lock_data_folder(data_dir);
  if (!claimed.ok() && claimed.error().held_elsewhere) {
    logging::warn(logging::kTargetMain, "数据文件夹 {} 正由另一个 Nimbat-AI 使用，本次启动结束",
                  quillon::path_plain(data_dir));
    tell_data_folder_in_use(data_dir);
    return kDataFolderInUse;
  }
  if (!claimed.ok()) {
    // A file system without locks: the program runs as it would alone.
    logging::warn(logging::kTargetMain, "无法锁定数据文件夹 {}: {}", quillon::path_plain(data_dir),
                  claimed.error().error);
  }
  const DataFolderLock data_folder_lock = claimed.ok() ? std::move(claimed).value() : DataFolderLock();
  make_own_folders_private(data_dir);

  check_pdf_library();

  toolkit::NativeOptions options = window_options();
#ifdef NIMBAT_SMOKE_TEST
  apply_smoke_test_hooks(options);
#endif

  const bool filter_dev_dir = config.filter.filter_dev_dir;
  const bool startup = config.refresh.startup;
  auto result = toolkit::run_native(kAppName, std::move(options), [&](toolkit::CreationContext& creation) {
    return create_app(creation, filter_dev_dir, startup);
  });
  if (!result.ok()) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace nimbat::main

int main() {
  // First: a close signal must never find the default handler, which would
  // end the process under its working threads.
  nimbat::main::install_close_signals();
  quillon::set_current_thread_name("main");
  int status = 0;
  // A panic escaping start-up or the event loop has been reported by the
  // hook when run_guarded returns.
  if (quillon::run_guarded([&] { status = nimbat::main::run_main(); })) return 101;
  return status;
}
