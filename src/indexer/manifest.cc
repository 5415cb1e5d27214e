/*
 * Turns an index manifest into JSON text and back, and keeps it on disk. Reading runs from load
 * through parse_manifest into helpers that pull values from one JsonReader, each leaving it just
 * past what it read; load then lets the format version decide whether the result is used, upgraded
 * or dropped. Writing has a single path: save, save_streamed and serialize_manifest all end in
 * write_manifest_text, which pulls files from a Source and pushes text to a sink, so the bytes are
 * the same whether they go to a string or a file.
 */
#include "src/indexer/manifest.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "src/main/file_io.h"

namespace nimbat::indexer {

namespace {

using quillon::JsonError;
using quillon::JsonKind;
using quillon::JsonReader;
using quillon::JsonResult;

// A record of two unsigned members, read from an object (any order, each
// once, others skipped) or from an array of exactly the two, in order.
template <class First, class Second, class ReadFirst, class ReadSecond>
JsonResult<std::pair<First, Second>> read_pair(JsonReader& reader, std::string_view record,
                                               std::string_view first_name, std::string_view second_name,
                                               ReadFirst read_first, ReadSecond read_second) {
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  if (kind == JsonKind::kArray) {
    QUILLON_TRY(reader.begin_array());
    const std::string expected = fmt::format("{} with 2 elements", record);
    QUILLON_TRY_ASSIGN(bool more, reader.has_next_element());
    if (!more) return reader.fix_position(JsonError::invalid_length(0, expected));
    QUILLON_TRY_ASSIGN(First first, read_first(reader));
    QUILLON_TRY_ASSIGN(more, reader.has_next_element());
    if (!more) return reader.fix_position(JsonError::invalid_length(1, expected));
    QUILLON_TRY_ASSIGN(Second second, read_second(reader));
    // A third element is enough to fail, so [1, 2, 3, 4] is reported as length 3 too: the rest is
    // not counted.
    QUILLON_TRY_ASSIGN(more, reader.has_next_element());
    if (more) return reader.fix_position(JsonError::invalid_length(3, expected));
    QUILLON_TRY(reader.end());
    return std::pair<First, Second>(std::move(first), std::move(second));
  }
  if (kind != JsonKind::kObject) return reader.invalid_type_here(record);
  QUILLON_TRY(reader.begin_object(record));
  // Optionals tell a member not seen yet from one whose value is 0, which both the duplicate and
  // the missing checks below rely on.
  std::optional<First> first;
  std::optional<Second> second;
  for (;;) {
    QUILLON_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) break;
    if (*key == first_name) {
      // Tested before the value is read, so a repeated member fails even when both values are
      // equal.
      if (first) return reader.error_here(JsonError::duplicate_field(first_name).message);
      QUILLON_TRY_ASSIGN(first, read_first(reader));
    } else if (*key == second_name) {
      if (second) return reader.error_here(JsonError::duplicate_field(second_name).message);
      QUILLON_TRY_ASSIGN(second, read_second(reader));
    } else {
      // The value of an unknown member has to be consumed, or the next call of next_key would not
      // stand at a key.
      QUILLON_TRY(reader.skip_value());
    }
  }
  if (!first) return reader.error_here(JsonError::missing_field(first_name).message);
  if (!second) return reader.error_here(JsonError::missing_field(second_name).message);
  QUILLON_TRY(reader.end());
  return std::pair<First, Second>(std::move(*first), std::move(*second));
}

JsonResult<FileMeta> read_file_meta(JsonReader& reader) {
  const auto read_u64 = [](JsonReader& r) { return r.read_u64(); };
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  QUILLON_TRY_ASSIGN(auto pair, (read_pair<uint64_t, uint64_t>(reader, "struct FileMeta", "size", "modified_ms",
                                                                read_u64, read_u64)));
  return FileMeta{pair.first, pair.second};
}

using FileMap = KeyList<FileMeta>;

// Reads the "files" object. Unlike the members of a record, a repeated path is no error: keys are
// appended as they come and finish() keeps the last, so "/a": [9, 9] followed by "/a": [1, 2]
// leaves {1, 2}. Sorting once at the end also spares the shifting that insert_or_assign would do
// for each key of a large folder.
JsonResult<FileMap> read_files(JsonReader& reader) {
  QUILLON_TRY(reader.begin_object());
  FileMap files;
  for (;;) {
    QUILLON_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) break;
    QUILLON_TRY_ASSIGN(FileMeta meta, read_file_meta(reader));
    files.append(*key, meta);
  }
  files.finish();
  QUILLON_TRY(reader.end());
  return files;
}

