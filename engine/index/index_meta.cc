/*
 * Turns an index's meta record into JSON text and back, and moves that text through a Directory.
 * On load the bytes are checked as UTF-8, then parsed by nested read functions that share one
 * JsonReader, and the first error ends the parse. Only once the whole text is accepted does track
 * turn the plain segment records into inventory handles, so a refused file registers nothing. On
 * save the complete text is built and checked in memory before the directory is synced and the
 * file replaced.
 */
#include "engine/index/index_meta.h"

#include <set>
#include <span>
#include <utility>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/text_forms.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace quillon {

namespace {

// Indexed by position: 0 goes with kNone and 1 with kLz4. compressor_name writes from this array
// and the unknown-variant error lists it, but read_compressor compares against its own literals,
// so a new name has to go into both.
constexpr std::string_view kCompressorNames[] = {"none", "lz4"};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  // Plain char may be signed, in which case a byte such as 0xE6 would be negative and miss every
  // range test below.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // These bounds apply to the second byte alone, where overlong forms, surrogates and values
    // past U+10FFFF show themselves. For example, ED A0 80 would encode U+D800; the lead ED lowers
    // hi to 0x9F, so A0 is refused.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads of p[i + 1] and beyond. The subtraction cannot wrap because i < n
    // holds here, whereas i + len would have to be checked against n separately.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// ---- Reading ----

JsonResult<Compressor> read_compressor(JsonReader& reader) {
  QUILLON_TRY_ASSIGN(const std::string name, reader.read_string());
  if (name == "none") return Compressor::kNone;
  if (name == "lz4") return Compressor::kLz4;
  // A file of an index built with zstd blocks: say why it cannot be read
  // rather than that the name is unknown.
  if (name.starts_with("zstd")) {
    return JsonError::custom("unsupported variant `zstd`, please enable Quillon's `zstd-compression` feature");
  }
  // Returned without a position of its own; the enclosing record supplies one, so the error points
  // at the end of the settings object and not at the name.
  return JsonError::unknown_variant(name, kCompressorNames);
}

JsonResult<IndexSettings> read_index_settings(JsonReader& reader) {
  // The callback gets an index into this array, so the case numbers must follow its order. The
  // flag says whether a member is required; an absent optional one keeps the default that
  // IndexSettings gives it.
  static constexpr JsonField kFields[] = {
      {"docstore_compression", false},
      {"docstore_compress_dedicated_thread", false},
      {"docstore_blocksize", false},
  };
  IndexSettings settings;
  QUILLON_TRY(read_struct(reader, "struct IndexSettings", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        QUILLON_TRY_ASSIGN(settings.docstore_compression, read_compressor(reader));
        break;
      }
      case 1: {
        QUILLON_TRY_ASSIGN(settings.docstore_compress_dedicated_thread, reader.read_bool());
        break;
      }
      default: {
        QUILLON_TRY_ASSIGN(settings.docstore_blocksize, reader.read_u64());
        break;
      }
    }
    return {};
  }));
  return settings;
}

JsonResult<SegmentId> read_segment_id(JsonReader& reader) {
  // The argument is the phrase used when the value is not a string, as in "invalid type: integer
  // `5`, expected a formatted UUID string".
  QUILLON_TRY_ASSIGN(const std::string text, reader.read_string("a formatted UUID string"));
  Result<SegmentId, std::string> id = SegmentId::from_uuid_string(text);
  // Placed right after the string, not after the enclosing record.
  if (!id.ok()) return reader.fix_position(JsonError::custom("UUID parsing failed: " + id.error()));
  return id.value();
}

JsonResult<DeleteMeta> read_delete_meta(JsonReader& reader) {
  static constexpr JsonField kFields[] = {{"num_deleted_docs", true}, {"opstamp", true}};
  DeleteMeta meta;
  QUILLON_TRY(read_struct(reader, "struct DeleteMeta", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      QUILLON_TRY_ASSIGN(meta.num_deleted_docs, reader.read_u32());
    } else {
      QUILLON_TRY_ASSIGN(meta.opstamp, reader.read_u64());
    }
    return {};
  }));
  return meta;
}

