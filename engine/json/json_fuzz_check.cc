/*
 * Sends one text through the JSON reader along several paths and aborts the process when their
 * results disagree. The text is skipped and then captured; if the capture succeeds and only
 * whitespace follows, the text is copied through the writer, and that copy is copied again to see
 * that it no longer changes. Independently of this the text is read as a fixed sample record,
 * where failure is fine as long as the error is complete. Each path starts a reader of its own,
 * since reading uses the text up.
 */
#include "engine/json/json_fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace quillon {
namespace {

// Aborts instead of using assert, so the checks also run in builds that define NDEBUG, and a
// fuzzer sees a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// Copies one value from the reader to the writer.
JsonResult<void> copy_value(JsonReader& reader, JsonWriter& writer) {
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  switch (kind) {
    case JsonKind::kNull:
      QUILLON_TRY(reader.read_null());
      writer.write_null();
      return {};
    case JsonKind::kBool: {
      QUILLON_TRY_ASSIGN(const bool b, reader.read_bool());
      writer.write_bool(b);
      return {};
    }
    case JsonKind::kNumber: {
      QUILLON_TRY_ASSIGN(const JsonNumber n, reader.read_number());
      // The reader gives uint64_t for integers without a minus sign, int64_t for negative ones,
      // and double for the rest. Writing each as its own type keeps the digits: a large u64 sent
      // through a double would be rounded.
      if (const auto* u = std::get_if<uint64_t>(&n)) {
        writer.write_u64(*u);
      } else if (const auto* i = std::get_if<int64_t>(&n)) {
        writer.write_i64(*i);
      } else {
        writer.write_f64(std::get<double>(n));
      }
      return {};
    }
    case JsonKind::kString: {
      QUILLON_TRY_ASSIGN(const std::string s, reader.read_string());
      writer.write_string(s);
      return {};
    }
    case JsonKind::kArray:
      QUILLON_TRY(reader.begin_array());
      writer.begin_array();
      while (true) {
        QUILLON_TRY_ASSIGN(const bool more, reader.has_next_element());
        if (!more) break;
        // Recurses once per container level. The stack stays bounded because the reader refuses to
        // open more than kMaxDepth containers.
        QUILLON_TRY(copy_value(reader, writer));
      }
      QUILLON_TRY(reader.end());
      writer.end_array();
      return {};
    case JsonKind::kObject:
      QUILLON_TRY(reader.begin_object());
      writer.begin_object();
      while (true) {
        QUILLON_TRY_ASSIGN(const std::optional<std::string> key, reader.next_key());
        if (!key) break;
        writer.key(*key);
        QUILLON_TRY(copy_value(reader, writer));
      }
      QUILLON_TRY(reader.end());
      writer.end_object();
      return {};
    // Not reached, since peek_value turns the end of the text into an error.
    case JsonKind::kEnd: break;
  }
  return {};
}

JsonResult<std::string> copy_text(std::string_view text, JsonWriter::Style style) {
  JsonReader reader(text);
  JsonWriter writer(style);
  QUILLON_TRY(copy_value(reader, writer));
  // Refuses anything but whitespace after the value, so a copy always stands for the whole text.
  QUILLON_TRY(reader.end_of_input());
  return writer.take_text();
}

void check_error(const JsonError& error) {
  check(!error.message.empty());
  check(error.has_position());
}

// A record with a u32, a u64, an optional nested record, an enum and a list
// of strings, readable as an object or a positional array.
JsonResult<void> read_record(JsonReader& reader, int depth) {
  // A position in this table is the index handed to the lambda, so the cases below must keep its
  // order. Arrays are read in the same order: [1, 2, null, "freq"] gives a, b, inner and kind.
  // Only `a` is required.
  static constexpr JsonField kFields[] = {
      {"a", true}, {"b", false}, {"inner", false}, {"kind", false}, {"names", false}, {"flag", false}};
  static constexpr std::string_view kKinds[] = {"basic", "freq", "position"};
  return read_struct(reader, "struct Record", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: QUILLON_TRY(reader.read_u32()); return {};
      case 1: QUILLON_TRY(reader.read_i64()); return {};
      case 2: {
        QUILLON_TRY_ASSIGN(const bool is_null, reader.consume_null());
        if (is_null) return {};
        // Records are read down to depth 9, and the `inner` of that one is skipped. This bounds
        // the recursion and also runs skip_value in the middle of an open container.
        if (depth > 8) {
          QUILLON_TRY(reader.skip_value());
          return {};
        }
        return read_record(reader, depth + 1);
      }
      case 3: QUILLON_TRY(read_unit_variant(reader, kKinds)); return {};
      case 4:
        return read_sequence(reader, [&]() -> JsonResult<void> {
          QUILLON_TRY(reader.read_string());
          return {};
        });
      default: QUILLON_TRY(reader.read_bool()); return {};
    }
  });
}

}  // namespace

void check_json_input(std::string_view text) {
  JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  if (!skipped.ok()) check_error(skipped.error());

  JsonReader capturer(text);
  auto captured = capturer.capture_value();
  if (!captured.ok()) {
    check_error(captured.error());
  } else {
    // Capturing demands more than skipping (depth limit, valid UTF-8, numbers in range), so
    // whatever can be captured must also skip. The reverse need not hold and is not checked.
    check(skipped.ok() && *skipped == *captured);
    if (capturer.end_of_input().ok()) {
      for (const auto style : {JsonWriter::Style::kCompact, JsonWriter::Style::kPretty}) {
        // The first copy may differ from the text in spacing, escapes or number forms, so the
        // second copy is compared with the first, not with the text.
        auto first = copy_text(text, style);
        check(first.ok());
        auto second = copy_text(*first, style);
        check(second.ok() && *second == *first);
      }
    }
  }

  JsonReader record_reader(text);
  auto record = read_record(record_reader, 0);
  if (record.ok()) {
    // Text after a complete record is allowed to fail, but that error too must have a message and
    // a position.
    auto end = record_reader.end_of_input();
    if (!end.ok()) check_error(end.error());
  } else {
    check_error(record.error());
  }
}

}  // namespace quillon