// The object form: "format_version" and "files" once each, at most one
// "commit_opstamp", any order, other members skipped.
JsonResult<IndexManifest> read_manifest_object(JsonReader& reader) {
  QUILLON_TRY(reader.begin_object("struct IndexManifest"));
  std::optional<uint32_t> version;
  std::optional<uint64_t> opstamp;
  std::optional<FileMap> files;
  for (;;) {
    QUILLON_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) break;
    if (*key == "format_version") {
      if (version) return reader.error_here(JsonError::duplicate_field("format_version").message);
      // Read as 32 bits, so 4294967304 (2^32 + 8) is an error and does not wrap round to 8.
      // Whether the version is one a build can use is left to load.
      QUILLON_TRY_ASSIGN(version, reader.read_u32());
    } else if (*key == "commit_opstamp") {
      if (opstamp) return reader.error_here(JsonError::duplicate_field("commit_opstamp").message);
      QUILLON_TRY_ASSIGN(opstamp, reader.read_u64());
    } else if (*key == "files") {
      if (files) return reader.error_here(JsonError::duplicate_field("files").message);
      QUILLON_TRY_ASSIGN(files, read_files(reader));
    } else {
      QUILLON_TRY(reader.skip_value());
    }
  }
  if (!version) return reader.error_here(JsonError::missing_field("format_version").message);
  if (!files) return reader.error_here(JsonError::missing_field("files").message);
  QUILLON_TRY(reader.end());
  IndexManifest manifest;
  manifest.format_version = *version;
  // Passed on as found, since a manifest without a stamp is still valid.
  manifest.commit_opstamp = opstamp;
  manifest.files = std::move(*files);
  return manifest;
}

// A version-7 manifest in the current format: its keys are path texts, each
// equal to its path's identity unless it holds U+FFFD, which stands for any
// byte that is not UTF-8 and so for several possible files.
std::optional<IndexManifest> upgrade_from_path_texts(IndexManifest manifest) {
  // The three UTF-8 bytes of U+FFFD. One key that holds them gives up the whole manifest, not just
  // that entry.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (const auto& [key, meta] : manifest.files) {
    if (key.find(kReplacement) != std::string::npos) return std::nullopt;
  }
  manifest.format_version = IndexManifest::kFormatVersion;
  // The parser takes a "commit_opstamp" in a manifest of any version, so one found in an older
  // format is dropped here.
  manifest.commit_opstamp.reset();
  return manifest;
}

// The manifest's text, handed to `out` a piece at a time (false from `out`
// stops the writing).
bool write_manifest_text(uint32_t format_version, std::optional<uint64_t> commit_opstamp,
                         const IndexManifest::Source& next, const std::function<bool(std::string_view)>& out) {
  // 65536 bytes. The size is tested after a whole entry, so a piece can run over by up to one
  // entry, and a short manifest goes out as a single piece at the end.
  constexpr size_t kPieceBytes = size_t{64} << 10;
  quillon::JsonWriter writer(quillon::JsonWriter::Style::kPretty);
  writer.begin_object();
  writer.key("format_version");
  writer.write_u64(format_version);
  // Without a stamp the member is left out altogether, not written as null, which the reader would
  // refuse.
  if (commit_opstamp) {
    writer.key("commit_opstamp");
    writer.write_u64(*commit_opstamp);
  }
  writer.key("files");
  writer.begin_object();
  // Declared outside the loop so that the string's storage is reused from file to file.
  std::string key;
  FileMeta meta;
  // Entries are written just as the source gives them: neither order nor duplicates are checked
  // here.
  while (next(key, meta)) {
    writer.key(key);
    writer.begin_object();
    writer.key("size");
    writer.write_u64(meta.size);
    writer.key("modified_ms");
    writer.write_u64(meta.modified_ms);
    writer.end_object();
    if (writer.text().size() >= kPieceBytes && !out(writer.drain_text())) return false;
  }
  writer.end_object();
  writer.end_object();
  return out(writer.drain_text());
}

// The files of a manifest in memory, as a source.
IndexManifest::Source files_of(const IndexManifest& manifest) {
  // The source refers to the manifest, which must outlive it, and keeps its own position, so it
  // can be run through once. Files come in the list's order, sorted by key bytes.
  return [&manifest, i = size_t{0}](std::string& key, FileMeta& meta) mutable {
    if (i == manifest.files.size()) return false;
    key.assign(manifest.files.key(i));
    meta = manifest.files.value(i);
    ++i;
    return true;
  };
}

}  // namespace

std::string serialize_manifest(const IndexManifest& manifest) {
  std::string text;
  // The result can be ignored because this sink accepts every piece.
  write_manifest_text(manifest.format_version, manifest.commit_opstamp, files_of(manifest),
                      [&text](std::string_view piece) {
                        text.append(piece);
                        return true;
                      });
  return text;
}

