// IoError: an operating-system or I/O-layer error, shared by reference count.
//
// An IoError is either an OS error (an errno value with the OS's message), or
// a custom error of a kind with a message (for example the invalid-data errors
// of the decoders). Errors are shared (`SharedIoError`) so one failure can be
// reported by several holders and copied cheaply.
//
// Thread safety: immutable after construction; share freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

enum class IoErrorKind : uint8_t {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnexpectedEof,
  kUnsupported,
  kOutOfMemory,
  kOther,
};

// The kind's name as it appears in the detailed form ("NotFound").
const char* io_error_kind_name(IoErrorKind kind);
// The kind's description, used when an error has no message of its own.
const char* io_error_kind_description(IoErrorKind kind);

class IoError {
 public:
  // An error of kind `kind` with a message of ours.
  IoError(IoErrorKind kind, std::string message);
  // The OS error `code` (an errno value).
  static IoError from_os(int code);
  // The calling thread's current errno.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }
  const std::string& message() const { return message_; }

  // Plain form: "<os message> (os error N)" for OS errors, else the message
  // (or the kind's description when there is none).
  std::string to_string() const;
  // Detailed form: OS code, kind and message all appear.
  std::string debug_string() const;

 private:
  IoError() = default;
  IoErrorKind kind_ = IoErrorKind::kOther;
  std::optional<int> os_code_;
  std::string message_;
};

using SharedIoError = std::shared_ptr<const IoError>;

inline SharedIoError share(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

// The I/O error readers give for bytes that stop too early.
IoError unexpected_eof(std::string message = "failed to fill whole buffer");
IoError invalid_data(std::string message);

}  // namespace quillon
