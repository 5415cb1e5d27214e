/*
 * Decides whether an index on disk can still be relied on, at three depths. The lightest compares
 * the commit stamp and the folder listing with the manifest; the next opens the segments and
 * gathers the path identities of their alive documents, with checksums on request; the last reads
 * the segment files in full and can be stopped between files. They share the opening step and the
 * list of files a commit uses, and the two deeper ones also share the comparison of document
 * counts. Engine errors are sorted into damage and other failures at the end, which decides
 * between kDamaged and kNotChecked.
 */
#include "src/indexer/index_check.h"

#include <sys/stat.h>

#include <set>
#include <string_view>

#include "engine/directory/mmap_directory.h"
#include "engine/reader/segment_reader.h"
#include "engine/store/store_reader.h"
#include "src/indexer/index_manager.h"
#include "src/indexer/schema.h"

namespace nimbat::indexer {

namespace {

namespace fs = std::filesystem;

quillon::Result<quillon::Index> open_index(const fs::path& index_dir) {
  auto directory = open_index_folder(index_dir);
  if (!directory.ok()) return quillon::QuillonError(std::move(directory).error());
  return quillon::Index::open(std::move(directory).value());
}

// The files the index of `meta` uses.
std::set<fs::path> segment_files(const quillon::IndexMeta& meta) {
  std::set<fs::path> files;
  for (const quillon::SegmentMeta& segment : meta.segments) {
    for (const quillon::SegmentComponent component : quillon::kAllSegmentComponents) {
      // A segment without a delete opstamp has no delete file to list. Listing one anyway would
      // make check_index run a checksum over a file that was never written.
      if (component == quillon::SegmentComponent::kDelete && !segment.delete_opstamp()) continue;
      files.insert(segment.relative_path(component));
    }
  }
  return files;
}

quillon::QuillonError corrupt(const quillon::SegmentMeta& meta, quillon::SegmentComponent component,
                              const std::string& what) {
  return quillon::DataCorruption(meta.relative_path(component),
                                 what + ", but the segment holds " + std::to_string(meta.max_doc()) + " documents");
}

// The segment's files agree with its meta on the number of documents (a
// damaged meta.json can say otherwise, and nothing else would notice before
// a search reads past the end).
quillon::Result<void> check_document_counts(const quillon::SegmentMeta& meta, const quillon::SegmentReader& reader,
                                            const quillon::Schema& schema) {
  using quillon::SegmentComponent;
  // The reader's max_doc is the common yardstick: fast-field rows, field norms and stored
  // documents are each compared with it, and the first mismatch is returned.
  if (reader.columnar_reader().num_rows() != reader.max_doc()) {
    return corrupt(meta, SegmentComponent::kFastFields,
                   "The fast-field file holds " + std::to_string(reader.columnar_reader().num_rows()) + " rows");
  }
  for (uint32_t id = 0; id < schema.num_fields(); ++id) {
    QUILLON_TRY_ASSIGN(const auto norms, reader.fieldnorms_readers().section(quillon::Field(id)));
    // A field may have no norms at all; that is no mismatch, so only norms that are present are
    // counted.
    if (norms && norms->num_docs() != reader.max_doc()) {
      return corrupt(meta, SegmentComponent::kFieldNorms,
                     "The field norms of one field cover " + std::to_string(norms->num_docs()) + " documents");
    }
  }
  QUILLON_TRY_ASSIGN(const quillon::StoreReader store, quillon::StoreReader::open(reader.store_file(), 0));
  // Each checkpoint's doc_end replaces the last value instead of being added to it, so checkpoints
  // ending at 40 and 75 give 75 stored documents. A store without checkpoints gives 0, which
  // agrees only with an empty segment.
  uint32_t stored = 0;
  quillon::SkipIndexIterator checkpoints = store.checkpoints();
  while (true) {
    QUILLON_TRY_ASSIGN(const std::optional<quillon::Checkpoint> checkpoint, checkpoints.next());
    if (!checkpoint) break;
    stored = checkpoint->doc_end;
  }
  if (stored != reader.max_doc()) {
    return corrupt(meta, SegmentComponent::kStore, "The document store holds " + std::to_string(stored) + " documents");
  }
  return {};
}

// Adds the identities of the path terms of the segment's alive documents.
// A document's `path` holds its display text and, when that is not its
// identity, the identity too; display texts of such files hold U+FFFD and
// no NUL, which no identity does, and are left out.
quillon::Result<void> add_identities(const quillon::SegmentMeta& meta, const quillon::SegmentReader& reader,
                                     quillon::Field path_field, KeyList<bool>& identities) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  QUILLON_TRY_ASSIGN(const auto inverted, reader.inverted_index(path_field));
  QUILLON_TRY_ASSIGN(auto terms, inverted->term_dictionary().range().into_term_streamer());
  while (true) {
    QUILLON_TRY_ASSIGN(const bool more, terms.advance());
    if (!more) break;
    const std::string_view term(reinterpret_cast<const char*>(terms.key().data()), terms.key().size());
    // A term that starts with NUL is kept even when it contains U+FFFD; without this exception the
    // next line would drop it as a display text.
    const bool escaped = !term.empty() && term.front() == '\0';
    if (!escaped && term.find(kReplacement) != std::string_view::npos) continue;
    QUILLON_TRY_ASSIGN(quillon::SegmentPostings postings,
                       inverted->read_postings(terms.term_info(), quillon::IndexRecordOption::kBasic));
    // One alive document is enough to keep the identity. With postings 3 and 7 where 3 is deleted,
    // the term is added at 7 and the walk ends; if both are deleted, nothing is added.
    for (uint32_t doc = postings.doc(); doc != quillon::TERMINATED; doc = postings.advance()) {
      // The range is tested before is_deleted, so that a document number from damaged postings is
      // never used to look up a delete mark.
      if (doc >= reader.max_doc()) {
        return quillon::DataCorruption(meta.relative_path(quillon::SegmentComponent::kPostings),
                                       "A path term names document " + std::to_string(doc));
      }
      if (!reader.is_deleted(doc)) {
        identities.append(term, true);
        break;
      }
    }
    // Advancing yields only document numbers, so damage met on the way has to be asked for
    // separately. It is asked for after an early break too, and the error then discards the
    // identity just added.
    if (auto damage = postings.damage()) return *damage;
  }
  return {};
}

}  // namespace

