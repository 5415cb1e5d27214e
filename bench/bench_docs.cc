/*
 * Turns files on disk into UTF-8 documents, then into the schema and field values an index needs.
 * load_collection picks the source: a non-empty BENCH_DOCS_DIR rules out the others even when it
 * yields nothing, and the rendered manual texts are cut into pages by split_pages. file_document
 * addresses fields by number, so it depends on the order in which file_schema adds them.
 */
#include "bench/bench_docs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "engine/common/text_forms.h"

namespace quillon::bench {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a directory walk still adds it as a
// document without content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A rendered manual page starts with a header line whose first and last
// words are the same "NAME(SECTION)".
bool is_page_header(std::string_view line) {
  if (line.empty() || line[0] == ' ') return false;
  const size_t first_end = line.find(' ');
  if (first_end == std::string_view::npos) return false;
  const std::string_view first = line.substr(0, first_end);
  if (first.find('(') == std::string_view::npos || first.back() != ')') return false;
  const size_t last_start = line.find_last_of(' ');
  // "LS(1)  Commands  LS(1)" passes. "LS(1) LS(1)" does not: its only space is both first and
  // last, so last_start equals first_end.
  return line.substr(last_start + 1) == first && last_start > first_end;
}

void split_pages(const std::string& name, const std::string& text, std::vector<Document>& out) {
  size_t page_start = 0;
  size_t pos = 0;
  size_t page = 0;
  auto emit = [&](size_t end) {
    // An empty range adds nothing and uses up no page number, so names run "en.txt#0", "en.txt#1"
    // without gaps.
    if (end > page_start) out.push_back({name + "#" + std::to_string(page++), text.substr(page_start, end - page_start)});
    page_start = end;
  };
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    // A header closes the page before it and begins the next. Text ahead of the first header
    // becomes a page of its own.
    if (pos > page_start && is_page_header(std::string_view(text).substr(pos, eol - pos))) emit(pos);
    pos = eol + 1;
  }
  emit(text.size());
}

}  // namespace

Collection load_collection(const std::string& data_dir) {
  Collection c;
  if (const char* dir = std::getenv("BENCH_DOCS_DIR"); dir != nullptr && *dir != '\0') {
    c.source = dir;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) c.docs.push_back({it->path().string(), read_file(it->path())});
    }
    // Documents read before the walk failed stay in docs, so an error here does not mean the list
    // is empty.
    if (ec) c.error = "cannot walk BENCH_DOCS_DIR " + c.source + ": " + ec.message();
  } else {
    for (const char* name : {"en.txt", "zh.txt"}) {
      const fs::path path = fs::path(data_dir) / name;
      if (fs::is_regular_file(path)) split_pages(path.string(), read_file(path), c.docs);
    }
    c.source = data_dir;
    if (c.docs.empty()) {
      c.source = "/usr/share/doc";
      std::error_code ec;
      for (fs::recursive_directory_iterator it(c.source, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (!it->is_regular_file(ec) || ext == ".gz" || ext == ".xz" || ext == ".bz2") continue;
        c.docs.push_back({it->path().string(), read_file(it->path())});
      }
    }
  }
  // Stored texts are UTF-8, as the indexer's extractors make them.
  for (Document& d : c.docs) {
    // Converting before counting makes text_bytes the size of what gets indexed, which can differ
    // from the size on disk.
    d.path = lossy_utf8(d.path);
    d.content = lossy_utf8(d.content);
    c.text_bytes += d.path.size() + d.content.size();
  }
  if (c.error.empty() && c.docs.empty()) {
    c.error = "no documents: set BENCH_DOCS_DIR or run bench/prepare_bench_texts.sh";
  }
  return c;
}


Schema file_schema(std::string_view tokenizer) {
  SchemaBuilder builder;
  TextOptions path;
  path.indexing = TextFieldIndexing{
      .record = IndexRecordOption::kBasic, .fieldnorms = false, .tokenizer = TokenizerName("raw")};
  path.stored = true;
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions,
                                    .tokenizer = TokenizerName(std::string(tokenizer))};
  text.stored = true;
  // These five calls fix the field numbers 0 to 4 that file_document uses; reorder both together.
  builder.add_field(FieldEntry("path", FieldType::new_str(path)));
  builder.add_field(FieldEntry("filename", FieldType::new_str(text)));
  builder.add_field(FieldEntry("content", FieldType::new_str(text)));
  builder.add_field(FieldEntry("file_size", FieldType::new_u64({.indexed = true, .fast = true, .stored = true})));
  builder.add_field(FieldEntry("path_hash", FieldType::new_u64({.fast = true})));
  return std::move(builder).build();
}

CompactDoc file_document(const Document& doc) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : doc.path) {
    // The cast keeps a byte such as 0xE4 from being sign-extended where char is signed, which
    // would flip the upper 56 bits of the hash too.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  CompactDoc out;
  out.add_field_value(Field(0), ValueView::str(doc.path));
  out.add_field_value(Field(1), ValueView::str(fs::path(doc.path).filename().string()));
  out.add_field_value(Field(2), ValueView::str(doc.content));
  out.add_field_value(Field(3), ValueView::u64(doc.content.size()));
  out.add_field_value(Field(4), ValueView::u64(hash));
  return out;
}

}  // namespace quillon::bench
