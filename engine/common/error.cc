/*
 * Builds the engine's error values and turns them into text. A factory typically stores a kind
 * with the members that kind uses, and to_string and debug_string branch on the kind to read them,
 * so a new kind touches all three. QuillonError wraps the narrower types: it keeps one payload in
 * a variant beside its own kind, hands it out through typed accessors and builds its text from the
 * payload's. IO errors travel as shared handles that may be null, and become text through detailed
 * or plain.
 */
#include "engine/common/error.h"

#include <sstream>

#include "engine/common/text_forms.h"

namespace quillon {

namespace {

// The debug form of an IO error. A null handle gives "None", so a message can be built even when
// no error was supplied.
std::string detailed(const SharedIoError& e) { return e ? e->debug_string() : "None"; }
// The readable form. A null handle gives empty text, so the temporary directory message would end
// in "directory: ''."
std::string plain(const SharedIoError& e) { return e ? e->to_string() : ""; }

}  // namespace

// ---- OpenDirectoryError ----------------------------------------------------

OpenDirectoryError OpenDirectoryError::does_not_exist(std::filesystem::path path) {
  // This factory and those below start from a default error and fill in only what their kind
  // needs. Members left at their defaults are not printed for that kind.
  OpenDirectoryError e;
  e.kind_ = Kind::kDoesNotExist;
  e.path_ = std::move(path);
  return e;
}

OpenDirectoryError OpenDirectoryError::not_a_directory(std::filesystem::path path) {
  OpenDirectoryError e;
  e.kind_ = Kind::kNotADirectory;
  e.path_ = std::move(path);
  return e;
}

OpenDirectoryError OpenDirectoryError::failed_to_create_temp_dir(SharedIoError io_error) {
  // No path is stored, and neither text form prints one for this kind.
  OpenDirectoryError e;
  e.kind_ = Kind::kFailedToCreateTempDir;
  e.io_ = std::move(io_error);
  return e;
}

OpenDirectoryError OpenDirectoryError::io_error(SharedIoError io_error, std::filesystem::path directory_path) {
  OpenDirectoryError e;
  e.kind_ = Kind::kIoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(directory_path);
  return e;
}

// The message for people. How the parts are written depends on the kind: the temporary directory
// case uses the IO error's readable text, while kIoError uses its debug form and a quoted path.
std::string OpenDirectoryError::to_string() const {
  switch (kind_) {
    case Kind::kDoesNotExist: return "Directory does not exist: '" + path_plain(path_) + "'.";
    case Kind::kNotADirectory: return "Path exists but is not a directory: '" + path_plain(path_) + "'.";
    case Kind::kFailedToCreateTempDir:
      return "Failed to create a temporary directory: '" + plain(io_) + "'.";
    case Kind::kIoError:
      return "IoError '" + detailed(io_) + "' while create directory in: '" + path_quoted(path_) + "'.";
  }
  // The switch has no default, so a compiler can warn about a kind without a case. This line is
  // reached only for a value outside the enumerators and gives empty text.
  return {};
}

// The structural form: the kind's name with its value in parentheses, or with named fields in
// braces when there are two. QuillonError puts this form, not to_string, into its own message for
// a directory that failed to open.
std::string OpenDirectoryError::debug_string() const {
  switch (kind_) {
    case Kind::kDoesNotExist: return "DoesNotExist(" + path_quoted(path_) + ")";
    case Kind::kNotADirectory: return "NotADirectory(" + path_quoted(path_) + ")";
    case Kind::kFailedToCreateTempDir: return "FailedToCreateTempDir(" + detailed(io_) + ")";
    case Kind::kIoError:
      return "IoError { io_error: " + detailed(io_) + ", directory_path: " + path_quoted(path_) + " }";
  }
  return {};
}

// ---- Incompatibility -------------------------------------------------------

Incompatibility Incompatibility::index_mismatch(Version library_version, Version index_version) {
  // Sets the pair of versions only; the compressor names belong to the other kind.
  Incompatibility e;
  e.kind_ = Kind::kIndexMismatch;
  e.library_version_ = library_version;
  e.index_version_ = index_version;
  return e;
}

Incompatibility Incompatibility::compression_mismatch(std::string library_compressor,
                                                      std::string index_compressor) {
  Incompatibility e;
  e.kind_ = Kind::kCompressionMismatch;
  e.library_compressor_ = std::move(library_compressor);
  e.index_compressor_ = std::move(index_compressor);
  return e;
}

// With library format 7 and an index of format 6 written by 1.4, the text reads "Library version:
// 7, index version: 6" and suggests "1.4.x". The suggested release comes from the index's version,
// because that is the one able to match the index.
std::string Incompatibility::to_string() const {
  if (kind_ == Kind::kIndexMismatch) {
    const Version& i = index_version_;
    return "Library version: " + std::to_string(library_version_.index_format_version) +
           ", index version: " + std::to_string(i.index_format_version) +
           ". Change quillon to a version compatible with index format " +
           std::to_string(i.index_format_version) + " (e.g. " + std::to_string(i.major) + "." +
           std::to_string(i.minor) + ".x) and rebuild your project.";
  }
  // Any kind but kIndexMismatch ends up here. The index's compressor is named twice, as the
  // finding and as the flag to switch to, since the data on disk is already written with it.
  return "Library was compiled with " + quote_text(library_compressor_) +
         " compression, index was compressed with " + quote_text(index_compressor_) +
         ". Change the feature flag to " + quote_text(index_compressor_) + " and rebuild the library";
}

// ---- OpenReadError ---------------------------------------------------------

OpenReadError OpenReadError::file_does_not_exist(std::filesystem::path path) {
  OpenReadError e;
  e.kind_ = Kind::kFileDoesNotExist;
  e.path_ = std::move(path);
  return e;
}

OpenReadError OpenReadError::io_error(SharedIoError io_error, std::filesystem::path filepath) {
  // Keeps both the cause and the file, as the IO error is printed next to the path in both text
  // forms.
  OpenReadError e;
  e.kind_ = Kind::kIoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(filepath);
  return e;
}

OpenReadError OpenReadError::incompatible_index(Incompatibility incompatibility) {
  // No path is stored for this kind, so its text says what is incompatible but not which file was
  // being opened.
  OpenReadError e;
  e.kind_ = Kind::kIncompatibleIndex;
  e.incompatibility_ = std::move(incompatibility);
  return e;
}

std::string OpenReadError::to_string() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist: return "Files does not exist: " + path_quoted(path_);
    case Kind::kIoError:
      return "IoError: '" + detailed(io_) + "' happened while opening the following file for Read: " +
             path_plain(path_) + ".";
    // Dereferenced without a test: the factory that sets this kind also fills in incompatibility_.
    // Code that sets the kind in another way must do the same.
    case Kind::kIncompatibleIndex: return "Index version unsupported: " + incompatibility_->to_string();
  }
  return {};
}

