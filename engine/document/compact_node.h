// The addressing layer of compact documents (compact_doc.h): node types,
// node addresses and the iterators over the node lists of arrays and
// objects. Kept apart from compact_doc.h because ValueView (value_view.h)
// walks compact arrays and objects through these iterators, while
// CompactDoc itself takes and returns ValueViews.
//
// Thread safety: plain values; they borrow the document they point into.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace quillon {

class CompactDoc;

// The kind of a value. The eleven leaf kinds come first; their numbers are
// the node type codes of compact documents, followed by the two containers.
// (Owned values, stored values and error texts each number their kinds in
// an order of their own; never convert between them by number.)
enum class NodeType : uint8_t {
  kNull = 0,
  kStr = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDate = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
  kObject = 11,
  kArray = 12,
};
inline constexpr uint8_t kNumNodeTypes = 13;

// Whether a value of this type has a node in the node buffer: all but Null
// and Bool, whose address is the value itself.
constexpr bool has_node(NodeType type) { return type != NodeType::kNull && type != NodeType::kBool; }

// One value of a compact document: its type and the start of its node (or,
// for Null and Bool, the value itself).
struct NodeAddr {
  NodeType type = NodeType::kNull;
  uint32_t address = 0;

  bool operator==(const NodeAddr&) const = default;
};

// A value inside a particular document. Valid while the document lives and
// is not moved.
struct CompactValue {
  const CompactDoc* doc = nullptr;
  NodeAddr addr;
};

// Reads one encoded NodeAddr (type byte, VInt address) from the front of
// `list` and drops it from the list. Errors (invalid data unless noted):
//   empty list                 "failed to fill whole buffer" (unexpected EOF)
//   type byte above 12         "Invalid value type id: {byte}"
//   list ends inside the VInt  "Reach end of buffer while reading VInt"
//   VInt above 32 bits         "Corrupted data. Invalid VInt 32"
// On error `list` is left where the failing entry starts.
Result<NodeAddr, IoError> read_node_addr(std::span<const uint8_t>& list);

// The elements of a compact array, in order. The iteration ends at the end
// of the list and, silently, at the first entry that cannot be read or that
// points at or after the list itself: every node is written before the list
// that refers to it, so such an entry can only come from damage, and
// stopping there keeps a damaged list from leading a walk in circles.
class CompactArrayIter {
 public:
  CompactArrayIter() = default;
  // `list`: the node list (without its length) of the array whose node
  // starts at `container_address` in `doc`.
  CompactArrayIter(const CompactDoc* doc, std::span<const uint8_t> list, uint32_t container_address)
      : doc_(doc), list_(list), container_address_(container_address) {}

  std::optional<CompactValue> next();

 private:
  const CompactDoc* doc_ = nullptr;
  std::span<const uint8_t> list_;
  uint32_t container_address_ = 0;
};

// The (key text, value) pairs of a compact object, in stored order,
// duplicates included. The key is read as a Str node whatever its type byte
// says. Ends like CompactArrayIter, also at a key node that cannot be read.
class CompactObjectIter {
 public:
  CompactObjectIter() = default;
  CompactObjectIter(const CompactDoc* doc, std::span<const uint8_t> list, uint32_t container_address)
      : doc_(doc), list_(list), container_address_(container_address) {}

  std::optional<std::pair<std::string_view, CompactValue>> next();

 private:
  const CompactDoc* doc_ = nullptr;
  std::span<const uint8_t> list_;
  uint32_t container_address_ = 0;
};

}  // namespace quillon
