/*
 * Builds the transducer from keys inserted in strictly ascending order, writing nodes as soon as
 * no later key can change them. The path of the latest key stays on a stack of unfinished nodes; a
 * new key keeps the prefix it shares, freezes the nodes below it and pushes its remaining bytes.
 * Each frozen node is looked up in a bounded registry, so that an equal node is reused instead of
 * written again. The header must go out first and the nodes be finished once at the end. Addresses
 * come from a running byte count, so all output has to pass through emit().
 */
#include "engine/fst/fst_builder.h"

#include <algorithm>
#include <cstring>

#include "engine/common/panic.h"

namespace quillon {

// ---- FstUnfinishedNode -----------------------------------------------------

void FstUnfinishedNode::add_output_prefix(uint64_t prefix) {
  // Adds to every way out of the node the amount just taken off the edge leading into it, so the
  // totals of keys already inserted stay the same. A node that is not final has no output of its
  // own to raise.
  if (is_final) final_output += prefix;
  for (auto& t : transitions) t.output += prefix;
  if (has_pending) pending.output += prefix;
}

// ---- FstRegistry ------------------------------------------------------------

FstRegistry::FstRegistry() : cells_(kBuckets * kCellsPerBucket) {}

// Must cover nothing that matches() ignores, or equal nodes would land in different buckets.
// Collisions do no harm, as matches() compares the nodes in full. The pending edge is left out
// because it has been folded into the transitions before a node is compiled.
uint64_t FstRegistry::hash(const FstUnfinishedNode& node) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h = 0xcbf29ce484222325ull;
  h = (h ^ (node.is_final ? 1u : 0u)) * kPrime;
  h = (h ^ node.final_output) * kPrime;
  for (const auto& t : node.transitions) {
    h = (h ^ t.input) * kPrime;
    h = (h ^ t.output) * kPrime;
    h = (h ^ t.target) * kPrime;
  }
  return h;
}

// FST_NO_ADDRESS marks a cell without a written node. It cannot clash with a real address, since
// offset 1 lies in the header.
bool FstRegistry::matches(const Cell& cell, uint64_t hash, const FstUnfinishedNode& node) {
  return cell.address != FST_NO_ADDRESS && cell.hash == hash && cell.is_final == node.is_final &&
         cell.final_output == node.final_output && cell.transitions == node.transitions;
}

// Each bucket keeps its more recently used node in the first cell. A hit in the second cell swaps
// the two; a miss overwrites the second and swaps it to the front. Evicting a node costs a
// possible duplicate in the output, never a wrong answer. After a miss the caller must fill in the
// address of the returned cell.
FstRegistry::Entry FstRegistry::entry(const FstUnfinishedNode& node) {
  const uint64_t h = hash(node);
  const size_t first = (h % kBuckets) * kCellsPerBucket;
  const size_t second = first + 1;
  if (matches(cells_[first], h, node)) return {true, cells_[first].address, first};
  if (matches(cells_[second], h, node)) {
    std::swap(cells_[first], cells_[second]);
    return {true, cells_[first].address, first};
  }
  Cell& victim = cells_[second];
  // Cleared first so that the cell cannot match if writing the node fails before its address is
  // set.
  victim.address = FST_NO_ADDRESS;
  victim.hash = h;
  victim.is_final = node.is_final;
  victim.final_output = node.final_output;
  victim.transitions.assign(node.transitions.begin(), node.transitions.end());
  std::swap(cells_[first], cells_[second]);
  return {false, FST_NO_ADDRESS, first};
}

// ---- FstUnfinishedNodes -----------------------------------------------------

FstUnfinishedNodes::FstUnfinishedNodes() {
  stack_.reserve(64);
  push_empty();
}

