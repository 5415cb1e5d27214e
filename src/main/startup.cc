#include "src/main/startup.h"

#include <SDL.h>
#include <malloc.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/common/text_forms.h"
#include "engine/common/thread.h"
#include "src/main/app_icon.h"
#include "src/main/close_signals.h"
#include "src/main/logging.h"
#include "src/main/pdf_library.h"
#include "src/main/ui_state.h"

namespace nimbat::main {

void set_heap_policy() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

std::optional<std::string> program_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}

std::string missing_pdf_library_message(std::string_view error, std::string_view program_dir) {
  return fmt::format(
      "未找到 {}（{}）—— PDF 文件内容将无法索引。\n请将 {} 放到程序目录：{}，或运行 "
      "scripts/download_pdfium.sh（macOS/Linux）/ scripts/download_pdfium.ps1（Windows）重新获取。",
      pdf::kLibraryName, error, pdf::kLibraryName, program_dir);
}

void check_pdf_library() {
  const auto dir = program_dir();
  if (dir) pdf::set_pdfium_dir(*dir);
  auto library = pdf::library();
  if (library.ok()) return;
  logging::warn(logging::kTargetMain, "{}", missing_pdf_library_message(library.error(), dir.value_or("")));
}

std::string_view window_title() { return ui_is_english() ? kTitleEn : kTitleZh; }

std::string_view data_folder_in_use_title() { return ui_is_english() ? kInUseTitleEn : kInUseTitleZh; }

std::string data_folder_in_use_text(std::string_view data_dir) {
  return fmt::format(fmt::runtime(ui_is_english() ? kInUseTextEn : kInUseTextZh), data_dir);
}

void show_data_folder_in_use(const std::filesystem::path& data_dir) {
  const std::string title(data_folder_in_use_title());
  const std::string text = data_folder_in_use_text(quillon::path_plain(data_dir));
  // The folder's path is shown as it is, never read as markup.
  if (run_until_close_signal({"zenity", "--info", "--no-wrap", "--no-markup", "--title", title, "--text", text}) !=
      ProgramEnd::kNotStarted) {
    return;
  }
  // The window shell's own box waits in its own event loop, which nothing
  // can end from outside: it waits on a thread of its own, and at a close
  // signal it is left to go with the process (its window closes with the
  // process's connection to the display).
  auto box_closed = std::make_shared<std::atomic<bool>>(false);
  auto box = quillon::spawn_thread("in-use-box", [title, text, box_closed] {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), text.c_str(), nullptr);
    box_closed->store(true, std::memory_order_release);
  });
  if (!box.ok()) return;
  while (!box_closed->load(std::memory_order_acquire) && !close_signal_received()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (box_closed->load(std::memory_order_acquire)) {
    box->join();
  } else {
    box->detach();
  }
}

toolkit::IconData decode_app_icon() {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(kAppIconPng.data(), static_cast<int>(kAppIconPng.size()), &width, &height,
                                          &channels, 4);
  if (!pixels) return {};
  toolkit::IconData icon;
  icon.width = width;
  icon.height = height;
  icon.rgba.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
  stbi_image_free(pixels);
  return icon;
}

toolkit::NativeOptions window_options() {
  toolkit::NativeOptions options;
  // Nothing has set the language yet at start-up, so the window opens with
  // the Chinese title; App::new sets the restored language's title.
  options.title = std::string(window_title());
  options.inner_width = 1280;
  options.inner_height = 800;
  options.min_inner_width = 900;
  options.min_inner_height = 600;
  options.icon = decode_app_icon();
  return options;
}

}  // namespace nimbat::main
