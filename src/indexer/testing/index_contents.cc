/*
 * Turns an index into sorted lines of text, so that two indexes can be compared by what they hold
 * and not by how their segments are laid out. `clean_build_contents` makes the reference side by
 * building the folder afresh and reading it through `index_contents`. Failures on that path come
 * back as a single "error: " line rather than as an empty result. The other helpers work on the
 * files themselves: one lists those the index does not account for, the other damages one in a
 * repeatable way.
 */
#include "src/indexer/testing/index_contents.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/common/channel.h"
#include "engine/common/testing/test_util.h"
#include "engine/common/text_forms.h"
#include "engine/directory/mmap_directory.h"
#include "engine/document/value_view.h"
#include "engine/searcher/index_reader.h"
#include "src/indexer/build.h"
#include "src/indexer/manifest.h"

namespace nimbat::indexer::testing_util {

namespace {

namespace fs = std::filesystem;

// The application's schema has only text and u64 fields, so "?" marks a value of a type it does
// not use.
std::string value_text(const quillon::ValueView& value) {
  if (auto text = value.as_str()) return quillon::quote_text(*text);
  if (auto number = value.as_u64()) return std::to_string(*number);
  return "?";
}

// Writes one line per live document and one per term with its count of live documents. Segment
// ordinals and document ids are left out, since they differ between indexes with equal contents.
quillon::Result<std::vector<std::string>> read_contents(const fs::path& index_dir) {
  auto directory = quillon::MmapDirectory::open(index_dir);
  if (!directory.ok()) return quillon::QuillonError(std::move(directory).error());
  QUILLON_TRY_ASSIGN(quillon::Index index, quillon::Index::open(std::move(directory).value()));
  QUILLON_TRY_ASSIGN(auto reader, quillon::IndexReaderBuilder(index).reload_policy(quillon::ReloadPolicy::kManual).build());
  const auto searcher = reader.searcher();
  const quillon::Schema& schema = searcher->schema();
  std::vector<std::string> lines;
  // Keyed by field id and term bytes, so counts add up across segments: a term in 2 live documents
  // of one segment and 3 of another gives 5.
  std::map<std::pair<uint32_t, std::string>, uint64_t> terms;
  for (uint32_t ord = 0; ord < searcher->segment_readers().size(); ++ord) {
    const quillon::SegmentReader& segment = searcher->segment_readers()[ord];
    for (auto it = segment.alive_doc_ids(); auto doc = it.next();) {
      QUILLON_TRY_ASSIGN(const quillon::CompactDoc stored, searcher->doc(quillon::DocAddress{ord, *doc}));
      std::string line = "doc";
      for (const auto& [field, value] : stored.field_values()) {
        line += " " + schema.get_field_name(field) + "=" + value_text(quillon::decode_compact_value(value));
      }
      lines.push_back(std::move(line));
    }
    for (uint32_t id = 0; id < schema.num_fields(); ++id) {
      if (!schema.get_field_entry(quillon::Field(id)).is_indexed()) continue;
      QUILLON_TRY_ASSIGN(const auto inverted, segment.inverted_index(quillon::Field(id)));
      QUILLON_TRY_ASSIGN(auto streamer, inverted->term_dictionary().range().into_term_streamer());
      while (true) {
        QUILLON_TRY_ASSIGN(const bool more, streamer.advance());
        if (!more) break;
        QUILLON_TRY_ASSIGN(quillon::SegmentPostings postings,
                           inverted->read_postings(streamer.term_info(), quillon::IndexRecordOption::kBasic));
        uint64_t alive = 0;
        // Deleted documents can still be in the postings, so live ones are counted one by one.
        for (uint32_t doc = postings.doc(); doc != quillon::TERMINATED; doc = postings.advance()) {
          if (!segment.is_deleted(doc)) ++alive;
        }
        // The loop stops only at TERMINATED, so damage is checked separately before the count is
        // used.
        if (auto damage = postings.damage()) return *damage;
        const std::string key(reinterpret_cast<const char*>(streamer.key().data()), streamer.key().size());
        // A term whose documents are all deleted gets no line, as a clean build would not have it
        // either.
        if (alive > 0) terms[{id, key}] += alive;
      }
    }
  }
  for (const auto& [term, alive] : terms) {
    lines.push_back("term " + schema.get_field_name(quillon::Field(term.first)) + " " + quillon::quote_text(term.second) +
                    " " + std::to_string(alive));
  }
  // Documents were gathered in segment order, which depends on the index's history; sorting
  // removes that and keeps duplicates.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

std::vector<std::string> index_contents(const fs::path& index_dir) {
  auto contents = read_contents(index_dir);
  if (!contents.ok()) return {"error: " + contents.error().to_string()};
  return std::move(contents).value();
}

std::vector<std::string> clean_build_contents(const fs::path& folder) {
  quillon::testing_util::TempFolder scratch;
  const fs::path index_dir = scratch.path() / "index";
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  const auto built = build_index_in(folder.native(), "clean", "clean", index_dir, {}, tx, false);
  if (!built.ok()) return {"error: " + built.error()};
  // The lines own their text and are complete before `scratch` is destroyed on return.
  return index_contents(index_dir);
}

// Starts from the fixed file names and adds the files of each segment in the metadata. If the
// index cannot be opened or its metadata read, only the fixed names count as used, so its segment
// files are all listed.
std::vector<std::string> unused_files(const fs::path& index_dir) {
  std::set<fs::path> used = {quillon::META_FILEPATH,           quillon::MANAGED_FILEPATH,
                             fs::path(kManifestFile),            fs::path(kRegistrationFile),
                             quillon::INDEX_WRITER_LOCK.filepath, quillon::META_LOCK.filepath};
  auto directory = quillon::MmapDirectory::open(index_dir);
  if (directory.ok()) {
    auto index = quillon::Index::open(std::move(directory).value());
    if (index.ok()) {
      if (auto meta = index->load_metas(); meta.ok()) {
        for (const quillon::SegmentMeta& segment : meta->segments) {
          for (const quillon::SegmentComponent component : quillon::kAllSegmentComponents) {
            // Without a delete opstamp the segment has no delete file in use, so one found under
            // that name is reported.
            if (component == quillon::SegmentComponent::kDelete && !segment.delete_opstamp()) continue;
            used.insert(segment.relative_path(component));
          }
        }
      }
    }
  }
  std::vector<std::string> unused;
  std::error_code ec;
  // With the error code, a folder that cannot be listed yields an empty result instead of an
  // exception.
  for (fs::directory_iterator it(index_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!used.contains(it->path().filename())) unused.push_back(it->path().filename().string());
  }
  std::sort(unused.begin(), unused.end());
  return unused;
}

const char* harm_name(Harm harm) {
  switch (harm) {
    case Harm::kZeroedTenth: return "zeroed_tenth";
    case Harm::kGarbage: return "garbage";
    case Harm::kEightBitsFlipped: return "eight_bits_flipped";
    case Harm::kTruncated: return "truncated";
    case Harm::kDeleted: return "deleted";
  }
  return "";
}

// Returns false, changing nothing, when the file reads as empty. The damage depends only on the
// size and the `harm` chosen, so a failing case can be repeated.
bool harm_file(const fs::path& file, Harm harm) {
  std::string bytes = quillon::testing_util::read_file(file);
  if (bytes.empty()) return false;
  const size_t tenth = std::max<size_t>(bytes.size() / 10, 1);
  const size_t middle = bytes.size() / 2;
  switch (harm) {
    case Harm::kZeroedTenth:
      // The run is centred on the middle: with 100 bytes, 10 zeros go to offsets 45 to 54. The
      // `min` keeps the unsigned subtraction from wrapping.
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(middle - std::min(middle, tenth / 2)), tenth, '\0');
      break;
    case Harm::kGarbage:
      for (size_t i = 0; i < tenth && middle + i < bytes.size(); ++i) {
        // A fixed byte sequence starting 7, 158, 53, written from the middle onwards.
        bytes[middle + i] = static_cast<char>((i * 151 + 7) & 0xFF);
      }
      break;
    case Harm::kEightBitsFlipped:
      for (size_t i = 0; i < 8; ++i) {
        // Spreads the flips evenly: with 160 bytes they fall at 10, 30 and so on up to 150. In a
        // file under 8 bytes offsets repeat, but each step flips a different bit, so none undoes
        // another.
        const size_t at = (bytes.size() * (2 * i + 1)) / 16;
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << i));
      }
      break;
    // Cuts a third off the end, at least one byte: 100 bytes become 67.
    case Harm::kTruncated: bytes.resize(bytes.size() - std::max<size_t>(bytes.size() / 3, 1)); break;
    // Returns at once, because the write below would create the file again.
    case Harm::kDeleted: fs::remove(file); return true;
  }
  quillon::testing_util::write_file(file, bytes);
  return true;
}

}  // namespace nimbat::indexer::testing_util