// Slots above the current size are reused, so every field is reset here. Adding a slot may move
// the stack, so references taken earlier must not be used after this call.
FstUnfinishedNode& FstUnfinishedNodes::push_empty() {
  if (size_ == stack_.size()) stack_.emplace_back();
  FstUnfinishedNode& n = stack_[size_++];
  n.is_final = false;
  n.final_output = 0;
  n.transitions.clear();
  n.has_pending = false;
  n.pending = {};
  return n;
}

void FstUnfinishedNodes::set_root_output(uint64_t value) {
  stack_[0].is_final = true;
  stack_[0].final_output = value;
}

// Leaves on each shared edge the smaller of its output and what remains of the value. With "ab" at
// 5, inserting "ac" at 3 cuts the 'a' edge to 3, moves the surplus 2 down to the 'b' edge and
// returns a prefix length of 1 with 0 left over.
std::pair<size_t, uint64_t> FstUnfinishedNodes::share_prefix_output(std::span<const uint8_t> key,
                                                                     uint64_t value) {
  size_t i = 0;
  while (i < key.size()) {
    FstUnfinishedNode& node = stack_[i];
    if (!node.has_pending || node.pending.input != key[i]) break;
    const uint64_t shared = std::min(node.pending.output, value);
    const uint64_t surplus = node.pending.output - shared;
    node.pending.output = shared;
    value -= shared;
    ++i;
    // The index has already advanced, so the surplus goes to the child of the edge that was
    // lowered. A pending edge always has its child next on the stack.
    if (surplus > 0) stack_[i].add_output_prefix(surplus);
  }
  return {i, value};
}

void FstUnfinishedNodes::push_suffix(std::span<const uint8_t> bytes, uint64_t value) {
  if (bytes.empty()) return;
  FstUnfinishedNode& last = top();
  QUILLON_ASSERT(!last.has_pending);
  last.has_pending = true;
  // The whole remaining value goes on the first new edge and the later ones carry 0, which keeps
  // outputs as near the root as possible. This edge is set before push_empty() can move the stack.
  last.pending = {bytes[0], value};
  for (size_t k = 1; k < bytes.size(); ++k) {
    FstUnfinishedNode& n = push_empty();
    n.has_pending = true;
    n.pending = {bytes[k], 0};
  }
  FstUnfinishedNode& end = push_empty();
  end.is_final = true;
}

// Swaps the transitions rather than copying them; whatever the caller's node held stays in the
// slot until push_empty() clears it.
void FstUnfinishedNodes::pop(FstUnfinishedNode& out) {
  FstUnfinishedNode& n = stack_[--size_];
  out.is_final = n.is_final;
  out.final_output = n.final_output;
  out.transitions.swap(n.transitions);
  out.has_pending = n.has_pending;
  out.pending = n.pending;
}

FstUnfinishedNode FstUnfinishedNodes::take_root() {
  if (size_ != 1) panic("assertion failed: `(left == right)`: the unfinished stack must hold only the root");
  FstUnfinishedNode root;
  pop(root);
  QUILLON_ASSERT(!root.has_pending);
  return root;
}

// ---- FstBuilderCore ---------------------------------------------------------

Result<void, FstError> FstBuilderCore::emit(std::span<const uint8_t> bytes) {
  // Nodes are a few bytes each and a dictionary has one or more per key:
  // they are gathered and handed to the output in chunks.
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Counts bytes when they are accepted, not when they are written out, so addresses are right
  // while a chunk is still waiting.
  counter_ += bytes.size();
  if (pending_.size() >= kChunkLen) return flush_pending();
  return {};
}

Result<void, FstError> FstBuilderCore::flush_pending() {
  if (pending_.empty()) return {};
  auto r = write_out(pending_);
  // The chunk is dropped even when writing fails, so a build cannot be resumed after an error.
  pending_.clear();
  if (!r.ok()) return FstError::io(share(std::move(r).error()));
  return {};
}

