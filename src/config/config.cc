/*
 * Turns TOML text into an AppConfig and back, and reads and writes the file that holds it. Loading
 * creates the file with the defaults if it is absent, then reads it, checks its encoding and
 * parses it. Parsing describes each section as a list of fields whose readers write straight into
 * the config being built, and one generic routine walks those lists for tables and arrays alike.
 * The first error ends the work and is returned in place of a config.
 */
#include "src/config/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/text_forms.h"
#include "engine/json/json_reader.h"
#include "src/main/file_io.h"

namespace nimbat {

AppConfig AppConfig::defaults() {
  AppConfig config;
  config.log.level = "info";
  config.log.file = "nimbat.log";
  config.filter.filter_dev_dir = false;
  config.refresh.startup = true;
  return config;
}

namespace config {

namespace {

using quillon::Unexpected;

std::string position_suffix(const toml::node& node) {
  const auto begin = node.source().begin;
  if (begin.line == 0) return {};
  return fmt::format(" at line {} column {}", begin.line, begin.column);
}

ConfigError error_at(const toml::node& node, std::string message) {
  return ConfigError{std::move(message) + position_suffix(node)};
}

// How the value is named in an invalid-type message.
Unexpected describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return Unexpected::string(node.as_string()->get());
    case toml::node_type::integer:
      return Unexpected::signed_integer(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Unexpected::floating(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Unexpected::boolean(node.as_boolean()->get());
    case toml::node_type::array:
      return Unexpected::sequence();
    case toml::node_type::table:
      return Unexpected::map();
    default:
      return Unexpected::other("datetime");
  }
}

ConfigError invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node).text(), expected));
}

using FieldReader = std::function<std::optional<ConfigError>(const toml::node&)>;

struct Field {
  std::string_view name;
  bool required;
  FieldReader read;
};

// The reader keeps a reference to `out`, which must outlive it. On a wrong type `out` is left as
// it was.
FieldReader string_field(std::string& out) {
  return [&out](const toml::node& node) -> std::optional<ConfigError> {
    if (!node.is_string()) return invalid_type(node, "a string");
    out = node.as_string()->get();
    return std::nullopt;
  };
}

FieldReader bool_field(bool& out) {
  return [&out](const toml::node& node) -> std::optional<ConfigError> {
    // Nothing is converted: the string "yes" or the integer 1 is an error here, not a true.
    if (!node.is_boolean()) return invalid_type(node, "a boolean");
    out = node.as_boolean()->get();
    return std::nullopt;
  };
}

// Orders by line, then by column, so that values of an inline table on one line are still told
// apart.
bool before(const toml::node& a, const toml::node& b) {
  const auto pa = a.source().begin;
  const auto pb = b.source().begin;
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// A record given as a table (fields by name, in the order they stand in the
// document, unknown keys ignored) or as an array (fields by position).
std::optional<ConfigError> read_record(const toml::node& node, std::string_view expected,
                                       std::span<const Field> fields) {
  if (const toml::table* table = node.as_table()) {
    std::vector<std::pair<const toml::node*, const Field*>> present;
    for (const Field& field : fields) {
      if (const toml::node* value = table->get(field.name)) present.emplace_back(value, &field);
    }
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return before(*a.first, *b.first); });
    for (const auto& [value, field] : present) {
      if (auto err = field->read(*value)) return err;
    }
    // Runs after the values present have been read, so a wrong type wins over a missing field: a
    // log table holding only `level = 3` reports the integer, not the absent `file`.
    for (const Field& field : fields) {
      if (field.required && !table->contains(field.name)) {
        return error_at(node, fmt::format("missing field `{}`", field.name));
      }
    }
    return std::nullopt;
  }
  if (const toml::array* array = node.as_array()) {
    // Goes by the field list, not by the array, so surplus elements are never looked at: in
    // ["debug", "my.log", 7] the 7 is ignored.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= array->size()) {
        // The positions after this one are past the end as well, so the remaining fields keep the
        // values they had.
        if (!fields[i].required) break;
        return error_at(node, fmt::format("invalid length {}, expected {} with {} elements", array->size(), expected,
                                          fields.size()));
      }
      if (auto err = fields[i].read(*array->get(i))) return err;
    }
    return std::nullopt;
  }
  return invalid_type(node, expected);
}

