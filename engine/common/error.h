// QuillonError: the one error type of the index engine.
//
// Every fallible engine operation returns `Result<T>` (= Result<T, QuillonError>)
// or a Result over one of the sub-errors below, which convert implicitly into
// the QuillonError variant of the same name. This file and error.cc are the only
// place where the error texts are defined.
//
// Three renderings:
//   to_string()    the display text, shown to users and logged;
//   debug_string() the record form (variant names and payloads);
//   source()       the underlying cause, if any.
//
// Thread safety: all types here are immutable values; I/O errors inside are
// shared by reference count, so copying an error is cheap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/version.h"

namespace quillon {

// Generic error interface, so a holder of "some error" can show it, walk its
// causes and recover the concrete type with dynamic_cast.
class ErrorInterface {
 public:
  virtual ~ErrorInterface() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;
  virtual const ErrorInterface* source() const { return nullptr; }
};

class OpenDirectoryError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kDoesNotExist, kNotADirectory, kFailedToCreateTempDir, kIoError };
  static OpenDirectoryError does_not_exist(std::filesystem::path path);
  static OpenDirectoryError not_a_directory(std::filesystem::path path);
  static OpenDirectoryError failed_to_create_temp_dir(SharedIoError io_error);
  static OpenDirectoryError io_error(SharedIoError io_error, std::filesystem::path directory_path);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const SharedIoError& io() const { return io_; }
  std::string to_string() const override;
  std::string debug_string() const override;

 private:
  Kind kind_ = Kind::kDoesNotExist;
  std::filesystem::path path_;
  SharedIoError io_;
};

// An index this build cannot read.
class Incompatibility final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kIndexMismatch, kCompressionMismatch };
  static Incompatibility index_mismatch(Version library_version, Version index_version);
  static Incompatibility compression_mismatch(std::string library_compressor,
                                              std::string index_compressor);
  Kind kind() const { return kind_; }
  const Version& library_version() const { return library_version_; }
  const Version& index_version() const { return index_version_; }
  // The same text serves as display text and record form.
  std::string to_string() const override;
  std::string debug_string() const override { return to_string(); }

 private:
  Kind kind_ = Kind::kIndexMismatch;
  Version library_version_{};
  Version index_version_{};
  std::string library_compressor_;
  std::string index_compressor_;
};

class OpenReadError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kFileDoesNotExist, kIoError, kIncompatibleIndex };
  static OpenReadError file_does_not_exist(std::filesystem::path path);
  static OpenReadError io_error(SharedIoError io_error, std::filesystem::path filepath);
  static OpenReadError incompatible_index(Incompatibility incompatibility);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const SharedIoError& io() const { return io_; }
  const std::optional<Incompatibility>& incompatibility() const { return incompatibility_; }
  std::string to_string() const override;
  std::string debug_string() const override;

 private:
  Kind kind_ = Kind::kFileDoesNotExist;
  std::filesystem::path path_;
  SharedIoError io_;
  std::optional<Incompatibility> incompatibility_;
};

class OpenWriteError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kFileAlreadyExists, kIoError };
  static OpenWriteError file_already_exists(std::filesystem::path path);
  static OpenWriteError io_error(SharedIoError io_error, std::filesystem::path filepath);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const SharedIoError& io() const { return io_; }
  std::string to_string() const override;
  std::string debug_string() const override;

 private:
  Kind kind_ = Kind::kFileAlreadyExists;
  std::filesystem::path path_;
  SharedIoError io_;
};

// The error of Directory::delete_file.
class DeleteError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kFileDoesNotExist, kIoError };
  static DeleteError file_does_not_exist(std::filesystem::path path);
  static DeleteError io_error(SharedIoError io_error, std::filesystem::path filepath);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const SharedIoError& io() const { return io_; }
  std::string to_string() const override;
  std::string debug_string() const override;

 private:
  Kind kind_ = Kind::kFileDoesNotExist;
  std::filesystem::path path_;
  SharedIoError io_;
};

class LockError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kLockBusy, kIoError };
  static LockError lock_busy();
  static LockError io_error(SharedIoError io_error);

  Kind kind() const { return kind_; }
  const SharedIoError& io() const { return io_; }
  // LockError has only its record form.
  std::string to_string() const override { return debug_string(); }
  std::string debug_string() const override;

 private:
  Kind kind_ = Kind::kLockBusy;
  SharedIoError io_;
};

class DataCorruption final : public ErrorInterface {
 public:
  DataCorruption(std::filesystem::path filepath, std::string comment);
  static DataCorruption comment_only(std::string comment);

  const std::optional<std::filesystem::path>& filepath() const { return filepath_; }
  const std::string& comment() const { return comment_; }
  std::string to_string() const override;
  std::string debug_string() const override { return to_string(); }

 private:
  DataCorruption() = default;
  std::optional<std::filesystem::path> filepath_;
  std::string comment_;
};

// The type of a stored value, as named in deserialisation errors.
enum class ValueType : uint8_t {
  kNull,
  kString,
  kU64,
  kI64,
  kF64,
  kDateTime,
  kFacet,
  kBytes,
  kIpAddr,
  kBool,
  kPreTokStr,
  kArray,
  kObject,
  kJsonObject,
};
const char* value_type_name(ValueType type);

