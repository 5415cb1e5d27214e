/*
 * Pins the exact display text and record form of the engine's errors, along with their causes, the
 * text helpers they rely on and the way results carry them upward. A table feeds each error
 * through to_string() and debug_string(), and separate tests look at sub-errors before they are
 * wrapped, where the wording differs. The remaining tests cover source(), byte counts and quoting,
 * and error propagation between functions with different result types. Expected strings are
 * compared character for character, so any change to a text or its punctuation must be made here
 * as well.
 */
#include "engine/common/error.h"

#include <gtest/gtest.h>

#include "engine/common/text_forms.h"

namespace quillon {
namespace {

// One table row: an error with its expected to_string() and debug_string() results. Because the
// first member is a QuillonError, a row may start with a sub-error such as OpenReadError, and the
// implicit conversion that wraps it is exercised too.
struct DisplayCase {
  QuillonError error;
  std::string display;
  std::string record;
};

// The two forms treat payloads differently: for the argument a"b the display keeps the quote as it
// is, while the record form escapes it. Wrapped open errors and lock failures put the record form
// of their payload inside the display text, hence Some("m") and doubled backslashes there. In the
// version mismatch row, Version{0, 9, 0, 3} supplies both the index format 3 and the 0.9.x hint.
// The expected 7 comes from VERSION, so that row has to follow when the library's index format
// changes.
TEST(QuillonErrorTest, DisplayAndRecordForms) {
  const DisplayCase cases[] = {
      {QuillonError::index_already_exists(), "Index already exists", "IndexAlreadyExists"},
      {QuillonError::poisoned(), "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
      {QuillonError::system_error("x"), "System error.'x'", "SystemError(\"x\")"},
      {QuillonError::field_not_found("title"), "The field does not exist: 'title'", "FieldNotFound(\"title\")"},
      {QuillonError::invalid_argument("a\"b"), "An invalid argument was passed: 'a\"b'",
       "InvalidArgument(\"a\\\"b\")"},
      {QuillonError::error_in_thread("t"), "An error occurred in a thread: 't'", "ErrorInThread(\"t\")"},
      {QuillonError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {QuillonError::schema_error("s"), "Schema error: 's'", "SchemaError(\"s\")"},
      {QuillonError::internal_error("i"), "Internal error: 'i'", "InternalError(\"i\")"},
      {OpenReadError::file_does_not_exist("C:\\a\\b"), "Failed to open file for read: 'FileDoesNotExist(\"C:\\\\a\\\\b\")'",
       "OpenReadError(FileDoesNotExist(\"C:\\\\a\\\\b\"))"},
      {QuillonError::lock_failure(LockError::lock_busy()), "Failed to acquire Lockfile: LockBusy. None",
       "LockFailure(LockBusy, None)"},
      {QuillonError::lock_failure(LockError::lock_busy(), "m"), "Failed to acquire Lockfile: LockBusy. Some(\"m\")",
       "LockFailure(LockBusy, Some(\"m\"))"},
      {DataCorruption::comment_only("c"), "Data corrupted: 'Data corruption: c.'",
       "DataCorruption(Data corruption: c.)"},
      {DataCorruption("seg.idx", "bad"), "Data corrupted: 'Data corruption (in file `\"seg.idx\"`): bad.'",
       "DataCorruption(Data corruption (in file `\"seg.idx\"`): bad.)"},
      {QuillonError::incompatible_index(Incompatibility::index_mismatch(VERSION, Version{0, 9, 0, 3})),
       "Library version: 7, index version: 3. Change quillon to a version compatible with index format 3 "
       "(e.g. 0.9.x) and rebuild your project.",
       "IncompatibleIndex(Library version: 7, index version: 3. Change quillon to a version compatible with "
       "index format 3 (e.g. 0.9.x) and rebuild your project.)"},
      {QuillonError::incompatible_index(Incompatibility::compression_mismatch("lz4", "zstd")),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change the feature "
       "flag to \"zstd\" and rebuild the library",
       "IncompatibleIndex(Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
       "Change the feature flag to \"zstd\" and rebuild the library)"},
      {DeserializeError::type_mismatch(ValueType::kU64, ValueType::kString),
       "Deserialize error: Type Mismatch: Expected U64 but found String",
       "DeserializeError(TypeMismatch { expected: U64, actual: String })"},
      {DeserializeError::unsupported_type(ValueType::kJsonObject),
       "Deserialize error: Unsupported Type: JSONObject cannot be deserialized from the given visitor",
       "DeserializeError(UnsupportedType(JSONObject))"},
      {DeserializeError::unsupported_version(3, 2), "Deserialize error: Version 3, Max version supported: 2",
       "DeserializeError(UnsupportedVersion(3, 2))"},
      {DeserializeError::custom("oops"), "Deserialize error: oops", "DeserializeError(Custom(\"oops\"))"},
      {QuillonError::from_io_error(IoError(IoErrorKind::kInvalidData, "Reach end of buffer while reading VInt")),
       "An IO error occurred: 'Reach end of buffer while reading VInt'",
       "IoError(Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" })"},
      {QuillonError::from_io_error(IoError::from_os(2)),
       "An IO error occurred: 'No such file or directory (os error 2)'",
       "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {OpenDirectoryError::does_not_exist("/x"), "Failed to open the directory: 'DoesNotExist(\"/x\")'",
       "OpenDirectoryError(DoesNotExist(\"/x\"))"},
      {OpenWriteError::file_already_exists("a.idx"), "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'",
       "OpenWriteError(FileAlreadyExists(\"a.idx\"))"},
      {AggregationError::memory_exceeded(1'500'000, 999),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 MB, Current: 999 B",
       "AggregationError(MemoryExceeded { limit: 1.50 MB, current: 999 B })"},
      {AggregationError::bucket_limit_exceeded(10, 11),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11",
       "AggregationError(BucketLimitExceeded { limit: 10, current: 11 })"},
      {AggregationError::internal_error("q"), "InternalError: \"q\"", "AggregationError(InternalError(\"q\"))"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run reports
  // every differing text.
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.record);
  }
}

// A sub-error's own display text is not what its wrapper shows. The same missing file reads "Files
// does not exist: ..." here but appears as FileDoesNotExist(...) inside the QuillonError text.
TEST(QuillonErrorTest, SubErrorsShownByThemselves) {
  EXPECT_EQ(OpenReadError::file_does_not_exist("C:\\a\\b").to_string(), "Files does not exist: \"C:\\\\a\\\\b\"");
  EXPECT_EQ(OpenDirectoryError::not_a_directory("/f").to_string(), "Path exists but is not a directory: '/f'.");
  EXPECT_EQ(OpenWriteError::file_already_exists("x").to_string(), "File already exists: 'x'");
  // One shared I/O error backs both the read error and the lock error below, and each renders it
  // in its record form.
  const auto io = share(IoError(IoErrorKind::kOther, "boom"));
  EXPECT_EQ(OpenReadError::io_error(io, "f").to_string(),
            "IoError: 'Custom { kind: Other, error: \"boom\" }' happened while opening the following file for "
            "Read: f.");
  EXPECT_EQ(LockError::io_error(io).debug_string(), "IoError(Custom { kind: Other, error: \"boom\" })");
  EXPECT_EQ(DateHistogramParseError(DateHistogramParseError::Kind::kUnitMissing, "1").to_string(),
            "Unit not found in passed String \"1\"");
}

// Only some variants expose a cause. Text variants, I/O errors and deserialisation errors return
// null, while an open error returns the wrapped sub-error itself.
TEST(QuillonErrorTest, Causes) {
  EXPECT_EQ(QuillonError::internal_error("x").source(), nullptr);
  EXPECT_EQ(QuillonError::from_io_error(IoError::from_os(5)).source(), nullptr);
  EXPECT_EQ(QuillonError(DeserializeError::custom("x")).source(), nullptr);
  // The error stays in a named variable because source() hands back a plain pointer that is still
  // used in the lines below.
  const QuillonError e = OpenReadError::file_does_not_exist("f");
  const auto* cause = dynamic_cast<const OpenReadError*>(e.source());
  // ASSERT stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), OpenReadError::Kind::kFileDoesNotExist);
  // A generic holder can recover the engine error.
  const ErrorInterface& generic = e;
  EXPECT_NE(dynamic_cast<const QuillonError*>(&generic), nullptr);
  // An aggregation error is not reported as a cause itself; the call yields that error's own
  // source. Hence null for an internal error, but non-null below, where a date histogram error is
  // nested inside.
  EXPECT_EQ(QuillonError(AggregationError::internal_error("x")).source(), nullptr);
  EXPECT_NE(QuillonError(AggregationError::date_histogram_parse_error(
                             DateHistogramParseError(DateHistogramParseError::Kind::kOutOfBounds, "x")))
                .source(),
            nullptr);
}

TEST(TextFormsTest, ByteCountsAndQuoting) {
  const std::pair<uint64_t, const char*> counts[] = {
      {0, "0 B"}, {999, "999 B"}, {1000, "1.00 KB"}, {2500, "2.50 KB"}, {1'500'000, "1.50 MB"},
      {3'000'000'000, "3.00 GB"}, {1'000'000'000'000'000, "1.00 PB"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(byte_count_form(n), text);
  EXPECT_EQ(quote_text(std::string("a\tb\r\n\0\x01\"\\", 9)), "\"a\\tb\\r\\n\\0\\u{1}\\\"\\\\\"");
  // Valid non-ASCII text passes through unescaped.
  EXPECT_EQ(quote_text("中文"), "\"中文\"");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD. The literals are split before "b" because
  // b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(ResultTest, PropagatesErrors) {
  auto fails = []() -> Result<int> { return QuillonError::internal_error("no"); };
  auto chain = [&]() -> Result<std::string> {
    // The failure leaves chain() at this point, moving from a Result<int> to a Result<std::string>
    // with its kind intact.
    QUILLON_TRY_ASSIGN(int v, fails());
    return std::to_string(v);
  };
  const Result<std::string> r = chain();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuillonError::Kind::kInternalError);
  // The inner result carries a bare OpenReadError, so QUILLON_TRY must convert it to a
  // QuillonError on the way out; the kind check below confirms the matching variant.
  auto sub = []() -> Result<void, OpenReadError> { return OpenReadError::file_does_not_exist("x"); };
  auto wraps = [&]() -> Result<void> {
    QUILLON_TRY(sub());
    return {};
  };
  EXPECT_EQ(wraps().error().kind(), QuillonError::Kind::kOpenReadError);
  // Asking a failed result for its value throws Panic instead of returning anything.
  EXPECT_THROW(r.value(), Panic);
}

}  // namespace
}  // namespace quillon
