// Schema: the fixed list of fields of one index.
//
// Each field has a name and a FieldType with its options; its Field id is
// its position in the list. A schema is chosen when the index is created,
// written into "meta.json" and read back whenever the index is opened; it
// never changes afterwards.
//
// Thread safety: a Schema is immutable and its copies share one body by
// reference count, so it is passed between threads freely. A SchemaBuilder
// belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "engine/schema/field.h"
#include "engine/schema/field_type.h"

namespace quillon {

// One field of a schema.
class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType field_type) : name_(std::move(name)), field_type_(std::move(field_type)) {}

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return field_type_; }

  bool is_indexed() const { return field_type_.is_indexed(); }
  bool is_fast() const { return field_type_.is_fast(); }
  bool is_stored() const { return field_type_.is_stored(); }
  bool has_fieldnorms() const { return field_type_.has_fieldnorms(); }

  // FieldEntry { name: "title", field_type: Str(TextOptions { ... }) }; the
  // alternate form puts each member on its own indented line.
  std::string debug_string(bool alternate = false) const;
  std::ostream& fmt(std::ostream& out, bool alternate = false) const { return out << debug_string(alternate); }

  // {"name": ..., "type": ..., "options": {...}}
  void write_json(JsonWriter& writer) const;
  // An object with a string "name" and the "type" and "options" members, in
  // any order; other members are ignored. "type" and "options" are set aside
  // until the object is complete and then read, the tag first, so their
  // errors (without a position of their own) are placed after the object.
  static JsonResult<FieldEntry> read_json(JsonReader& reader);

  bool operator==(const FieldEntry&) const = default;

 private:
  std::string name_;
  FieldType field_type_;
};

class Schema {
 public:
  // A schema without fields.
  Schema();

  // The field of exactly this name (case-sensitive), or FieldNotFound.
  Result<Field> get_field(std::string_view field_name) const;

  // Resolves a field name that may be followed by a dotted JSON path: the
  // whole text when it is a field name (with an empty rest), else the
  // longest prefix ending before an unescaped "." that is a field name,
  // either as written or with its escapes removed; the rest is the text after
  // that ".", as written (a view into `path`). Nothing when no prefix
  // matches.
  std::optional<std::pair<Field, std::string_view>> find_field_by_path(std::string_view path) const;

  // REQUIRES: `field` belongs to this schema; an id beyond it stops the
  // thread.
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name(); }
  // In field-id order.
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  size_t num_fields() const { return inner_->fields.size(); }

  // A JSON array with one entry object per field, in field-id order.
  void write_json(JsonWriter& writer) const;
  // The reverse of write_json; field ids follow the array order. A field
  // name given twice fails with "Field already exists in schema {name}".
  static JsonResult<Schema> read_json(JsonReader& reader);

  // Same fields in the same order.
  bool operator==(const Schema& other) const {
    return inner_ == other.inner_ || inner_->fields == other.inner_->fields;
  }

 private:
  friend class SchemaBuilder;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  using FieldsMap = std::unordered_map<std::string, Field, NameHash, std::equal_to<>>;

  struct Inner {
    std::vector<FieldEntry> fields;
    FieldsMap fields_map;
  };

  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Appends `entry` and returns its Field, the number of entries before it.
  // A name already present is a programming error: the thread stops with
  // "Field already exists in schema {name}".
  Field add_field(FieldEntry entry);

  // Moves the entries into a new shared Schema.
  Schema build() &&;

 private:
  friend class Schema;

  // add_field for entries read from a file: nothing when the name is taken.
  std::optional<Field> try_add_field(FieldEntry entry);

  std::vector<FieldEntry> fields_;
  Schema::FieldsMap fields_map_;
};

}  // namespace quillon