bool index_matches_manifest(const fs::path& index_dir, const IndexManifest& manifest) {
  // Without a recorded commit there is nothing to compare meta.json with, so the answer is no
  // before the index is opened.
  if (!manifest.commit_opstamp) return false;
  auto index = open_index(index_dir);
  if (!index.ok()) return false;
  const auto meta = index->load_metas();
  if (!meta.ok() || meta->opstamp != *manifest.commit_opstamp) return false;
  // The test runs one way: a file outside this set makes the answer false, but a listed file that
  // is absent from the folder goes unnoticed here.
  std::set<fs::path> known = segment_files(*meta);
  known.insert({quillon::META_FILEPATH, quillon::MANAGED_FILEPATH, fs::path(kManifestFile),
                fs::path(kRegistrationFile), quillon::INDEX_WRITER_LOCK.filepath, quillon::META_LOCK.filepath});
  std::error_code ec;
  for (fs::directory_iterator it(index_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!known.contains(it->path().filename())) return false;
  }
  // A listing error also ends the loop, so reaching this point does not prove that the whole
  // folder was seen.
  return !ec;
}

quillon::Result<CheckedIndex> open_checked_index(const fs::path& index_dir, bool verify_files) {
  QUILLON_TRY_ASSIGN(quillon::Index index, open_index(index_dir));
  const quillon::Schema schema = build_schema();
  // This has to come before the path field is used: that field is taken from the application's
  // schema and names the right field in the index only when both schemas are equal.
  if (!(index.schema() == schema)) {
    return quillon::DataCorruption(quillon::META_FILEPATH, "The index does not hold the application's schema");
  }
  if (verify_files) QUILLON_TRY(index.validate_checksums());
  QUILLON_TRY_ASSIGN(const quillon::IndexMeta meta, index.load_metas());
  const quillon::Field path_field = SchemaFields::of(schema).path;
  KeyList<bool> identities;
  for (const quillon::SegmentMeta& segment : meta.segments) {
    QUILLON_TRY_ASSIGN(const quillon::SegmentReader reader,
                       quillon::SegmentReader::open(quillon::Segment(index, segment)));
    if (verify_files) QUILLON_TRY(check_document_counts(segment, reader, schema));
    QUILLON_TRY(add_identities(segment, reader, path_field, identities));
  }
  // Identities read from a file cut short meanwhile may be zeros.
  if (const auto cut_short = quillon::cut_short_damage(index.directory())) return *cut_short;
  // Called once, after the last segment has added its terms, because the identities are gathered
  // segment by segment and CheckedIndex promises them sorted.
  identities.finish();
  return CheckedIndex{std::move(index), std::move(identities)};
}