JsonResult<InnerSegmentMeta> read_inner_segment_meta(JsonReader& reader) {
  static constexpr JsonField kFields[] = {{"segment_id", true}, {"max_doc", true}, {"deletes", false}};
  // The all-zero id only makes the record constructible. segment_id is a required member, so a
  // successful read has replaced it.
  InnerSegmentMeta meta{SegmentId::from_bytes({}), 0, std::nullopt};
  auto read_field = [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        QUILLON_TRY_ASSIGN(meta.segment_id, read_segment_id(reader));
        break;
      }
      case 1: {
        QUILLON_TRY_ASSIGN(meta.max_doc, reader.read_u32());
        break;
      }
      default: {
        // The null has to be consumed before trying the record, since read_delete_meta accepts
        // only an object. Null and an absent member both end as nullopt.
        QUILLON_TRY_ASSIGN(const bool is_null, reader.consume_null());
        if (is_null) {
          meta.deletes.reset();
        } else {
          QUILLON_TRY_ASSIGN(meta.deletes, read_delete_meta(reader));
        }
        break;
      }
    }
    return {};
  };
  // A segment with more deletes than documents would make its live count
  // wrap around; such a file is refused here rather than trusted later.
  auto check = [&]() -> JsonResult<void> {
    if (meta.deletes && meta.deletes->num_deleted_docs > meta.max_doc) {
      return JsonError::custom("invalid value: num_deleted_docs " + std::to_string(meta.deletes->num_deleted_docs) +
                               " is above max_doc " + std::to_string(meta.max_doc));
    }
    return {};
  };
  // The check needs both counts, and members may come in any order, so it cannot sit in
  // read_field: with "deletes" ahead of "max_doc" it would compare against the initial 0.
  QUILLON_TRY(read_struct(reader, "struct InnerSegmentMeta", kFields, read_field, check));
  return meta;
}

JsonResult<std::vector<InnerSegmentMeta>> read_segments(JsonReader& reader) {
  std::vector<InnerSegmentMeta> segments;
  // Lives as long as one array, so ids are compared within a single file and not with segments
  // already in an inventory.
  std::set<SegmentId> seen;
  QUILLON_TRY(read_sequence(reader, [&]() -> JsonResult<void> {
    QUILLON_TRY_ASSIGN(InnerSegmentMeta meta, read_inner_segment_meta(reader));
    // Two entries naming the same files would be counted, merged and
    // collected as two segments.
    if (!seen.insert(meta.segment_id).second) {
      return reader.error_here("duplicate segment id `" + meta.segment_id.hyphenated_uuid_string() + "`");
    }
    segments.push_back(std::move(meta));
    return {};
  }));
  return segments;
}

JsonResult<UntrackedIndexMeta> read_untracked_index_meta(JsonReader& reader) {
  // Declared order; a file missing several required members names the first.
  static constexpr JsonField kFields[] = {
      {"segments", true}, {"index_settings", false}, {"schema", true}, {"opstamp", true}, {"payload", false},
  };
  UntrackedIndexMeta meta;
  QUILLON_TRY(read_struct(reader, "struct UntrackedIndexMeta", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        QUILLON_TRY_ASSIGN(meta.segments, read_segments(reader));
        break;
      }
      case 1: {
        // Optional but not nullable: an absent member gives the defaults, while an explicit null
        // is a type error. The payload below accepts both.
        QUILLON_TRY_ASSIGN(meta.index_settings, read_index_settings(reader));
        break;
      }
      case 2: {
        QUILLON_TRY_ASSIGN(meta.schema, Schema::read_json(reader));
        break;
      }
      case 3: {
        QUILLON_TRY_ASSIGN(meta.opstamp, reader.read_u64());
        break;
      }
      default: {
        QUILLON_TRY_ASSIGN(const bool is_null, reader.consume_null());
        if (is_null) {
          meta.payload.reset();
        } else {
          QUILLON_TRY_ASSIGN(meta.payload, reader.read_string());
        }
        break;
      }
    }
    return {};
  }));
  return meta;
}

JsonResult<UntrackedIndexMeta> parse_meta_text(std::string_view text) {
  JsonReader reader(text);
  QUILLON_TRY_ASSIGN(UntrackedIndexMeta meta, read_untracked_index_meta(reader));
  // The record reader stops at its closing brace, so without this call a file such as {...} x
  // would load. White space after the brace is accepted.
  QUILLON_TRY(reader.end_of_input());
  return meta;
}

// ---- Writing ----