// QuillonError uses this form in both its message and its debug text, so a change here shows in
// both.
std::string OpenReadError::debug_string() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist: return "FileDoesNotExist(" + path_quoted(path_) + ")";
    case Kind::kIoError:
      return "IoError { io_error: " + detailed(io_) + ", filepath: " + path_quoted(path_) + " }";
    case Kind::kIncompatibleIndex: return "IncompatibleIndex(" + incompatibility_->debug_string() + ")";
  }
  return {};
}

// ---- OpenWriteError --------------------------------------------------------

OpenWriteError OpenWriteError::file_already_exists(std::filesystem::path path) {
  OpenWriteError e;
  e.kind_ = Kind::kFileAlreadyExists;
  e.path_ = std::move(path);
  return e;
}

OpenWriteError OpenWriteError::io_error(SharedIoError io_error, std::filesystem::path filepath) {
  OpenWriteError e;
  e.kind_ = Kind::kIoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(filepath);
  return e;
}

// Only one kind is tested and the rest is treated as an IO error. A third kind would need its own
// branch here and in debug_string, or it would print as an IO error with "None".
std::string OpenWriteError::to_string() const {
  if (kind_ == Kind::kFileAlreadyExists) return "File already exists: '" + path_plain(path_) + "'";
  return "IoError '" + detailed(io_) + "' while opening file for write: '" + path_plain(path_) + "'.";
}

std::string OpenWriteError::debug_string() const {
  if (kind_ == Kind::kFileAlreadyExists) return "FileAlreadyExists(" + path_quoted(path_) + ")";
  return "IoError { io_error: " + detailed(io_) + ", filepath: " + path_quoted(path_) + " }";
}

