// Handing a document to the desktop: opening it with its default
// application, showing it selected in the file manager, opening a link.
//
// Every program is started with an argument vector, never through a
// shell, so no character of a path can change what runs. The document goes
// to `xdg-open` as an absolute "file://" URI: a name beginning with "-"
// cannot be read as an option, and the launcher opens the file with the
// application of its type (a script opens in the text editor; it is not
// run). Desktop launcher files (".desktop") would start the program they
// name when opened, so for those the folder is shown instead.
//
// Showing a file in the file manager asks the desktop's file manager over
// D-Bus (org.freedesktop.FileManager1.ShowItems, through `dbus-send`) and,
// when that fails, opens the containing folder with `xdg-open`.
//
// The calls return at once: the programs run and are waited for on a
// thread of their own, and their failures are not reported (nothing
// visible happens, as when no file manager is installed).
//
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbat::app {

// The argument vectors the launcher uses, for the tests.
std::string file_uri(std::string_view absolute_path);
// The "file://" URI by which the document at `path` is handed over: its
// absolute path, every byte but letters, digits and "/-._~" percent-escaped,
// so that it names the file whatever bytes its name holds.
std::string document_uri(std::string_view path);
std::vector<std::string> open_file_command(std::string_view path);
std::vector<std::string> show_in_folder_command(std::string_view path);
std::vector<std::string> open_folder_command(std::string_view path);
// Whether opening `path` would start a program rather than show a document.
bool starts_a_program(std::string_view path);

// Opens the document at `path` with its default application.
void open_with_default_app(const std::string& path);
// Shows the document at `path` selected in its folder.
void show_in_folder(const std::string& path);
// Opens a web or mail link with its default handler.
void open_link(const std::string& url);

// Runs `argv` and waits for it: its exit status, or -1 when it could not
// be started or did not exit normally.
int run_and_wait(const std::vector<std::string>& argv);

}  // namespace nimbat::app
