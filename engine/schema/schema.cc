/*
 * Reads, writes and looks up the fields of a schema. FieldEntry::read_json keeps the raw text of
 * "type" and "options" until the entry's object has been walked, then decodes the pair, since the
 * options cannot be parsed before the type is known. Schema::read_json feeds the entries to a
 * SchemaBuilder, which numbers them in order of arrival and refuses repeated names. build() moves
 * the list and the name map into a shared constant Inner that the Schema then reads; a Field is an
 * index into that list.
 */
#include "engine/schema/schema.h"

#include "engine/common/json_path.h"
#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/schema/debug_text.h"

namespace quillon {

namespace {

// A "type" or "options" member of an entry, set aside until the entry's
// object is complete.
struct AsideMember {
  bool is_type;
  // A view and not a copy, so the viewed text must outlive the record.
  std::string_view text;
};

// The nested reader counts positions from the start of the captured text, which would mislead in
// the whole document. The position is therefore dropped, and FieldEntry::read_json has the outer
// reader supply one.
JsonResult<FieldType::Code> read_aside_code(std::string_view text) {
  JsonReader reader(text);
  JsonResult<FieldType::Code> code = FieldType::read_code(reader);
  if (!code.ok()) return code.error().without_position();
  return code;
}

JsonResult<FieldType> read_aside_options(FieldType::Code code, std::string_view text) {
  JsonReader reader(text);
  JsonResult<FieldType> field_type = FieldType::read_options(code, reader);
  if (!field_type.ok()) return field_type.error().without_position();
  return field_type;
}

// The members are taken in the order met: the tag is read before the options
// when it comes first, and a second "type" or "options" is refused only once
// the pair before it has been read.
JsonResult<FieldType> read_type_and_options(const std::vector<AsideMember>& aside) {
  size_t next = 0;
  auto take = [&]() -> const AsideMember* { return next < aside.size() ? &aside[next++] : nullptr; };
  // Looks for a third member after a good pair. For type, options, type the answer is duplicate
  // field "type", but only if the first two were decoded without error.
  auto no_more = [&](FieldType field_type) -> JsonResult<FieldType> {
    if (const AsideMember* extra = take()) {
      return JsonError::duplicate_field(extra->is_type ? "type" : "options");
    }
    return field_type;
  };

  const AsideMember* first = take();
  if (first == nullptr) return JsonError::missing_field("type");
  const AsideMember* second = nullptr;
  if (first->is_type) {
    // Decoded before looking for the options, so a bad tag is reported even when the options are
    // missing.
    QUILLON_TRY_ASSIGN(const FieldType::Code code, read_aside_code(first->text));
    second = take();
    if (second == nullptr) return JsonError::missing_field("options");
    if (second->is_type) return JsonError::duplicate_field("type");
    QUILLON_TRY_ASSIGN(FieldType field_type, read_aside_options(code, second->text));
    return no_more(std::move(field_type));
  }
  // Options came first and cannot be decoded yet. A missing type or a second options is thus
  // reported without their content being examined.
  second = take();
  if (second == nullptr) return JsonError::missing_field("type");
  if (!second->is_type) return JsonError::duplicate_field("options");
  QUILLON_TRY_ASSIGN(const FieldType::Code code, read_aside_code(second->text));
  QUILLON_TRY_ASSIGN(FieldType field_type, read_aside_options(code, first->text));
  return no_more(std::move(field_type));
}

std::string already_exists_message(std::string_view name) {
  return "Field already exists in schema " + std::string(name);
}

}  // namespace

// ---- FieldEntry ----

std::string FieldEntry::debug_string(bool alternate) const {
  return debug_text::record("FieldEntry",
                            {{"name", quote_text(name_)}, {"field_type", field_type_.debug_string(alternate)}},
                            alternate);
}

void FieldEntry::write_json(JsonWriter& writer) const {
  writer.begin_object();
  writer.key("name");
  writer.write_string(name_);
  // Adds the "type" and "options" members to the object opened here.
  field_type_.write_json(writer);
  writer.end_object();
}

JsonResult<FieldEntry> FieldEntry::read_json(JsonReader& reader) {
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  if (kind != JsonKind::kObject) return reader.invalid_type_here("struct FieldEntry");
  QUILLON_TRY(reader.begin_object());
  // Taken just inside the opening brace, so that a later comparison tells whether an error arose
  // at this level or within a nested value.
  const size_t depth = reader.depth();
  // A lambda, so that the early returns of the macros end up in `entry` and pass through the one
  // error path below.
  auto body = [&]() -> JsonResult<FieldEntry> {
    std::optional<std::string> name;
    std::vector<AsideMember> aside;
    while (true) {
      QUILLON_TRY_ASSIGN(const std::optional<std::string> key, reader.next_key());
      if (!key) break;
      if (*key == "name") {
        if (name) return JsonError::duplicate_field("name");
        QUILLON_TRY_ASSIGN(name, reader.read_string());
        continue;
      }
      // Every other member is read in full, as it would be if it were kept.
      QUILLON_TRY_ASSIGN(const std::string_view text, reader.capture_value());
      if (*key == "type" || *key == "options") aside.push_back(AsideMember{*key == "type", text});
    }
    // Checked before the set-aside members are decoded, so a missing name wins over a bad type.
    if (!name) return JsonError::missing_field("name");
    QUILLON_TRY_ASSIGN(FieldType field_type, read_type_and_options(aside));
    return FieldEntry(std::move(*name), std::move(field_type));
  };
  JsonResult<FieldEntry> entry = body();
  if (!entry.ok()) {
    // Errors of the record logic land after the closing brace when it comes
    // next, as the reader's other records place theirs.
    if (reader.depth() == depth) (void)reader.end();
    return reader.fix_position(std::move(entry).error());
  }
  QUILLON_TRY(reader.end());
  return entry;
}

// ---- Schema ----

Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

// Matches the whole name literally; dots and backslashes have no special meaning here.
Result<Field> Schema::get_field(std::string_view field_name) const {
  const auto it = inner_->fields_map.find(field_name);
  if (it == inner_->fields_map.end()) return QuillonError::field_not_found(std::string(field_name));
  return it->second;
}

// Tries the whole path, then ever shorter prefixes, so the longest matching field name wins. With
// only a field "a", the path "a.b.c" is tried as "a.b" and then "a", which leaves "b.c". The
// remainder is a view into the caller's path and lives no longer than it.
std::optional<std::pair<Field, std::string_view>> Schema::find_field_by_path(std::string_view path) const {
  const FieldsMap& map = inner_->fields_map;
  if (const auto it = map.find(path); it != map.end()) return std::pair(it->second, std::string_view());

  std::vector<size_t> split_points;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;  // the escaped byte, whatever it is, is ordinary
    } else if (path[i] == '.') {
      split_points.push_back(i);
    }
  }
  for (auto point = split_points.rbegin(); point != split_points.rend(); ++point) {
    const std::string_view prefix = path.substr(0, *point);
    const std::string_view rest = path.substr(*point + 1);
    // The prefix as written is tried first, then its segments joined with plain dots.
    if (const auto it = map.find(prefix); it != map.end()) return std::pair(it->second, rest);
    std::string unescaped;
    bool first = true;
    for (const std::string& segment : split_json_path(prefix)) {
      if (!first) unescaped += '.';
      first = false;
      unescaped += segment;
    }
    if (const auto it = map.find(unescaped); it != map.end()) return std::pair(it->second, rest);
  }
  return std::nullopt;
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  const std::vector<FieldEntry>& fields = inner_->fields;
  // An id taken from a different schema may be out of range here, and that stops the program
  // instead of returning an error.
  if (field.field_id() >= fields.size()) {
    panic("index out of bounds: the len is " + std::to_string(fields.size()) + " but the index is " +
          std::to_string(field.field_id()));
  }
  return fields[field.field_id()];
}