// ---- DeleteError -----------------------------------------------------------

DeleteError DeleteError::file_does_not_exist(std::filesystem::path path) {
  DeleteError e;
  e.kind_ = Kind::kFileDoesNotExist;
  e.path_ = std::move(path);
  return e;
}

DeleteError DeleteError::io_error(SharedIoError io_error, std::filesystem::path filepath) {
  // The handle is moved in, so the caller's own copy of the argument is the only one that can
  // remain outside.
  DeleteError e;
  e.kind_ = Kind::kIoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(filepath);
  return e;
}

// Here the path comes before the IO error, which is written in its debug form; a null handle still
// yields a full sentence with "None" as the cause.
std::string DeleteError::to_string() const {
  if (kind_ == Kind::kFileDoesNotExist) return "File does not exist: '" + path_plain(path_) + "'.";
  return "The following IO error happened while deleting file '" + path_plain(path_) + "': '" +
         detailed(io_) + "'.";
}

std::string DeleteError::debug_string() const {
  if (kind_ == Kind::kFileDoesNotExist) return "FileDoesNotExist(" + path_quoted(path_) + ")";
  return "IoError { io_error: " + detailed(io_) + ", filepath: " + path_quoted(path_) + " }";
}

// ---- LockError -------------------------------------------------------------

LockError LockError::lock_busy() { return LockError(); }

// Sets the kind explicitly, because a default LockError already means a busy lock: lock_busy
// simply returns one.
LockError LockError::io_error(SharedIoError io_error) {
  LockError e;
  e.kind_ = Kind::kIoError;
  e.io_ = std::move(io_error);
  return e;
}

// QuillonError uses this form for a lock failure in both of its texts, so a busy lock reads
// "LockBusy" there as well.
std::string LockError::debug_string() const {
  if (kind_ == Kind::kLockBusy) return "LockBusy";
  return "IoError(" + detailed(io_) + ")";
}

// ---- DataCorruption --------------------------------------------------------

DataCorruption::DataCorruption(std::filesystem::path filepath, std::string comment)
    : filepath_(std::move(filepath)), comment_(std::move(comment)) {}

DataCorruption DataCorruption::comment_only(std::string comment) {
  // filepath_ stays empty, which makes to_string leave out the file part.
  DataCorruption e;
  e.comment_ = std::move(comment);
  return e;
}

// The comment "bad footer" without a path gives "Data corruption: bad footer."; with a path, the
// file is named before the colon. The full stop is added here, so a comment that ends in one would
// show two.
std::string DataCorruption::to_string() const {
  std::string out = "Data corruption";
  if (filepath_) out += " (in file `" + path_quoted(*filepath_) + "`)";
  out += ": " + comment_ + ".";
  return out;
}

// ---- DeserializeError ------------------------------------------------------