class DeserializeError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t {
    kUnsupportedType,
    kTypeMismatch,
    kCorruptedValue,
    kCustom,
    kUnsupportedVersion,
  };
  static DeserializeError unsupported_type(ValueType type);
  static DeserializeError type_mismatch(ValueType expected, ValueType actual);
  static DeserializeError corrupted_value(SharedIoError io_error);
  static DeserializeError custom(std::string text);
  static DeserializeError unsupported_version(uint32_t found, uint32_t max_supported);

  Kind kind() const { return kind_; }
  std::string to_string() const override;
  std::string debug_string() const override;

 private:
  Kind kind_ = Kind::kCustom;
  ValueType expected_ = ValueType::kNull;
  ValueType actual_ = ValueType::kNull;
  SharedIoError io_;
  std::string text_;
  uint32_t found_ = 0;
  uint32_t max_supported_ = 0;
};

class DateHistogramParseError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t { kUnitNotRecognized, kNumberMissing, kUnitMissing, kInvalidOffset, kOutOfBounds };
  DateHistogramParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string to_string() const override;
  std::string debug_string() const override;

 private:
  Kind kind_;
  std::string text_;
};

// Kept so the error enum is complete; nothing in this system raises it.
class AggregationError final : public ErrorInterface {
 public:
  enum class Kind : uint8_t {
    kInternalError,
    kInvalidRequest,
    kDateHistogramParseError,
    kMemoryExceeded,
    kBucketLimitExceeded,
  };
  static AggregationError internal_error(std::string text);
  static AggregationError invalid_request(std::string text);
  static AggregationError date_histogram_parse_error(DateHistogramParseError error);
  static AggregationError memory_exceeded(uint64_t limit, uint64_t current);
  static AggregationError bucket_limit_exceeded(uint32_t limit, uint32_t current);

  Kind kind() const { return kind_; }
  std::string to_string() const override;
  std::string debug_string() const override;
  const ErrorInterface* source() const override;

 private:
  Kind kind_ = Kind::kInternalError;
  std::string text_;
  std::optional<DateHistogramParseError> date_error_;
  uint64_t limit_ = 0;
  uint64_t current_ = 0;
};

class QuillonError final : public ErrorInterface {
 public:
  // Discriminant order; also the order of the variant-name table.
  enum class Kind : uint8_t {
    kAggregationError,
    kOpenDirectoryError,
    kOpenReadError,
    kOpenWriteError,
    kIndexAlreadyExists,
    kLockFailure,
    kIoError,
    kDataCorruption,
    kPoisoned,
    kFieldNotFound,
    kInvalidArgument,
    kErrorInThread,
    kIndexBuilderMissingArgument,
    kSchemaError,
    kSystemError,
    kIncompatibleIndex,
    kInternalError,
    kDeserializeError,
  };

  // Sub-errors wrap into the variant of the same name.
  QuillonError(quillon::AggregationError e);
  QuillonError(quillon::OpenDirectoryError e);
  QuillonError(quillon::OpenReadError e);
  QuillonError(quillon::OpenWriteError e);
  QuillonError(quillon::DataCorruption e);
  QuillonError(quillon::DeserializeError e);

  static QuillonError index_already_exists();
  static QuillonError lock_failure(LockError error, std::optional<std::string> message = std::nullopt);
  static QuillonError from_io_error(IoError error);
  static QuillonError from_io_error(SharedIoError error);
  static QuillonError poisoned();
  static QuillonError field_not_found(std::string field_name);
  static QuillonError invalid_argument(std::string text);
  static QuillonError error_in_thread(std::string text);
  static QuillonError index_builder_missing_argument(std::string argument_name);
  static QuillonError schema_error(std::string text);
  static QuillonError system_error(std::string text);
  static QuillonError incompatible_index(Incompatibility incompatibility);
  static QuillonError internal_error(std::string text);

  Kind kind() const { return kind_; }
  static const char* kind_name(Kind kind);

  // Payload accessors; nullptr when the error is of another variant.
  const quillon::OpenDirectoryError* open_directory_error() const;
  const quillon::OpenReadError* open_read_error() const;
  const quillon::OpenWriteError* open_write_error() const;
  const quillon::LockError* lock_error() const;
  const quillon::DataCorruption* data_corruption() const;
  const quillon::Incompatibility* incompatibility() const;
  const quillon::DeserializeError* deserialize_error() const;
  const quillon::AggregationError* aggregation_error() const;
  const SharedIoError* io_error() const;
  // The text payload of the text-carrying variants (FieldNotFound, ...).
  const std::string* text() const;

  // Writes the display text / the record form into `out`.
  std::ostream& fmt(std::ostream& out) const;
  std::ostream& fmt_debug(std::ostream& out) const;

  std::string to_string() const override;
  std::string debug_string() const override;
  const ErrorInterface* source() const override;

 private:
  struct LockFailurePayload {
    quillon::LockError error;
    std::optional<std::string> message;
  };
  using Payload = std::variant<std::monostate, quillon::AggregationError, quillon::OpenDirectoryError,
                               quillon::OpenReadError, quillon::OpenWriteError, LockFailurePayload,
                               SharedIoError, quillon::DataCorruption, std::string,
                               quillon::Incompatibility, quillon::DeserializeError>;

  QuillonError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

inline std::ostream& operator<<(std::ostream& out, const QuillonError& e) { return e.fmt(out); }

// The same result, an I/O error carried as QuillonError's IoError.
template <class T>
Result<T> io_result(Result<T, IoError> result) {
  if (!result.ok()) return QuillonError::from_io_error(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace quillon