void Schema::write_json(JsonWriter& writer) const {
  writer.begin_array();
  // Written in id order, so reading the array back assigns the same ids.
  for (const FieldEntry& entry : inner_->fields) entry.write_json(writer);
  writer.end_array();
}

JsonResult<Schema> Schema::read_json(JsonReader& reader) {
  SchemaBuilder builder;
  QUILLON_TRY(read_sequence(
      reader,
      [&]() -> JsonResult<void> {
        QUILLON_TRY_ASSIGN(FieldEntry entry, FieldEntry::read_json(reader));
        std::string name = entry.name();
        // A file may repeat a name; that is damaged input, not a broken
        // invariant of the program, so it is refused rather than asserted.
        if (!builder.try_add_field(std::move(entry))) return JsonError::custom(already_exists_message(name));
        return {};
      },
      "struct Schema"));
  return std::move(builder).build();
}

// ---- SchemaBuilder ----

Field SchemaBuilder::add_field(FieldEntry entry) {
  // Copied because the entry is moved away before the message may need its name.
  std::string name = entry.name();
  const std::optional<Field> field = try_add_field(std::move(entry));
  if (!field) panic(already_exists_message(name));
  return *field;
}

std::optional<Field> SchemaBuilder::try_add_field(FieldEntry entry) {
  if (fields_map_.find(std::string_view(entry.name())) != fields_map_.end()) return std::nullopt;
  // The id is the position the entry is about to take: 0 for the first, 1 for the second. A
  // refused duplicate uses up no id.
  const Field field(static_cast<uint32_t>(fields_.size()));
  // Must come before the move below, which gives away the entry's name.
  fields_map_.emplace(entry.name(), field);
  fields_.push_back(std::move(entry));
  return field;
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  // Moved-from containers have unspecified contents; clearing leaves the builder definitely empty.
  fields_.clear();
  fields_map_.clear();
  return Schema(std::move(inner));
}

}  // namespace quillon
