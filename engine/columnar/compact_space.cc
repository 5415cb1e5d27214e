/*
 * Numbers 128-bit values into dense codes of at most 32 bits, then writes, opens and searches
 * columns of those codes. Writing collects the distinct values, lets build choose the gaps to cut
 * and finish number the ranges left, then walks the values again to pack their codes and appends a
 * footer. Opening works back from the footer length in the last four bytes and counts the code
 * starts up from 1 again, since they are not stored. Searches turn value bounds into code bounds
 * and compare packed codes. read_header must run before open_u128_column_values, which expects the
 * codes at the front.
 */
#include "engine/columnar/compact_space.h"

#include <algorithm>
#include <bit>

#include "engine/common/panic.h"

namespace quillon {

namespace {

// Bits charged for each gap cut out of the space.
constexpr uint64_t kCostPerRangeBits = 36;

// Bits needed to write v: 0 for 0, 3 for 4, 128 for the largest value.
uint32_t bits_u128(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  const uint64_t lo = static_cast<uint64_t>(v);
  if (hi != 0) return 128 - static_cast<uint32_t>(std::countl_zero(hi));
  return 64 - static_cast<uint32_t>(std::countl_zero(lo));
}

struct Gap {
  u128 start;
  u128 end;
  // This would wrap to 0 for the whole space, but build only makes gaps strictly between two
  // stored values.
  u128 size() const { return end - start + 1; }
};

// A max-heap by gap size alone; which of equal gaps comes out first is part of
// the format (it decides which gaps get staged), so the sifting is spelled out.
class GapHeap {
 public:
  bool empty() const { return items_.empty(); }
  void push(Gap g) {
    items_.push_back(g);
    sift_up(items_.size() - 1);
  }
  // The heap must not be empty. The last item has to be placed again: larger children move up
  // along a path to a leaf, then sift_up lifts the item from there to its level.
  Gap pop() {
    Gap top = items_.front();
    Gap last = items_.back();
    items_.pop_back();
    if (!items_.empty()) {
      items_[0] = last;
      // Down to a leaf along the larger child, then back up.
      size_t pos = 0;
      const size_t end = items_.size();
      size_t child = 1;
      while (child + 1 < end) {
        // On equal sizes the right child moves up; taking the left one would change the order in
        // which equal gaps come out.
        if (items_[child].size() <= items_[child + 1].size()) ++child;
        items_[pos] = items_[child];
        pos = child;
        child = 2 * pos + 1;
      }
      // The loop compares two children, so a parent with only a left child is handled here.
      if (child + 1 == end) {
        items_[pos] = items_[child];
        pos = child;
      }
      items_[pos] = last;
      sift_up(pos);
    }
    return top;
  }

