// The pieces of the start-up sequence that `main` runs in order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/main/toolkit.h"

namespace nimbat::main {

// The toolkit's application name, also the name of its storage folder.
inline constexpr std::string_view kAppName = "Nimbat-AI";
inline constexpr std::string_view kTitleZh = "Nimbat-AI 文件索引与搜索系统";
inline constexpr std::string_view kTitleEn = "Nimbat-AI File Index & Search System";

// The window title of the language in UI_LANGUAGE.
std::string_view window_title();

// The message box of a start on a data folder that another running copy of
// the program holds, in the language of UI_LANGUAGE.
inline constexpr std::string_view kInUseTitleZh = "Nimbat-AI 已在运行";
inline constexpr std::string_view kInUseTitleEn = "Nimbat-AI is already running";
inline constexpr std::string_view kInUseTextZh = "Nimbat-AI 已经打开，正在使用数据文件夹：\n{}\n\n请切换到已打开的窗口。";
inline constexpr std::string_view kInUseTextEn =
    "Nimbat-AI is already open and using the data folder:\n{}\n\nSwitch to the window that is open.";
std::string_view data_folder_in_use_title();
std::string data_folder_in_use_text(std::string_view data_dir);
// Shows that box and waits until it is closed, or until a close signal
// (close_signals.h) arrives, which closes it. The box is the desktop's
// dialog program (zenity), else the window shell's own; nothing when no
// display can be reached.
void show_data_folder_in_use(const std::filesystem::path& data_dir);

// Fixes the allocator's thresholds for a program that stays open all day.
// Left to itself, glibc raises them each time a large block is freed (up to
// 32 MB for a block of its own mapping, 64 MB for free memory kept at the
// top of a heap), so once a font file or a long document has been freed,
// blocks of that size come from the heaps and stay resident after their
// release, and a worker thread's heap keeps its free top. Fixed: blocks of
// 256 KiB and more get mappings of their own, returned when freed, and
// heaps keep at most 1 MiB of free memory on top. First thing in `main`.
void set_heap_policy();

// The folder of the running program, when it can be found.
std::optional<std::string> program_dir();

// Records the program's folder as the place of the PDF library and loads
// the library once; a failure is one warning, and start-up goes on.
void check_pdf_library();

// The warning for a PDF library that could not be loaded.
std::string missing_pdf_library_message(std::string_view error, std::string_view program_dir);

// The main window: titled by UI_LANGUAGE, 1280 x 800, at least 900 x 600,
// with the application icon.
toolkit::NativeOptions window_options();

// The embedded 32 x 32 icon as RGBA pixels; empty when it cannot be decoded.
toolkit::IconData decode_app_icon();

}  // namespace nimbat::main