Result<void, FstError> FstBuilderCore::write_header() {
  uint8_t header[16];
  const uint64_t version = FST_API_VERSION;
  const uint64_t type = 0;
  std::memcpy(header, &version, 8);
  std::memcpy(header + 8, &type, 8);
  auto e = emit(header);
  if (!e.ok()) return e;
  return flush_pending();
}

// A rejected key leaves the builder unchanged, because the order is checked before anything is
// modified.
Result<void, FstError> FstBuilderCore::insert(std::span<const uint8_t> key, uint64_t value) {
  if (has_previous_) {
    const std::span<const uint8_t> prev(previous_key_);
    const int cmp = fst_compare_bytes(key, prev);
    if (cmp == 0) return FstError::duplicate_key(key);
    if (cmp < 0) return FstError::key_out_of_order(prev, key);
  }
  previous_key_.assign(key.begin(), key.end());
  has_previous_ = true;
  // In ascending order the empty key can only come first, so the stack holds just the root and
  // there is nothing to share or freeze.
  if (key.empty()) {
    num_keys_ = 1;
    unfinished_.set_root_output(value);
    return {};
  }
  const auto [prefix_len, rest] = unfinished_.share_prefix_output(key, value);
  if (prefix_len == key.size()) {
    if (rest != 0) panic("assertion failed: out.is_zero()");
    return {};
  }
  ++num_keys_;
  // Outputs are shared before this call because a written node can no longer change. The suffix is
  // pushed after it because push_suffix() requires that the node it extends has no pending edge.
  auto r = freeze_from_depth(prefix_len);
  if (!r.ok()) return r;
  unfinished_.push_suffix(key.subspan(prefix_len), rest);
  return {};
}

// Compiles from the deepest node up, handing each address to the parent's pending edge. After
// "abc" the stack has four nodes; for "abd" the depth is 2, so the end node is compiled and the
// 'c' edge of the node at depth 2 receives its address.
Result<void, FstError> FstBuilderCore::freeze_from_depth(size_t depth) {
  uint64_t address = FST_NO_ADDRESS;
  while (unfinished_.len() > depth + 1) {
    unfinished_.pop(popped_);
    if (address == FST_NO_ADDRESS) {
      if (popped_.has_pending) panic("assertion failed: unfinished.last.is_none()");
    } else if (popped_.has_pending) {
      popped_.transitions.push_back({popped_.pending.input, popped_.pending.output, address});
      popped_.has_pending = false;
    }
    auto r = compile(popped_);
    if (!r.ok()) return std::move(r).error();
    address = r.value();
    if (address == FST_NO_ADDRESS) panic("assertion failed: `(left != right)`: a compiled node has no address");
  }
  FstUnfinishedNode& top = unfinished_.top();
  // A pending edge here means that at least one deeper node was popped, so the address is set.
  // When the previous key is a prefix of the new one, nothing is popped and there is no edge to
  // close.
  if (top.has_pending) {
    top.transitions.push_back({top.pending.input, top.pending.output, address});
    top.has_pending = false;
  }
  return {};
}

Result<void, FstError> FstBuilderCore::finish_nodes() {
  auto r = freeze_from_depth(0);
  if (!r.ok()) return r;
  FstUnfinishedNode root = unfinished_.take_root();
  auto a = compile(root);
  if (!a.ok()) return std::move(a).error();
  const uint64_t root_address = a.value();
  uint8_t footer[16];
  std::memcpy(footer, &num_keys_, 8);
  std::memcpy(footer + 8, &root_address, 8);
  auto e = emit(footer);
  if (!e.ok()) return e;
  return flush_pending();
}