const char* value_type_name(ValueType type) {
  // Indexed by the numeric value of the type, so the names must stand in the order of ValueType's
  // enumerators, and a new type needs its name at the matching place.
  static constexpr const char* kNames[] = {"Null",  "String", "U64",    "I64",       "F64",
                                           "DateTime", "Facet", "Bytes", "IpAddr",   "Bool",
                                           "PreTokStr", "Array", "Object", "JSONObject"};
  const auto i = static_cast<size_t>(type);
  // A value past the end of the table gives "Unknown" instead of reading beyond it.
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

DeserializeError DeserializeError::unsupported_type(ValueType type) {
  // The single type goes into expected_, which both text forms read for this kind; actual_ is used
  // by type_mismatch alone.
  DeserializeError e;
  e.kind_ = Kind::kUnsupportedType;
  e.expected_ = type;
  return e;
}

DeserializeError DeserializeError::type_mismatch(ValueType expected, ValueType actual) {
  DeserializeError e;
  e.kind_ = Kind::kTypeMismatch;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

DeserializeError DeserializeError::corrupted_value(SharedIoError io_error) {
  DeserializeError e;
  e.kind_ = Kind::kCorruptedValue;
  e.io_ = std::move(io_error);
  return e;
}

DeserializeError DeserializeError::custom(std::string text) {
  // The text is returned unchanged by to_string, with no prefix, and is quoted only in the debug
  // form.
  DeserializeError e;
  e.kind_ = Kind::kCustom;
  e.text_ = std::move(text);
  return e;
}

DeserializeError DeserializeError::unsupported_version(uint32_t found, uint32_t max_supported) {
  // Found 3 with a maximum of 2 reads "Version 3, Max version supported: 2", so swapping the two
  // arguments would turn the message round without a compile error.
  DeserializeError e;
  e.kind_ = Kind::kUnsupportedVersion;
  e.found_ = found;
  e.max_supported_ = max_supported;
  return e;
}

// For a corrupted value the cause is in its readable form, so a null handle leaves nothing after
// the colon, while debug_string prints "None" there.
std::string DeserializeError::to_string() const {
  switch (kind_) {
    case Kind::kUnsupportedType:
      return std::string("Unsupported Type: ") + value_type_name(expected_) +
             " cannot be deserialized from the given visitor";
    case Kind::kTypeMismatch:
      return std::string("Type Mismatch: Expected ") + value_type_name(expected_) + " but found " +
             value_type_name(actual_);
    case Kind::kCorruptedValue: return "The value could not be read: " + plain(io_);
    case Kind::kCustom: return text_;
    case Kind::kUnsupportedVersion:
      return "Version " + std::to_string(found_) + ", Max version supported: " +
             std::to_string(max_supported_);
  }
  return {};
}

std::string DeserializeError::debug_string() const {
  switch (kind_) {
    case Kind::kUnsupportedType: return std::string("UnsupportedType(") + value_type_name(expected_) + ")";
    case Kind::kTypeMismatch:
      return std::string("TypeMismatch { expected: ") + value_type_name(expected_) +
             ", actual: " + value_type_name(actual_) + " }";
    case Kind::kCorruptedValue: return "CorruptedValue(" + detailed(io_) + ")";
    case Kind::kCustom: return "Custom(" + quote_text(text_) + ")";
    case Kind::kUnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(found_) + ", " + std::to_string(max_supported_) + ")";
  }
  return {};
}

// ---- AggregationError ------------------------------------------------------

namespace {

// Supplies the name that debug_string puts before the quoted text. Both this switch and the one in
// to_string need a case for a new kind.
const char* date_histogram_kind_name(DateHistogramParseError::Kind kind) {
  switch (kind) {
    case DateHistogramParseError::Kind::kUnitNotRecognized: return "UnitNotRecognized";
    case DateHistogramParseError::Kind::kNumberMissing: return "NumberMissing";
    case DateHistogramParseError::Kind::kUnitMissing: return "UnitMissing";
    case DateHistogramParseError::Kind::kInvalidOffset: return "InvalidOffset";
    case DateHistogramParseError::Kind::kOutOfBounds: return "OutOfBounds";
  }
  return "";
}

}  // namespace

std::string DateHistogramParseError::to_string() const {
  switch (kind_) {
    case Kind::kUnitNotRecognized: return "Unit not recognized in passed String " + quote_text(text_);
    case Kind::kNumberMissing: return "Number not found in passed String " + quote_text(text_);
    case Kind::kUnitMissing: return "Unit not found in passed String " + quote_text(text_);
    case Kind::kInvalidOffset: return "passed offset is invalid " + quote_text(text_);
    case Kind::kOutOfBounds: return "passed value is out of bounds: " + quote_text(text_);
  }
  return {};
}

// The kinds share one shape, a name and the quoted input: a missing number gives "NumberMissing("
// followed by the quoted text and ")".
std::string DateHistogramParseError::debug_string() const {
  return std::string(date_histogram_kind_name(kind_)) + "(" + quote_text(text_) + ")";
}

AggregationError AggregationError::internal_error(std::string text) {
  AggregationError e;
  e.kind_ = Kind::kInternalError;
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::invalid_request(std::string text) {
  AggregationError e;
  e.kind_ = Kind::kInvalidRequest;
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::date_histogram_parse_error(DateHistogramParseError error) {
  AggregationError e;
  e.kind_ = Kind::kDateHistogramParseError;
  // The only assignment to date_error_ among these factories, so this is the kind for which
  // source() returns an error.
  e.date_error_ = std::move(error);
  return e;
}

AggregationError AggregationError::memory_exceeded(uint64_t limit, uint64_t current) {
  AggregationError e;
  e.kind_ = Kind::kMemoryExceeded;
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

AggregationError AggregationError::bucket_limit_exceeded(uint32_t limit, uint32_t current) {
  AggregationError e;
  e.kind_ = Kind::kBucketLimitExceeded;
  // Uses the same two members as memory_exceeded. Only the kind tells bucket counts from bytes,
  // and so whether the text forms print them as plain numbers or through byte_count_form.
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

std::string AggregationError::to_string() const {
  switch (kind_) {
    case Kind::kInternalError: return "InternalError: " + quote_text(text_);
    case Kind::kInvalidRequest: return "InvalidRequest: " + quote_text(text_);
    case Kind::kDateHistogramParseError:
      // The parse error appears in its debug form, with the kind's name first, and not as the
      // sentence its own to_string builds. The dereference relies on the factory having set
      // date_error_.
      return "Date histogram parse error: " + date_error_->debug_string();
    case Kind::kMemoryExceeded:
      return "Aborting aggregation because memory limit was exceeded. Limit: " + byte_count_form(limit_) +
             ", Current: " + byte_count_form(current_);
    case Kind::kBucketLimitExceeded:
      return "Aborting aggregation because bucket limit was exceeded. Limit: " + std::to_string(limit_) +
             ", Current: " + std::to_string(current_);
  }
  return {};
}

std::string AggregationError::debug_string() const {
  switch (kind_) {
    case Kind::kInternalError: return "InternalError(" + quote_text(text_) + ")";
    case Kind::kInvalidRequest: return "InvalidRequest(" + quote_text(text_) + ")";
    case Kind::kDateHistogramParseError: return "DateHistogramParseError(" + date_error_->debug_string() + ")";
    case Kind::kMemoryExceeded:
      return "MemoryExceeded { limit: " + byte_count_form(limit_) + ", current: " + byte_count_form(current_) +
             " }";
    case Kind::kBucketLimitExceeded:
      return "BucketLimitExceeded { limit: " + std::to_string(limit_) + ", current: " +
             std::to_string(current_) + " }";
  }
  return {};
}

// The pointer leads into this object, so it must not be used after the error is destroyed or
// assigned to. Without a date error the result is null.
const ErrorInterface* AggregationError::source() const {
  return date_error_ ? &*date_error_ : nullptr;
}

// ---- QuillonError ----------------------------------------------------------

QuillonError::QuillonError(quillon::AggregationError e) : QuillonError(Kind::kAggregationError, std::move(e)) {}
// These constructors fix the kind that belongs to each payload type. The text methods depend on
// that pairing, since they pick an accessor by kind and dereference its result without a test.
QuillonError::QuillonError(quillon::OpenDirectoryError e)
    : QuillonError(Kind::kOpenDirectoryError, std::move(e)) {}
QuillonError::QuillonError(quillon::OpenReadError e) : QuillonError(Kind::kOpenReadError, std::move(e)) {}
QuillonError::QuillonError(quillon::OpenWriteError e) : QuillonError(Kind::kOpenWriteError, std::move(e)) {}
QuillonError::QuillonError(quillon::DataCorruption e) : QuillonError(Kind::kDataCorruption, std::move(e)) {}
QuillonError::QuillonError(quillon::DeserializeError e)
    : QuillonError(Kind::kDeserializeError, std::move(e)) {}

// std::monostate stands for no payload, so every typed accessor returns null for this kind and for
// poisoned.
QuillonError QuillonError::index_already_exists() { return {Kind::kIndexAlreadyExists, std::monostate{}}; }
QuillonError QuillonError::lock_failure(quillon::LockError error, std::optional<std::string> message) {
  // The error and the optional message travel together as one payload, because the variant holds a
  // single value.
  return {Kind::kLockFailure, LockFailurePayload{std::move(error), std::move(message)}};
}
// Wraps the error in a shared handle and passes it on, so both overloads store the same payload
// type and io_error() finds either.
QuillonError QuillonError::from_io_error(IoError error) { return from_io_error(share(std::move(error))); }
QuillonError QuillonError::from_io_error(SharedIoError error) { return {Kind::kIoError, std::move(error)}; }
QuillonError QuillonError::poisoned() { return {Kind::kPoisoned, std::monostate{}}; }
QuillonError QuillonError::field_not_found(std::string field_name) {
  // Like the other factories that take text, this stores a plain string. The payload type is then
  // the same for all of them, and only the kind says what the text means.
  return {Kind::kFieldNotFound, std::move(field_name)};
}
QuillonError QuillonError::invalid_argument(std::string text) { return {Kind::kInvalidArgument, std::move(text)}; }
QuillonError QuillonError::error_in_thread(std::string text) { return {Kind::kErrorInThread, std::move(text)}; }
QuillonError QuillonError::index_builder_missing_argument(std::string argument_name) {
  return {Kind::kIndexBuilderMissingArgument, std::move(argument_name)};
}
QuillonError QuillonError::schema_error(std::string text) { return {Kind::kSchemaError, std::move(text)}; }
QuillonError QuillonError::system_error(std::string text) { return {Kind::kSystemError, std::move(text)}; }
QuillonError QuillonError::incompatible_index(quillon::Incompatibility incompatibility) {
  return {Kind::kIncompatibleIndex, std::move(incompatibility)};
}
QuillonError QuillonError::internal_error(std::string text) { return {Kind::kInternalError, std::move(text)}; }

const char* QuillonError::kind_name(Kind kind) {
  // Looked up by the kind's numeric value, so the names must follow the order of Kind's
  // enumerators. A kind added in the middle without its name would shift the ones after it.
  static constexpr const char* kNames[] = {
      "AggregationError", "OpenDirectoryError", "OpenReadError",  "OpenWriteError",
      "IndexAlreadyExists", "LockFailure",      "IoError",        "DataCorruption",
      "Poisoned",         "FieldNotFound",      "InvalidArgument", "ErrorInThread",
      "IndexBuilderMissingArgument", "SchemaError", "SystemError", "IncompatibleIndex",
      "InternalError",    "DeserializeError"};
  return kNames[static_cast<size_t>(kind)];
}

// get_if returns null when the payload is of another type, so this accessor and those like it also
// serve as a test. The pointer refers into this object and is valid only while the object keeps
// its payload.
const quillon::OpenDirectoryError* QuillonError::open_directory_error() const {
  return std::get_if<quillon::OpenDirectoryError>(&payload_);
}
const quillon::OpenReadError* QuillonError::open_read_error() const {
  return std::get_if<quillon::OpenReadError>(&payload_);
}
const quillon::OpenWriteError* QuillonError::open_write_error() const {
  return std::get_if<quillon::OpenWriteError>(&payload_);
}
// The lock error is one half of the payload struct, so the struct is found first and the address
// of its member returned.
const quillon::LockError* QuillonError::lock_error() const {
  const auto* p = std::get_if<LockFailurePayload>(&payload_);
  return p ? &p->error : nullptr;
}
const quillon::DataCorruption* QuillonError::data_corruption() const {
  return std::get_if<quillon::DataCorruption>(&payload_);
}
// Finds an incompatibility held directly, as incompatible_index stores it. One wrapped in an
// OpenReadError is not found here, and open_read_error() answers instead.
const quillon::Incompatibility* QuillonError::incompatibility() const {
  return std::get_if<quillon::Incompatibility>(&payload_);
}
const quillon::DeserializeError* QuillonError::deserialize_error() const {
  return std::get_if<quillon::DeserializeError>(&payload_);
}
const quillon::AggregationError* QuillonError::aggregation_error() const {
  return std::get_if<quillon::AggregationError>(&payload_);
}
// Points to the shared handle, not to the IO error, so a result that is not null may still lead to
// an empty handle. IO errors inside the open, lock or deserialize errors are not reported here.
const SharedIoError* QuillonError::io_error() const { return std::get_if<SharedIoError>(&payload_); }
const std::string* QuillonError::text() const { return std::get_if<std::string>(&payload_); }

// The wrapped open errors appear in debug form, so a missing file reads "Failed to open file for
// read: 'FileDoesNotExist(...)'". Aggregation, corruption, incompatibility and deserialize errors
// contribute their readable text instead.
std::string QuillonError::to_string() const {
  switch (kind_) {
    case Kind::kAggregationError: return aggregation_error()->to_string();
    case Kind::kOpenDirectoryError:
      return "Failed to open the directory: '" + open_directory_error()->debug_string() + "'";
    case Kind::kOpenReadError: return "Failed to open file for read: '" + open_read_error()->debug_string() + "'";
    case Kind::kOpenWriteError:
      return "Failed to open file for write: '" + open_write_error()->debug_string() + "'";
    case Kind::kIndexAlreadyExists: return "Index already exists";
    case Kind::kLockFailure: {
      // std::get throws on a mismatch instead of returning null; lock_failure sets this kind and
      // this payload together.
      const auto& p = std::get<LockFailurePayload>(payload_);
      return "Failed to acquire Lockfile: " + p.error.debug_string() + ". " + optional_text_form(p.message);
    }
    case Kind::kIoError: return "An IO error occurred: '" + plain(*io_error()) + "'";
    case Kind::kDataCorruption: return "Data corrupted: '" + data_corruption()->to_string() + "'";
    case Kind::kPoisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::kFieldNotFound: return "The field does not exist: '" + *text() + "'";
    case Kind::kInvalidArgument: return "An invalid argument was passed: '" + *text() + "'";
    case Kind::kErrorInThread: return "An error occurred in a thread: '" + *text() + "'";
    case Kind::kIndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" + *text() + "'";
    case Kind::kSchemaError: return "Schema error: '" + *text() + "'";
    case Kind::kSystemError: return "System error.'" + *text() + "'";
    // Passed on without a prefix, since the incompatibility's text is already a full explanation
    // with advice.
    case Kind::kIncompatibleIndex: return incompatibility()->to_string();
    case Kind::kInternalError: return "Internal error: '" + *text() + "'";
    case Kind::kDeserializeError: return "Deserialize error: " + deserialize_error()->to_string();
  }
  return {};
}

// Prints the kind's name, followed in parentheses by the payload's own debug form. An invalid
// argument gives "InvalidArgument(" with the quoted text and ")".
std::string QuillonError::debug_string() const {
  const std::string name = kind_name(kind_);
  switch (kind_) {
    // These two carry no payload, so the bare name is the whole form, without parentheses.
    case Kind::kIndexAlreadyExists:
    case Kind::kPoisoned: return name;
    case Kind::kAggregationError: return name + "(" + aggregation_error()->debug_string() + ")";
    case Kind::kOpenDirectoryError: return name + "(" + open_directory_error()->debug_string() + ")";
    case Kind::kOpenReadError: return name + "(" + open_read_error()->debug_string() + ")";
    case Kind::kOpenWriteError: return name + "(" + open_write_error()->debug_string() + ")";
    case Kind::kLockFailure: {
      const auto& p = std::get<LockFailurePayload>(payload_);
      return name + "(" + p.error.debug_string() + ", " + optional_text_form(p.message) + ")";
    }
    case Kind::kIoError: return name + "(" + detailed(*io_error()) + ")";
    case Kind::kDataCorruption: return name + "(" + data_corruption()->debug_string() + ")";
    case Kind::kIncompatibleIndex: return name + "(" + incompatibility()->debug_string() + ")";
    case Kind::kDeserializeError: return name + "(" + deserialize_error()->debug_string() + ")";
    // Covers the kinds whose payload is a string. A new kind with any other payload needs its own
    // case above, because text() would return null here and be dereferenced.
    default: return name + "(" + quote_text(*text()) + ")";
  }
}

// Gives the wrapped error for callers that follow a chain of causes. The kinds under default
// return null, even those whose payload is itself an error, such as a lock failure or data
// corruption.
const ErrorInterface* QuillonError::source() const {
  switch (kind_) {
    case Kind::kOpenDirectoryError: return open_directory_error();
    case Kind::kOpenReadError: return open_read_error();
    case Kind::kOpenWriteError: return open_write_error();
    // Returned only when it has a cause of its own, which means a date histogram parse error; that
    // cause is one step further, through AggregationError::source.
    case Kind::kAggregationError: return aggregation_error()->source() ? aggregation_error() : nullptr;
    default: return nullptr;
  }
}

std::ostream& QuillonError::fmt(std::ostream& out) const { return out << to_string(); }
std::ostream& QuillonError::fmt_debug(std::ostream& out) const { return out << debug_string(); }

}  // namespace quillon
