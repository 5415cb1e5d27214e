// CompactDoc: the engine's document.
//
// The values of one document live in a single growing byte buffer, the node
// buffer, plus a packed list of field entries (field id, node type,
// address) in the order the values were added; adding a number, text or
// bytes leaf allocates nothing beyond the growth of the buffer.
//
// Nodes, by NodeType (compact_node.h); every multi-byte number is
// little-endian and every VInt is the engine's VInt:
//   Null, Bool    no node; the address is 0, or 1 for true
//   Str, Facet,   VInt byte length, then the bytes (text, encoded facet
//   Bytes         path, bytes)
//   U64, I64,     8 bytes (F64: the IEEE-754 bit pattern; Date: the
//   F64, Date     nanoseconds)
//   IpAddr        16 bytes: the octets in reverse order (the address as a
//                 128-bit number, least significant byte first)
//   PreTokStr     VInt byte length (64-bit), then the compact JSON of the
//                 PreTokenizedString
//   Object        VInt byte length, then the encoded NodeAddrs (type byte,
//                 VInt address) of each pair's key (a Str node) and value
//   Array         VInt byte length, then the encoded NodeAddrs of the
//                 elements
// The other lengths and the list addresses take their low 32 bits (at most
// 5 bytes). A node is written before any list that refers to it and never
// moves, so an address stays valid for the life of the document.
//
// A compact document is only ever read by the engine that built it, so a
// malformed node is a broken invariant: decode_compact_value stops the
// thread. Every read is checked against the buffer first, so damage never
// leads outside it, and try_decode_compact_value reports the same failures
// as values for readers that must not stop.
//
// Thread safety: a plain value, built by one thread and then moved whole.
// Moving a document invalidates the CompactValues that point into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/document/compact_node.h"
#include "engine/document/owned_value.h"
#include "engine/document/value_view.h"
#include "engine/schema/field.h"

namespace quillon {

#pragma pack(push, 1)
// One value of a document: 7 bytes, no padding.
struct FieldValueEntry {
  uint16_t field;
  NodeType type;
  uint32_t address;
};
#pragma pack(pop)
static_assert(sizeof(FieldValueEntry) == 7);

class CompactDoc {
 public:
  // An empty document; reserves 1024 node bytes and 4 entries.
  CompactDoc();

  // Makes room for `bytes` node bytes in all, so that a document whose size
  // is known grows its buffer once (a large text added to a growing buffer
  // would leave it at up to twice its size).
  void reserve_node_bytes(size_t bytes) { node_data_.reserve(bytes); }

  // Writes the node of a leaf view at the end of the node buffer (nothing
  // for Null and Bool) and returns its address, the buffer's length before
  // the write. A container view is a programming error and stops the
  // thread.
  NodeAddr add_leaf_value(const ValueView& leaf);
  // Appends the VInt length and `bytes`; returns their start.
  uint32_t write_bytes(std::span<const uint8_t> bytes);
  // Writes the whole tree of `value`, children before their lists, and
  // returns the root's NodeAddr.
  NodeAddr add_owned_value(const OwnedValue& value);

  // REQUIRES for the adders: the value does not borrow from this document,
  // since adding may move the node buffer.

  // Adds a value of `field` and appends its entry. Any view is accepted:
  // a leaf as by add_leaf_value, an array or object as a tree. A field id
  // above 65535 stops the thread with "support only up to u16::MAX field
  // ids" before anything is added.
  void add_field_value(Field field, const ValueView& value);
  void add_field_value(Field field, const OwnedValue& value);

  // The entries as (Field, CompactValue) pairs, in insertion order.
  class FieldValues;
  FieldValues field_values() const;

  std::span<const uint8_t> node_data() const { return node_data_; }

 private:
  NodeAddr add_value(const ValueView& value);
  // The address the next node gets. A document whose node buffer outgrows
  // 32-bit addresses cannot be represented: the thread stops.
  uint32_t next_address() const;
  void push_entry(Field field, NodeAddr addr);

  std::vector<uint8_t> node_data_;
  std::vector<FieldValueEntry> field_values_;
};

class CompactDoc::FieldValues {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<Field, CompactValue>;
    using difference_type = std::ptrdiff_t;

    Iterator(const CompactDoc* doc, const FieldValueEntry* entry) : doc_(doc), entry_(entry) {}
    value_type operator*() const {
      const FieldValueEntry e = *entry_;
      return {Field(e.field), CompactValue{doc_, NodeAddr{e.type, e.address}}};
    }
    Iterator& operator++() {
      ++entry_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return entry_ == other.entry_; }

   private:
    const CompactDoc* doc_;
    const FieldValueEntry* entry_;
  };

  explicit FieldValues(const CompactDoc* doc) : doc_(doc) {}
  Iterator begin() const { return {doc_, doc_->field_values_.data()}; }
  Iterator end() const { return {doc_, doc_->field_values_.data() + doc_->field_values_.size()}; }
  size_t size() const { return doc_->field_values_.size(); }
  bool empty() const { return doc_->field_values_.empty(); }

 private:
  const CompactDoc* doc_;
};

inline CompactDoc::FieldValues CompactDoc::field_values() const { return FieldValues(this); }

// The view of a compact value: leaves borrow from the document (Str text is
// not validated again), PreTokStr is read into an owned value, Object and
// Array iterate over their node lists. A malformed node stops the thread:
// a Str, Facet, Bytes, Object or Array length that cannot be read within 5
// bytes with "Corrupted data. Invalid VInt 32"; a node or address outside
// the node buffer with an assertion; a PreTokStr node whose length, UTF-8 or
// JSON cannot be read with that error's text ("Failed to parse string data
// as PreTokenizedString." for the JSON).
ValueView decode_compact_value(const CompactValue& value);

// The same, with a malformed node reported as CorruptedValue holding the
// invalid-data I/O error of the text above.
Result<ValueView, DeserializeError> try_decode_compact_value(const CompactValue& value);

}  // namespace quillon