void write_index_settings(const IndexSettings& settings, JsonWriter& writer) {
  writer.begin_object();
  writer.key("docstore_compression");
  writer.write_string(compressor_name(settings.docstore_compression));
  writer.key("docstore_compress_dedicated_thread");
  writer.write_bool(settings.docstore_compress_dedicated_thread);
  writer.key("docstore_blocksize");
  writer.write_u64(settings.docstore_blocksize);
  writer.end_object();
}

void write_segment_meta(const SegmentMeta& segment, JsonWriter& writer) {
  writer.begin_object();
  writer.key("segment_id");
  writer.write_string(segment.id().hyphenated_uuid_string());
  writer.key("max_doc");
  writer.write_u64(segment.max_doc());
  writer.key("deletes");
  if (const auto& deletes = segment.deletes()) {
    writer.begin_object();
    writer.key("num_deleted_docs");
    writer.write_u64(deletes->num_deleted_docs);
    writer.key("opstamp");
    writer.write_u64(deletes->opstamp);
    writer.end_object();
  } else {
    // Written out instead of leaving the member away, so each segment object has the same three
    // members.
    writer.write_null();
  }
  writer.end_object();
}

// Builds the complete text in memory, which lets save_metas check it before touching the
// directory. The member order here fixes the file's layout; it differs from the reader's field
// table, which does not matter because members are matched by name.
std::string meta_text(const IndexMeta& metas) {
  JsonWriter writer(JsonWriter::Style::kPretty);
  writer.begin_object();
  writer.key("index_settings");
  write_index_settings(metas.index_settings, writer);
  writer.key("segments");
  writer.begin_array();
  for (const SegmentMeta& segment : metas.segments) write_segment_meta(segment, writer);
  writer.end_array();
  writer.key("schema");
  metas.schema.write_json(writer);
  writer.key("opstamp");
  writer.write_u64(metas.opstamp);
  writer.key("payload");
  if (metas.payload) {
    writer.write_string(*metas.payload);
  } else {
    writer.write_null();
  }
  writer.end_object();
  std::string text = writer.take_text();
  text += '\n';
  return text;
}

}  // namespace

std::string_view compressor_name(Compressor compressor) {
  return compressor == Compressor::kNone ? kCompressorNames[0] : kCompressorNames[1];
}

// Consumes the record: ids, delete data, schema and payload are moved into the handles and the
// result. It has no failure path, so callers must finish all validation first.
IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) && {
  IndexMeta metas;
  metas.index_settings = index_settings;
  metas.segments.reserve(segments.size());
  for (InnerSegmentMeta& segment : segments) metas.segments.push_back(inventory.track(std::move(segment)));
  metas.schema = std::move(schema);
  metas.opstamp = opstamp;
  metas.payload = std::move(payload);
  return metas;
}

Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  QUILLON_TRY_ASSIGN(const std::vector<uint8_t> bytes, directory.atomic_read(META_FILEPATH));
  // A view into bytes, which therefore has to outlive the parse and the quoting of the content in
  // the error below.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return DataCorruption(META_FILEPATH, "Meta file does not contain valid utf8 file.");
  JsonResult<UntrackedIndexMeta> untracked = parse_meta_text(text);
  if (!untracked.ok()) {
    // The error carries the whole file as quoted text, so its length grows with the file.
    return DataCorruption(META_FILEPATH, "Meta file cannot be deserialized. " + untracked.error().debug_string() +
                                             ". Content: " + quote_text(text));
  }
  return std::move(untracked).value().track(inventory);
}

Result<void> save_metas(const IndexMeta& metas, Directory& directory) {
  const std::string text = meta_text(metas);
  // A payload or field name that is not UTF-8 would be written as it is and
  // make the index unreadable from then on; refuse it while the previous
  // file is still in place.
  if (!is_valid_utf8(text)) {
    return QuillonError::from_io_error(IoError(IoErrorKind::kInvalidData, "stream did not contain valid UTF-8"));
  }
  // A failed sync returns before atomic_write is called, so the earlier file stays in place.
  // Swapping the two steps would let a save report failure after the new file is already visible.
  Result<void, IoError> synced = directory.sync_directory();
  if (!synced.ok()) return QuillonError::from_io_error(std::move(synced).error());
  Result<void, IoError> written = directory.atomic_write(
      META_FILEPATH, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!written.ok()) return QuillonError::from_io_error(std::move(written).error());
  return {};
}

}  // namespace quillon