IndexCheck check_index(const fs::path& index_dir, const std::atomic<bool>& stop) {
  using Outcome = IndexCheck::Outcome;
  const auto failed = [](const quillon::QuillonError& error) {
    return IndexCheck{is_damage(error) ? Outcome::kDamaged : Outcome::kNotChecked, error.to_string()};
  };
  // Only a plain file is read: a pipe or a device in its place would hold
  // the check, and the program's close that waits for it, for ever.
  struct stat st {};
  // The order matters: load runs only once lstat has shown a regular file. As lstat does not
  // follow links, a symbolic link in the manifest's place counts as damage too.
  if (::lstat((index_dir / kManifestFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !IndexManifest::load(index_dir)) {
    return IndexCheck{Outcome::kDamaged, "The index manifest " + std::string(kManifestFile) + " cannot be read"};
  }
  quillon::Result<quillon::Index> index = open_index(index_dir);
  if (!index.ok()) return failed(index.error());
  const quillon::Schema schema = build_schema();
  if (!(index->schema() == schema)) {
    return IndexCheck{Outcome::kDamaged, "The index does not hold the application's schema"};
  }
  const quillon::Result<quillon::IndexMeta> meta = index->load_metas();
  if (!meta.ok()) return failed(meta.error());
  // File by file, so that a stop (the program closing) waits for one file
  // at most.
  for (const fs::path& file : segment_files(*meta)) {
    // Relaxed order is enough, since the flag guards no other data. The manifest and schema steps
    // above do not look at it, so damage found there is reported even when a stop was asked for.
    if (stop.load(std::memory_order_relaxed)) return IndexCheck{Outcome::kStopped, {}};
    if (auto valid = index->directory().validate_checksum(file); !valid.ok()) return failed(valid.error());
  }
  // Matching checksums do not show that meta.json and the segment files belong together, so each
  // segment is also opened and its counts compared.
  for (const quillon::SegmentMeta& segment : meta->segments) {
    if (stop.load(std::memory_order_relaxed)) return IndexCheck{Outcome::kStopped, {}};
    quillon::Result<quillon::SegmentReader> reader = quillon::SegmentReader::open(quillon::Segment(*index, segment));
    if (!reader.ok()) return failed(reader.error());
    if (auto counted = check_document_counts(segment, *reader, schema); !counted.ok()) return failed(counted.error());
  }
  // A file cut short during the check read as zeros past its new end.
  if (const auto cut_short = quillon::cut_short_damage(index->directory())) return failed(*cut_short);
  return IndexCheck{};
}

bool is_damage(const quillon::QuillonError& error) {
  using Kind = quillon::QuillonError::Kind;
  switch (error.kind()) {
    case Kind::kOpenReadError:
    case Kind::kDataCorruption:
    case Kind::kIncompatibleIndex:
    case Kind::kDeserializeError:
      return true;
    case Kind::kIoError: {
      // What reading damaged bytes gives; a failed write is another kind.
      const quillon::IoErrorKind kind = (*error.io_error())->kind();
      // For example, an unexpected end of file counts as damage, while a permission error does not
      // and becomes kNotChecked in check_index.
      return kind == quillon::IoErrorKind::kInvalidData || kind == quillon::IoErrorKind::kUnexpectedEof;
    }
    default:
      return false;
  }
}

}  // namespace nimbat::indexer