quillon::Result<IndexManifest, std::string> parse_manifest(std::string_view text) {
  JsonReader reader(text);
  // The inner function lets the TRY macros return a JsonError from any step; it is turned into the
  // caller's string in one place below.
  auto parse = [&]() -> JsonResult<IndexManifest> {
    QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
    IndexManifest manifest;
    if (kind == JsonKind::kArray) {
      const auto read_version = [](JsonReader& r) { return r.read_u32(); };
      // The array form has no place for a commit stamp, so commit_opstamp stays empty.
      QUILLON_TRY_ASSIGN(auto pair, (read_pair<uint32_t, FileMap>(reader, "struct IndexManifest", "format_version",
                                                                   "files", read_version, read_files)));
      manifest.format_version = pair.first;
      manifest.files = std::move(pair.second);
    } else {
      // Everything that is not an array goes this way, so a null or a number fails in begin_object
      // with the record's name.
      QUILLON_TRY_ASSIGN(manifest, read_manifest_object(reader));
    }
    // Without this check, text after the closing bracket would go unnoticed.
    QUILLON_TRY(reader.end_of_input());
    return manifest;
  };
  auto parsed = parse();
  if (!parsed.ok()) return quillon::Err(parsed.error().to_string());
  return std::move(parsed).value();
}

std::optional<IndexManifest> IndexManifest::load(const std::filesystem::path& index_dir) {
  // Without the engine's list of files the directory holds no index the
  // manifest could describe.
  struct stat st {};
  // Only the presence of this file counts; its content is not read.
  if (::stat((index_dir / ".managed.json").c_str(), &st) != 0) return std::nullopt;
  auto text = read_whole_file(index_dir / kManifestFile);
  // One invalid byte anywhere rejects the whole text before it is parsed.
  if (!text.ok() || !quillon::is_valid_utf8(*text)) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest.ok()) return std::nullopt;
  switch (upgrade_rule(manifest->format_version)) {
    case ManifestUse::kRead: return std::move(manifest).value();
    case ManifestUse::kUpgrade: return upgrade_from_path_texts(std::move(manifest).value());
    case ManifestUse::kRebuild: return std::nullopt;
  }
  // Each case above returns; this covers a value outside the enumerators.
  return std::nullopt;
}

// When kFormatVersion is raised, the version it had before falls through to kRebuild unless it
// gets a line of its own here. Versions newer than the current one are rebuilt as well.
ManifestUse IndexManifest::upgrade_rule(uint32_t format_version) {
  if (format_version == kFormatVersion) return ManifestUse::kRead;
  if (format_version == 7) return ManifestUse::kUpgrade;
  return ManifestUse::kRebuild;
}

namespace {

// Streams the manifest into an AtomicFileWriter and commits it at the end. `next` is not called at
// all when the file cannot be created, and not again once a write has failed.
quillon::Result<void, std::string> save_text(const std::filesystem::path& path, uint32_t format_version,
                                             std::optional<uint64_t> commit_opstamp,
                                             const IndexManifest::Source& next) {
  // The reason is shown too: a full disk must say so.
  const auto failed = [&path](const quillon::IoError& error) {
    return quillon::Err(fmt::format("写入索引清单失败: {} ({})", quillon::path_plain(path), error.to_string()));
  };
  auto created = AtomicFileWriter::create(path, kPrivateFileMode);
  if (!created.ok()) return failed(created.error());
  AtomicFileWriter file = std::move(created).value();
  std::optional<quillon::IoError> error;
  // The writer only learns that it must stop; the reason is kept in `error`, which is why its
  // result is not looked at.
  write_manifest_text(format_version, commit_opstamp, next, [&](std::string_view piece) {
    auto appended = file.append(piece);
    if (!appended.ok()) error = std::move(appended).error();
    return appended.ok();
  });
  // Has to come before commit, which would otherwise put a truncated manifest in place of the old
  // one.
  if (error) return failed(*error);
  if (auto committed = std::move(file).commit(); !committed.ok()) return failed(committed.error());
  return {};
}

}  // namespace

// Writes the version the manifest carries, whereas save_streamed stamps the current one.
quillon::Result<void, std::string> IndexManifest::save(const IndexManifest& manifest,
                                                       const std::filesystem::path& path) {
  return save_text(path, manifest.format_version, manifest.commit_opstamp, files_of(manifest));
}

quillon::Result<void, std::string> IndexManifest::save_streamed(const std::filesystem::path& path,
                                                                std::optional<uint64_t> commit_opstamp,
                                                                const Source& next) {
  return save_text(path, kFormatVersion, commit_opstamp, next);
}

}  // namespace nimbat::indexer