 private:
  void sift_up(size_t pos) {
    const Gap g = items_[pos];
    while (pos > 0) {
      const size_t parent = (pos - 1) / 2;
      // An equal parent stays above, so a newly pushed gap does not overtake one of its own size.
      if (g.size() <= items_[parent].size()) break;
      items_[pos] = items_[parent];
      pos = parent;
    }
    items_[pos] = g;
  }
  std::vector<Gap> items_;
};

// Works on a local pointer and advances bytes by exactly what the VInt took, so the next field
// starts right after it.
Result<u128, IoError> read_vint128(OwnedBytes& bytes) {
  const uint8_t* pos = bytes.data();
  QUILLON_TRY_ASSIGN(u128 v, VInt::read_u128(&pos, bytes.data() + bytes.len()));
  bytes.advance(static_cast<size_t>(pos - bytes.data()));
  return v;
}

Result<uint64_t, IoError> read_vint64(OwnedBytes& bytes) {
  const uint8_t* pos = bytes.data();
  QUILLON_TRY_ASSIGN(uint64_t v, VInt::read_u64(&pos, bytes.data() + bytes.len()));
  bytes.advance(static_cast<size_t>(pos - bytes.data()));
  return v;
}

}  // namespace

u128 ip_to_u128(const Ipv6Addr& ip) {
  u128 v = 0;
  for (uint8_t octet : ip) v = (v << 8) | octet;
  return v;
}

Ipv6Addr u128_to_ip(u128 value) {
  Ipv6Addr ip{};
  for (int i = 15; i >= 0; --i) {
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return ip;
}

// When v has no code, the index tells where it lies: 0 is below every range, ranges_.size() above
// them all. With ranges 1000..1003 (codes 1 to 4) and 5000..5003 (codes 5 to 8), 5001 gives code 6
// and 2000 gives index 1.
CompactSpace::Lookup CompactSpace::value_to_compact(u128 v) const {
  // The first range ending at or above v either holds v or starts above it.
  auto it = std::partition_point(ranges_.begin(), ranges_.end(),
                                 [v](const CoveredRange& r) { return r.value_end < v; });
  const auto index = static_cast<uint32_t>(it - ranges_.begin());
  if (it != ranges_.end() && it->value_start <= v) {
    return {true, it->compact_start + static_cast<uint32_t>(v - it->value_start)};
  }
  return {false, index};
}

// Finds the last range whose first code is at most c and adds the offset: with 5000..5003 starting
// at code 5, code 6 gives 5000 + (6 - 5) = 5001. A code above max_code is not refused but counts
// on past the last range's end.
u128 CompactSpace::compact_to_value(uint32_t c) const {
  auto it = std::partition_point(ranges_.begin(), ranges_.end(),
                                 [c](const CoveredRange& r) { return r.compact_start <= c; });
  if (it == ranges_.begin()) return ranges_.empty() ? 0 : ranges_.front().value_start;
  --it;
  return it->value_start + (c - it->compact_start);
}

// Needs at least one range; build leaves one even for an empty column, and opening refuses a
// footer without any.
uint32_t CompactSpace::max_code() const {
  const CoveredRange& last = ranges_.back();
  return last.compact_start + static_cast<uint32_t>(last.value_end - last.value_start);
}

namespace compact_space {

CompactSpace finish(std::vector<ValueGap> removed) {
  // build adds gaps by size, not by position, while the steps below compare neighbours.
  std::sort(removed.begin(), removed.end(),
            [](const ValueGap& a, const ValueGap& b) { return a.start < b.start; });
  for (size_t i = 1; i < removed.size(); ++i) {
    // The kU128Max test comes first because end + 1 would wrap to 0 there. Two gaps need a value
    // between them, or the covered range made from the pair would end before it starts.
    if (removed[i - 1].end == kU128Max || removed[i].start <= removed[i - 1].end + 1) {
      panic("overlapping or adjacent ranges detected");
    }
  }
  std::vector<CoveredRange> covered;
  if (removed.empty()) {
    // An empty column still gets one range, the value 0 with code 1, so that max_code and the
    // lookup of its stored bounds have something to work on.
    covered.push_back({0, 0, 0});
  } else {
    if (removed.front().start > 0) covered.push_back({0, removed.front().start - 1, 0});
    for (size_t i = 1; i < removed.size(); ++i) {
      covered.push_back({removed[i - 1].end + 1, removed[i].start - 1, 0});
    }
    if (removed.back().end < kU128Max) covered.push_back({removed.back().end + 1, kU128Max, 0});
  }
  // Codes run on across the gaps without a break, so the total size of the ranges has to fit 32
  // bits; build checks its bit count before calling.
  uint32_t next = 1;
  for (CoveredRange& r : covered) {
    r.compact_start = next;
    next += static_cast<uint32_t>(r.value_end - r.value_start + 1);
  }
  return CompactSpace(std::move(covered));
}

// Tries gaps from the largest down and cuts them in batches, because the width only falls once the
// covered count drops below a power of two. Take 20 covered values (5 bits) with two gaps of 3:
// one leaves 17, still 5 bits, both leave 14, which is 4 bits. The pair costs 72 bits and saves
// one per stored value, so it is cut from 73 values on. Gaps still staged at the end stay covered,
// and the unstored values in them keep codes.
CompactSpace build(const std::set<u128>& values, uint32_t num_values) {
  if (values.empty()) return finish({});
  const u128 min = *values.begin();
  const u128 max = *values.rbegin();
  GapHeap heap;
  for (auto it = values.begin(), next = std::next(it); next != values.end(); ++it, ++next) {
    // A difference of 4 leaves three missing values between neighbours; smaller gaps are not
    // considered.
    if (*next - *it >= 4) heap.push(Gap{*it + 1, *next - 1});
  }
  // For the whole space max - min + 1 would wrap to 0, so the count is held one short.
  u128 amplitude = (min == 0 && max == kU128Max) ? kU128Max : max - min + 1;
  uint32_t bits = bits_u128(amplitude);
  std::vector<ValueGap> removed;
  // The space outside min..max is cut without a charge and was never part of amplitude.
  if (min > 0) removed.push_back({0, min - 1});
  if (max < kU128Max) removed.push_back({max + 1, kU128Max});
  std::vector<Gap> staged;
  u128 staged_sum = 0;
  while (!heap.empty()) {
    const Gap gap = heap.pop();
    staged.push_back(gap);
    staged_sum += gap.size();
    const u128 new_amplitude = amplitude - staged_sum;
    const uint32_t new_bits = bits_u128(new_amplitude);
    if (new_bits == bits) continue;
    const uint64_t cost = staged.size() * kCostPerRangeBits;
    const uint64_t saved = static_cast<uint64_t>(bits - new_bits) * num_values;
    // Above 32 bits the width must come down whatever the cuts cost, since codes are uint32_t. A
    // batch that does not pay stays staged and is weighed again together with the next gaps.
    if (bits > 32 || cost < saved) {
      for (const Gap& g : staged) removed.push_back({g.start, g.end});
      staged.clear();
      staged_sum = 0;
      amplitude = new_amplitude;
      bits = new_bits;
    }
  }
  if (bits > 32) panic("assertion failed: amplitude_bits <= 32");
  return finish(std::move(removed));
}

Result<void, IoError> serialize_u128_column_values(const U128Iterable& values, std::vector<uint8_t>& out) {
  ByteSink sink(out);
  return serialize_u128_column_values(values, sink);
}

// Both walks must yield the same values: the first decides the ranges and the width, the second
// packs the codes. If the second meets a value without a code the call fails, and the bytes
// appended so far stay in out.
Result<void, IoError> serialize_u128_column_values(const U128Iterable& values, ByteSink& out) {
  std::set<u128> distinct;
  uint32_t count = 0;
  values([&](u128 v) {
    distinct.insert(v);
    ++count;
  });
  const CompactSpace space = build(distinct, count);
  const u128 min = distinct.empty() ? 0 : *distinct.begin();
  const u128 max = distinct.empty() ? 0 : *distinct.rbegin();
  const CompactSpace::Lookup max_lookup = space.value_to_compact(max);
  if (!max_lookup.found) panic("could not convert max value to compact space");
  // Everything above max is removed, so max holds the last code, and the width below is sized from
  // that code.
  if (max_lookup.code_or_index != space.max_code()) {
    panic("assertion failed: `(left == right)` max value code");
  }
  // Codes run from 1 to max_code, so four codes need 3 bits, not 2.
  const uint8_t num_bits = static_cast<uint8_t>(32 - std::countl_zero(space.max_code()));
  VInt::serialize_into_vec(count, out.bytes());
  out.bytes().push_back(1);
  BitPacker packer;
  bool failed = false;
  values([&](u128 v) {
    const CompactSpace::Lookup code = space.value_to_compact(v);
    // The visitor cannot stop the walk, so the failure is only noted here and returned afterwards.
    if (!code.found) {
      failed = true;
      return;
    }
    (void)packer.write(code.code_or_index, num_bits, out.bytes());
    out.spill();
  });
  if (failed) return invalid_data("Could not convert value to compact_space. This is a bug.");
  (void)packer.close(out.bytes());
  // The footer has a pair of numbers per covered range, as many as the
  // distinct values of a column whose values are far apart: it may leave
  // range by range too.
  std::vector<uint8_t>& footer = out.bytes();
  // Both ends of the footer are measured with position(), since spill runs between them.
  const uint64_t footer_start = out.position();
  footer.insert(footer.end(), 8, 0);
  VInt::serialize_u128_into_vec(min, footer);
  VInt::serialize_u128_into_vec(max, footer);
  VInt::serialize_u128_into_vec(count, footer);
  footer.push_back(num_bits);
  VInt::serialize_into_vec(space.ranges().size(), footer);
  u128 prev_end = 0;
  for (const CoveredRange& r : space.ranges()) {
    // Starts are stored relative to the previous range's end: 1000..1003 and 5000..5003 become
    // 1000, 3, 3997, 3.
    VInt::serialize_u128_into_vec(r.value_start - prev_end, footer);
    VInt::serialize_u128_into_vec(r.value_end - r.value_start, footer);
    prev_end = r.value_end;
    out.spill();
  }
  // The length includes the eight flag bytes but not its own four bytes.
  const auto len = static_cast<uint32_t>(out.position() - footer_start);
  for (int i = 0; i < 4; ++i) out.bytes().push_back(static_cast<uint8_t>(len >> (8 * i)));
  return {};
}

Result<uint32_t, IoError> read_header(OwnedBytes& bytes) {
  QUILLON_TRY_ASSIGN(uint64_t num_vals, read_vint64(bytes));
  QUILLON_TRY_ASSIGN(uint8_t code, bytes.read_u8());
  if (code != 1) return invalid_data("Unknown code `" + std::to_string(code) + ".`");
  return static_cast<uint32_t>(num_vals);
}

Result<std::shared_ptr<const CompactSpaceReader>, IoError> open_u128_column_values(
    OwnedBytes bytes) {
  if (bytes.len() < 4) return invalid_data("Compact space column values lack their footer length");
  const size_t len_pos = bytes.len() - 4;
  uint32_t footer_len = 0;
  for (int i = 0; i < 4; ++i) footer_len |= static_cast<uint32_t>(bytes[len_pos + i]) << (8 * i);
  // Must precede the subtraction for data_len, which would otherwise wrap.
  if (footer_len > len_pos) return invalid_data("Compact space footer exceeds its column values");
  if (footer_len < 8) return unexpected_eof();
  const size_t data_len = len_pos - footer_len;
  // Leaves out the eight flag bytes, which are not examined.
  OwnedBytes footer = bytes.slice(data_len + 8, len_pos);
  QUILLON_TRY_ASSIGN(u128 min_value, read_vint128(footer));
  QUILLON_TRY_ASSIGN(u128 max_value, read_vint128(footer));
  QUILLON_TRY_ASSIGN(u128 num_vals_wide, read_vint128(footer));
  const auto num_vals = static_cast<uint32_t>(num_vals_wide);
  QUILLON_TRY_ASSIGN(uint8_t num_bits, footer.read_u8());
  QUILLON_TRY_ASSIGN(uint64_t num_ranges, read_vint64(footer));
  // Codes never exceed 32 bits, and a space always has a range; anything else
  // is damage that would otherwise reach the bit unpacker or an empty list.
  if (num_bits > 32) return invalid_data("Compact space bit width above 32");
  if (num_ranges == 0) return invalid_data("Compact space without covered ranges");
  // Each range takes at least two bytes: refuse impossible counts before
  // allocating for them.
  if (num_ranges > footer.len() / 2) return invalid_data("Reach end of buffer while reading VInt");
  std::vector<CoveredRange> ranges;
  ranges.reserve(num_ranges);
  u128 prev_end = 0;
  uint32_t next_code = 1;
  for (uint64_t i = 0; i < num_ranges; ++i) {
    QUILLON_TRY_ASSIGN(u128 start_delta, read_vint128(footer));
    QUILLON_TRY_ASSIGN(u128 len_delta, read_vint128(footer));
    CoveredRange r;
    r.value_start = prev_end + start_delta;
    r.value_end = r.value_start + len_delta;
    // Ranges ascend with at least one removed value between them; a wrap or
    // a touching range can only come from damage and would break the
    // searches' binary lookups.
    const bool ordered = i == 0 || (start_delta >= 2 && r.value_start > prev_end);
    if (!ordered || r.value_end < r.value_start) {
      return invalid_data("Compact space ranges out of order");
    }
    // Repeats the numbering of finish, so packed codes map back to the values they were written
    // from.
    r.compact_start = next_code;
    next_code += static_cast<uint32_t>(len_delta + 1);
    prev_end = r.value_end;
    ranges.push_back(r);
  }
  // Ties the row count to the bytes before the footer, so reading a row below num_vals stays
  // inside the packed codes.
  if (BitUnpacker::required_bytes(num_vals, num_bits) > data_len) {
    return invalid_data("Compact space codes shorter than their values");
  }
  return std::make_shared<const CompactSpaceReader>(std::move(bytes), CompactSpace(std::move(ranges)),
                                                    min_value, max_value, num_vals, num_bits);
}

// Moves each bound that falls in a gap inward to the nearest covered value, then searches by code;
// order is kept because codes ascend with values. With 1000..1003 and 5000..5003 covered,
// 2000..5001 becomes codes 5..6 and 1002..4000 becomes codes 3..4.
void CompactSpaceReader::get_row_ids_for_u128_range(u128 low, u128 high, RowRange rows,
                                                    std::vector<uint32_t>& hits) const {
  if (high < low) return;
  const uint32_t end = std::min(rows.end, num_vals_);
  const auto& ranges = space_.ranges();
  if (ranges.empty() || rows.start >= end) return;
  const CompactSpace::Lookup lo = space_.value_to_compact(low);
  const CompactSpace::Lookup hi = space_.value_to_compact(high);
  // Equal indexes mean that both bounds lie in the same gap, with no covered value between them.
  if (!lo.found && !hi.found && lo.code_or_index == hi.code_or_index) return;
  // Here low lies above the last range or high below the first, so there is no range to move the
  // bound to.
  if ((!lo.found && lo.code_or_index >= ranges.size()) || (!hi.found && hi.code_or_index == 0)) {
    return;
  }
  const uint32_t code_low = lo.found ? lo.code_or_index : ranges[lo.code_or_index].compact_start;
  uint32_t code_high;
  if (hi.found) {
    code_high = hi.code_or_index;
  } else {
    const CoveredRange& prev = ranges[hi.code_or_index - 1];
    code_high = prev.compact_start + static_cast<uint32_t>(prev.value_end - prev.value_start);
  }
  std::vector<uint32_t> found;
  unpacker_.get_ids_for_value_range(ValueRange{code_low, code_high, false}, RowRange{rows.start, end},
                                    {data_.data(), data_.len()}, found);
  // Matches are appended, so positions already in hits stay ahead of them.
  hits.insert(hits.end(), found.begin(), found.end());
}

}  // namespace compact_space

void CompactCodeColumnValues::get_row_ids_for_value_range(uint64_t low, uint64_t high, RowRange rows,
                                                          std::vector<uint32_t>& hits) const {
  const CompactSpace& space = reader_->space();
  const uint32_t first = space.ranges().front().compact_start;
  const uint32_t max_code = space.max_code();
  auto code_low = static_cast<uint32_t>(low);
  auto code_high = static_cast<uint32_t>(high);
  if (code_high < first || code_low > code_high || code_low > max_code) return;
  // Clamping keeps both codes inside the ranges, so each converts to a covered value, which the
  // search below turns back into the same code.
  code_low = std::max(code_low, first);
  code_high = std::min(code_high, max_code);
  reader_->get_row_ids_for_u128_range(space.compact_to_value(code_low),
                                      space.compact_to_value(code_high), rows, hits);
}

// The reader keeps its minimum as a value, so it has to be looked up. An empty column stores 0,
// which has code 1.
uint64_t CompactCodeColumnValues::min_value() const {
  const CompactSpace::Lookup l = reader_->space().value_to_compact(reader_->min_u128());
  return l.found ? l.code_or_index : 0;
}

uint64_t CompactCodeColumnValues::max_value() const {
  const CompactSpace::Lookup l = reader_->space().value_to_compact(reader_->max_u128());
  return l.found ? l.code_or_index : 0;
}

}  // namespace quillon
