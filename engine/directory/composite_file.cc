/*
 * Writes and reads files made of consecutive sections followed by a table of their starts. On the
 * write side, starting a section records the counter's current position, and the caller then
 * writes through that same counter, so a section ends implicitly where the next one starts.
 * Closing appends the table and then its length. The read side works backwards: length word,
 * table, then a map from address to byte range that later lookups slice without reading the table
 * again.
 */
#include "engine/directory/composite_file.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

// Needs four readable bytes at p; callers check this first. Each byte is widened before its shift
// so that the top one cannot overflow a signed int.
uint32_t u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void push_u32_le(uint32_t v, std::vector<uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

QuillonError corruption(std::string comment) { return DataCorruption::comment_only(std::move(comment)); }

}  // namespace

Result<void, IoError> CountingWriter::write_all(std::span<const uint8_t> bytes) {
  // On an error this returns before the count moves, so the count covers successful writes only.
  QUILLON_TRY(inner_.write_all(bytes));
  written_bytes_ += bytes.size();
  return {};
}

void CompositeWrite::start_section(FileAddr addr) {
  const bool started = std::any_of(offsets_.begin(), offsets_.end(), [&](const auto& el) { return el.first == addr; });
  if (started) panic("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  // The count at this moment is the section's start, so the previous section's bytes must all be
  // written before this call.
  offsets_.emplace_back(addr, write_.written_bytes());
}

CountingWriter& CompositeWrite::for_field_with_idx(uint32_t field, uint64_t idx) {
  start_section(FileAddr{field, idx});
  return write_;
}

Result<void, IoError> CompositeWrite::write_field_section(uint32_t field, std::span<const uint8_t> bytes) {
  start_section(FileAddr{field, 0});
  QUILLON_TRY(write_.write_all(bytes));
  return write_.flush();
}

Result<void, IoError> CompositeWrite::close() {
  std::vector<uint8_t> table;
  VInt::serialize_into_vec(offsets_.size(), table);
  uint64_t previous = 0;
  for (const auto& [addr, start] : offsets_) {
    // Starts come from a count that only grows, so the difference cannot go negative. Starts 0, 10
    // and 310 are stored as 0, 10 and 300.
    VInt::serialize_into_vec(start - previous, table);
    push_u32_le(addr.field, table);
    VInt::serialize_into_vec(addr.idx, table);
    previous = start;
  }
  // Tables come from at most a few entries per field; 4 GiB of them means
  // the caller lost track of its sections.
  if (table.size() > UINT32_MAX) panic("composite file table exceeds 4 GiB");
  std::vector<uint8_t> table_len;
  push_u32_le(static_cast<uint32_t>(table.size()), table_len);
  QUILLON_TRY(write_.write_all(table));
  QUILLON_TRY(write_.write_all(table_len));
  QUILLON_TRY(write_.flush());
  return write_.inner().terminate();
}

Result<CompositeFile> CompositeFile::open(const FileSlice& data) {
  const size_t len = data.len();
  if (len < 4) return QuillonError::from_io_error(unexpected_eof());
  auto tail = data.read_bytes_slice(len - 4, len);
  if (!tail.ok()) return QuillonError::from_io_error(std::move(tail).error());
  const uint32_t table_len = u32_le(tail.value().data());
  // Checked before the subtraction below, which would otherwise wrap to a huge table start.
  if (table_len > len - 4) {
    return corruption("composite file table of " + std::to_string(table_len) +
                      " bytes does not fit in a file of " + std::to_string(len) + " bytes");
  }
  const size_t table_start = len - 4 - table_len;
  auto table_bytes = data.read_bytes_slice(table_start, len - 4);
  if (!table_bytes.ok()) return QuillonError::from_io_error(std::move(table_bytes).error());
  const OwnedBytes& table = table_bytes.value();
  const uint8_t* pos = table.begin();
  const uint8_t* const end = table.end();

  auto num_sections = VInt::read_u64(&pos, end);
  if (!num_sections.ok()) return QuillonError::from_io_error(std::move(num_sections).error());
  // Each entry takes at least 6 bytes, so the loop below ends with the table
  // however large the stated count; nothing is sized by that count.
  std::vector<std::pair<FileAddr, size_t>> entries;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < num_sections.value(); ++i) {
    auto delta = VInt::read_u64(&pos, end);
    if (!delta.ok()) return QuillonError::from_io_error(std::move(delta).error());
    // The offset never exceeds table_start, so this subtraction cannot wrap, whereas adding the
    // delta first could. A start equal to table_start passes: it is an empty last section.
    if (delta.value() > table_start - offset) {
      return corruption("composite file section " + std::to_string(i) + " starts past the section table");
    }
    offset += delta.value();
    if (end - pos < 4) return QuillonError::from_io_error(unexpected_eof());
    const uint32_t field = u32_le(pos);
    pos += 4;
    auto idx = VInt::read_u64(&pos, end);
    if (!idx.ok()) return QuillonError::from_io_error(std::move(idx).error());
    entries.emplace_back(FileAddr{field, idx.value()}, static_cast<size_t>(offset));
  }

  Ranges ranges;
  for (size_t k = 0; k < entries.size(); ++k) {
    // Deltas are unsigned, so stop is never below the start. With starts 0 and 10 and the table at
    // 310, the ranges are 0..10 and 10..310.
    const size_t stop = k + 1 < entries.size() ? entries[k + 1].second : table_start;
    // A repeated address takes the range of its later entry.
    ranges.insert_or_assign(entries[k].first, std::make_pair(entries[k].second, stop));
  }
  return CompositeFile(data.slice_to(table_start), std::move(ranges));
}

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), Ranges()); }

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  const auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  // An empty section yields a slice of length 0, distinct from the nullopt of an absent one.
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace quillon
