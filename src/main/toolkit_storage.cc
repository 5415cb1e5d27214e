/*
 * Holds text entries in a sorted map and moves them to and from a JSON file. Saving renders the
 * whole map with to_json and passes the text to the atomic writer. Loading reads the whole file
 * and parses it with from_json, so a file counts entirely or not at all.
 */
#include "src/main/toolkit_storage.h"

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "src/main/data_folder.h"
#include "src/main/file_io.h"

namespace nimbat::toolkit {

std::optional<std::string> Storage::get_string(std::string_view key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Storage::set_string(std::string_view key, std::string value) {
  entries_.insert_or_assign(std::string(key), std::move(value));
}

std::string Storage::to_json() const {
  quillon::JsonWriter writer(quillon::JsonWriter::Style::kPretty);
  writer.begin_object();
  // The map iterates in key order, so equal entries give the same text whatever order they were
  // set in.
  for (const auto& [key, value] : entries_) {
    writer.key(key);
    writer.write_string(value);
  }
  writer.end_object();
  return writer.take_text() + "\n";
}

std::optional<Storage> Storage::from_json(std::string_view text) {
  quillon::JsonReader reader(text);
  Storage storage;
  if (!reader.begin_object().ok()) return std::nullopt;
  for (;;) {
    auto key = reader.next_key();
    if (!key.ok()) return std::nullopt;
    // A successful read without a key marks the end of the object.
    if (!key->has_value()) break;
    auto value = reader.read_string();
    if (!value.ok()) return std::nullopt;
    storage.entries_.insert_or_assign(std::move(**key), std::move(*value));
  }
  // Text after the closing brace, as in {"a": "b"} x, rejects the whole input, entries already
  // read included.
  if (!reader.end().ok() || !reader.end_of_input().ok()) return std::nullopt;
  return storage;
}

Storage Storage::load_file(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text.ok()) return Storage();
  return from_json(*text).value_or(Storage());
}

quillon::Result<void, quillon::IoError> Storage::save_file(const std::filesystem::path& file) const {
  // The settings folder is its user's alone, like the data folder.
  if (auto created = main::create_private_dirs(file.parent_path()); !created.ok()) {
    return quillon::IoError(quillon::IoErrorKind::kOther, created.error());
  }
  return write_file_atomically(file, to_json(), kPrivateFileMode);
}

std::optional<std::filesystem::path> storage_dir(std::string_view app_name) {
  auto base = xdg_base_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / app_name;
}

}  // namespace nimbat::toolkit