namespace {

// Panics if the value does not fit, and also for size 0, since even 0 needs one byte by
// fst_pack_size(). The value 300 in two bytes becomes 0x2C 0x01.
void pack_into(std::vector<uint8_t>& out, uint64_t v, uint8_t size) {
  if (size > 8 || fst_pack_size(v) > size) panic("assertion failed: pack_size(n) <= nbytes && nbytes <= 8");
  for (uint8_t k = 0; k < size; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Targets are written before the node that uses them, so a real delta is at least 1 and 0 can
// stand for the empty final node.
uint64_t delta_of(uint64_t start, uint64_t target) {
  return target == FST_EMPTY_FINAL_ADDRESS ? 0 : start - target;
}

}  // namespace

// Fields go out in the reverse of the order in which they are decoded, ending with the state byte.
// `start` must be the offset where the node's first byte will land, since the reader measures
// deltas from there. The result is left in scratch_.
void FstBuilderCore::encode_node(const FstUnfinishedNode& node, uint64_t start) {
  std::vector<uint8_t>& out = scratch_;
  out.clear();
  const size_t n = node.transitions.size();
  if (!node.is_final && n == 1) {
    const FstTransition& t = node.transitions[0];
    const uint8_t index = FST_COMMON_INPUT_INDEX[t.input];
    // The short form stores no target, so it is valid only when the target is the node written
    // immediately before this one.
    if (t.output == 0 && t.target == last_address_) {
      if (index == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>(0xC0 | index));
      return;
    }
    const uint8_t osize = t.output == 0 ? 0 : fst_pack_size(t.output);
    if (osize > 0) pack_into(out, t.output, osize);
    const uint64_t delta = delta_of(start, t.target);
    const uint8_t tsize = fst_pack_size(delta);
    pack_into(out, delta, tsize);
    out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
    if (index == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(0x80 | index));
    return;
  }

  uint8_t tsize = 0;
  uint8_t osize = fst_pack_size(node.final_output);
  bool any_outputs = node.final_output != 0;
  for (const auto& t : node.transitions) {
    // One width serves all targets and one all outputs, so the reader can reach transition i by
    // multiplication. Outputs 0 and 300 both take two bytes.
    tsize = std::max(tsize, fst_pack_size(delta_of(start, t.target)));
    osize = std::max(osize, fst_pack_size(t.output));
    any_outputs = any_outputs || t.output != 0;
  }
  if (!any_outputs) osize = 0;
  if (osize > 0) {
    // A final node stores its final output even when it is 0, as long as any output is stored,
    // because the reader reserves that space.
    if (node.is_final) pack_into(out, node.final_output, osize);
    // Written last to first, so that transition 0 ends up nearest the state byte.
    for (size_t i = n; i-- > 0;) pack_into(out, node.transitions[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) pack_into(out, delta_of(start, node.transitions[i].target), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.transitions[i].input);
  if (n > FST_INDEX_TABLE_THRESHOLD) {
    const size_t at = out.size();
    out.resize(at + 256, 0xFF);
    for (size_t i = 0; i < n; ++i) out[at + node.transitions[i].input] = static_cast<uint8_t>(i);
  }
  out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
  const bool count_in_state = n >= 1 && n <= 63;
  // A count of 256 does not fit in a byte and is written as 1, which is free because a single
  // transition is counted in the state byte.
  if (!count_in_state) out.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | (count_in_state ? n : 0)));
}

Result<uint64_t, FstError> FstBuilderCore::compile(const FstUnfinishedNode& node) {
  if (node.is_final && node.transitions.empty() && node.final_output == 0) return FST_EMPTY_FINAL_ADDRESS;
  const FstRegistry::Entry entry = registry_.entry(node);
  if (entry.found) return entry.address;
  if (node.transitions.size() > 256) panic("assertion failed: node.trans.len() <= 256");
  encode_node(node, counter_);
  auto r = emit(scratch_);
  if (!r.ok()) return std::move(r).error();
  // The address is the offset of the state byte, the last one emitted: a three-byte node starting
  // at 16 gets address 18. A registry hit returns earlier and leaves last_address_ alone, as the
  // short form needs the node last written.
  last_address_ = counter_ - 1;
  registry_.set_address(entry.cell, last_address_);
  return last_address_;
}

}  // namespace quillon
