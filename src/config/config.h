// "app_config.toml": what must be known before the main window opens.
//
//   [log]
//   level = "info"
//   file = "nimbat.log"
//
//   [filter]
//   filter_dev_dir = false
//
//   [refresh]
//   startup = true
//
// Read once at start-up by `config::load_config`; the settings window
// rewrites it (through `config::save_config`) when the log level changes,
// which takes effect at the next start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace nimbat {

struct Log {
  // Interpreted by main::parse_log_level; anything unknown counts as info.
  std::string level;
  // Name prefix of the daily log files.
  std::string file;
};

struct FilterConfig {
  // The folder indexer skips development and cache folders when true.
  bool filter_dev_dir = false;
};

struct RefreshConfig {
  // Every registered index whose folder exists is updated when the main
  // window is built.
  bool startup = true;
};

struct AppConfig {
  Log log;
  FilterConfig filter;
  RefreshConfig refresh;

  // level "info", file "nimbat.log", filter_dev_dir false, startup true.
  static AppConfig defaults();
};

struct ConfigError {
  // The file system's error text, or the TOML reader's message.
  std::string message;
};

namespace config {

// Relative to the working directory.
inline constexpr std::string_view kConfigFile = "app_config.toml";

// Reads kConfigFile; see load_config_from.
quillon::Result<AppConfig, ConfigError> load_config();

// Reads `file`. Only when it does not exist is it created with the defaults
// (and "Created default configuration file: <file>" printed on standard
// output); any other failure to inspect or read it is returned and the file
// is left alone.
quillon::Result<AppConfig, ConfigError> load_config_from(const std::filesystem::path& file);

// Maps a TOML document onto AppConfig: `log` required (a table, or an array
// of at least the level and the file), `filter` and `refresh` optional,
// unknown keys ignored, values strictly typed. Mapping errors read like
// "missing field `level`" or "invalid type: string \"yes\", expected a
// boolean", followed by the position of the value when it is known.
quillon::Result<AppConfig, ConfigError> parse_config(std::string_view text);

// The file's text: three tables in the order log, filter, refresh, one
// "key = value" line per field, an empty line between tables, ending in a
// line feed.
std::string serialize_config(const AppConfig& config);

// Replaces `file` with the text of `config`, atomically.
quillon::Result<void, ConfigError> save_config(const AppConfig& config,
                                               const std::filesystem::path& file = kConfigFile);

}  // namespace config
}  // namespace nimbat
