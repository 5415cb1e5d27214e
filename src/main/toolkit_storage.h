// The GUI toolkit's per-user key-value storage: text values by key, kept in
// one JSON file in the application's folder under $XDG_CONFIG_HOME (by
// default ~/.config). The toolkit loads it before the application object is
// built, lets the application write its entries every 30 seconds and at
// exit, and replaces the file atomically after each of those saves.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace nimbat::toolkit {

inline constexpr std::string_view kStorageFileName = "app.json";

class Storage {
 public:
  std::optional<std::string> get_string(std::string_view key) const;
  void set_string(std::string_view key, std::string value);
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

  // A pretty-printed JSON object of texts.
  std::string to_json() const;
  // Nothing when the text is not such an object.
  static std::optional<Storage> from_json(std::string_view text);

  // The storage of `file`; a missing, unreadable or damaged file gives an
  // empty storage (the UI settings then fall back to their defaults).
  static Storage load_file(const std::filesystem::path& file);
  // Creates the folder when missing and replaces `file` atomically; both
  // are the user's alone (0700 and 0600), like the data folder.
  quillon::Result<void, quillon::IoError> save_file(const std::filesystem::path& file) const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// The storage folder of `app_name`: $XDG_CONFIG_HOME/<app_name>, else
// $HOME/.config/<app_name>; nothing when neither is known (no storage).
std::optional<std::filesystem::path> storage_dir(std::string_view app_name);

}  // namespace nimbat::toolkit