// The lossy conversion replaces malformed sequences, so text that comes out unchanged had none.
bool is_valid_utf8(std::string_view bytes) { return quillon::lossy_utf8(bytes) == bytes; }

}  // namespace

quillon::Result<AppConfig, ConfigError> parse_config(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto begin = e.source().begin;
    return ConfigError{fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column)};
  }

  // The member initializers supply what the optional sections leave out: filter_dev_dir false and
  // startup true. The level and the file start empty, but both are required below.
  AppConfig config;
  const toml::node* log = document.get("log");
  // Checked ahead of the sections, so a document without `log` gets this message even if its
  // `filter` is malformed too.
  if (!log) return ConfigError{"missing field `log`"};
  // The readers made here refer to fields of the local `config`, and the sections below hold spans
  // over these arrays, so all of them have to stay in place until the loop has finished.
  const Field log_fields[] = {{"level", true, string_field(config.log.level)},
                              {"file", true, string_field(config.log.file)}};
  const Field filter_fields[] = {{"filter_dev_dir", false, bool_field(config.filter.filter_dev_dir)}};
  const Field refresh_fields[] = {{"startup", false, bool_field(config.refresh.startup)}};

  // Keys are taken in document order, as a streaming reader meets them.
  struct Section {
    const toml::node* node;
    std::string_view expected;
    std::span<const Field> fields;
  };
  std::vector<Section> sections{{log, "struct Log", log_fields}};
  if (const toml::node* filter = document.get("filter")) {
    sections.push_back({filter, "struct FilterConfig", filter_fields});
  }
  if (const toml::node* refresh = document.get("refresh")) {
    sections.push_back({refresh, "struct RefreshConfig", refresh_fields});
  }
  // Same rule as for the fields within a record: a `filter = 1` written above the log table is
  // reported before anything wrong in that table.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return before(*a.node, *b.node); });
  for (const Section& section : sections) {
    if (auto err = read_record(*section.node, section.expected, section.fields)) return *err;
  }
  return config;
}

namespace {

// Writes `text` as a quoted TOML basic string, so that parsing it gives the same characters back.
void append_toml_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a byte of a multi-byte UTF-8 character is negative and would pass the
    // `< 0x20` test below; as unsigned it is 0x80 or more and is copied as it is.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string serialize_config(const AppConfig& config) {
  std::string out = "[log]\nlevel = ";
  append_toml_string(out, config.log.level);
  out += "\nfile = ";
  append_toml_string(out, config.log.file);
  out += "\n\n[filter]\nfilter_dev_dir = " + bool_text(config.filter.filter_dev_dir);
  out += "\n\n[refresh]\nstartup = " + bool_text(config.refresh.startup) + "\n";
  return out;
}

quillon::Result<void, ConfigError> save_config(const AppConfig& config, const std::filesystem::path& file) {
  auto written = write_file_atomically(file, serialize_config(config), kUserFileMode);
  if (!written.ok()) return ConfigError{written.error().to_string()};
  return {};
}

quillon::Result<AppConfig, ConfigError> load_config_from(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Copied at once, since later library calls may overwrite errno.
    const int code = errno;
    // Only a file that is not there gets the defaults; anything else (no
    // permission, a broken path) is reported and the user's file left alone.
    if (code != ENOENT) return ConfigError{quillon::IoError::from_os(code).to_string()};
    QUILLON_TRY(save_config(AppConfig::defaults(), file));
    std::fputs(("Created default configuration file: " + file.string() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  // A file just created is read back as well, so the first start and later ones build their config
  // by the same path.
  auto text = read_whole_file(file);
  if (!text.ok()) return ConfigError{text.error().to_string()};
  // Checked before parsing, so that a file saved as UTF-16, for example, gets this message and not
  // a syntax error.
  if (!is_valid_utf8(*text)) return ConfigError{"stream did not contain valid UTF-8"};
  return parse_config(*text);
}

quillon::Result<AppConfig, ConfigError> load_config() { return load_config_from(std::filesystem::path(kConfigFile)); }

}  // namespace config
}  // namespace nimbat
