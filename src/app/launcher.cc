/*
 * Builds argument vectors for desktop helper programs from a document's path and runs them on
 * worker threads. The builders end in file_uri, which escapes a path that absolute() has resolved.
 * The entry points at the bottom capture their input by value and hand it to in_background, where
 * run_and_wait starts the child and reaps it. Exit codes matter only to show_in_folder, which uses
 * them to choose its fallback.
 */
#include "src/app/launcher.h"

#include <errno.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "src/app/app.h"
#include "src/main/child_process.h"

namespace nimbat::app {

namespace {

std::string absolute(std::string_view path) {
  // The error_code overload does not throw; on failure the path goes back unchanged. Normalizing
  // is textual and follows no symbolic links: "/a/b/../c.txt" becomes "/a/c.txt".
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  return ec ? std::string(path) : p.lexically_normal().string();
}

// Starts the work on a thread of its own (the programs may take their time,
// and each must be waited for so that it leaves no zombie).
void in_background(std::string name, std::function<void()> work) { spawn_worker(std::move(name), std::move(work)); }

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  // Letters, digits and "/-._~" stay; every other byte is percent-encoded.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space, 0x20, becomes "%20". `c` must stay
      // unsigned, or bytes from 0x80 up would index outside kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string document_uri(std::string_view path) { return file_uri(absolute(path)); }

bool starts_a_program(std::string_view path) {
  std::string extension = std::filesystem::path(std::string(path)).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".desktop";
}

std::vector<std::string> open_folder_command(std::string_view path) {
  // Resolved before parent_path, because a bare name such as "a.txt" has an empty parent.
  const std::filesystem::path folder = std::filesystem::path(absolute(path)).parent_path();
  return {"xdg-open", file_uri(folder.string())};
}

std::vector<std::string> open_file_command(std::string_view path) {
  if (starts_a_program(path)) return open_folder_command(path);
  return {"xdg-open", document_uri(path)};
}

std::vector<std::string> show_in_folder_command(std::string_view path) {
  // dbus-send waits for an answer only with --print-reply; without it a failed call would still
  // exit with 0 and the fallback would not run. It also splits arrays at commas, so file_uri's
  // "%2C" keeps such a path one element.
  return {"dbus-send",
          "--session",
          "--print-reply",
          "--reply-timeout=5000",
          "--dest=org.freedesktop.FileManager1",
          "--type=method_call",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + document_uri(path),
          "string:"};
}

int run_and_wait(const std::vector<std::string>& argv) {
  const std::optional<pid_t> pid = main::spawn_quietly(argv);
  if (!pid) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs; returning then would leave it
  // unreaped.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void open_with_default_app(const std::string& path) {
  // The command is built on the calling thread, so a relative path is resolved before this
  // returns.
  in_background("open-file", [command = open_file_command(path)] { run_and_wait(command); });
}

void show_in_folder(const std::string& path) {
  in_background("show-in-folder", [path] {
    // Covers both a failing call and the -1 of a dbus-send that could not be started.
    if (run_and_wait(show_in_folder_command(path)) != 0) run_and_wait(open_folder_command(path));
  });
}

void open_link(const std::string& url) {
  in_background("open-link", [url] { run_and_wait({"xdg-open", url}); });
}

}  // namespace nimbat::app
