/*
 * Builds I/O errors from an errno value or from a kind with a message, and renders them in a plain
 * and a detailed text form. Both renderings test os_code_ first, so an OS error shows its code
 * whatever its message holds. Errors built from a kind leave that field unset, and with an empty
 * message they fall back on the fixed texts of the kind.
 */
#include "engine/common/io_error.h"

#include <cerrno>
#include <cstring>

#include "engine/common/text_forms.h"

namespace quillon {

namespace {

IoErrorKind kind_of_errno(int code) {
  // Several codes can share a kind (EACCES and EPERM), so the kind cannot be turned back into the
  // errno value; from_os stores the code beside it. A code without a case here becomes kOther.
  switch (code) {
    case ENOENT: return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM: return IoErrorKind::kPermissionDenied;
    case EEXIST: return IoErrorKind::kAlreadyExists;
    case EAGAIN: return IoErrorKind::kWouldBlock;
    case EINVAL: return IoErrorKind::kInvalidInput;
    case ETIMEDOUT: return IoErrorKind::kTimedOut;
    case EINTR: return IoErrorKind::kInterrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::kUnsupported;
    case ENOMEM: return IoErrorKind::kOutOfMemory;
    default: return IoErrorKind::kOther;
  }
}

}  // namespace

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound: return "NotFound";
    case IoErrorKind::kPermissionDenied: return "PermissionDenied";
    case IoErrorKind::kAlreadyExists: return "AlreadyExists";
    case IoErrorKind::kWouldBlock: return "WouldBlock";
    case IoErrorKind::kInvalidInput: return "InvalidInput";
    case IoErrorKind::kInvalidData: return "InvalidData";
    case IoErrorKind::kTimedOut: return "TimedOut";
    case IoErrorKind::kWriteZero: return "WriteZero";
    case IoErrorKind::kInterrupted: return "Interrupted";
    case IoErrorKind::kUnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::kUnsupported: return "Unsupported";
    case IoErrorKind::kOutOfMemory: return "OutOfMemory";
    case IoErrorKind::kOther: return "Other";
  }
  // Reached only for a value that is no named enumerator, such as a cast integer. With no default
  // label in the switch, compilers can warn when a new enumerator lacks a case.
  return "Other";
}

const char* io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound: return "entity not found";
    case IoErrorKind::kPermissionDenied: return "permission denied";
    case IoErrorKind::kAlreadyExists: return "entity already exists";
    case IoErrorKind::kWouldBlock: return "operation would block";
    case IoErrorKind::kInvalidInput: return "invalid input parameter";
    case IoErrorKind::kInvalidData: return "invalid data";
    case IoErrorKind::kTimedOut: return "timed out";
    case IoErrorKind::kWriteZero: return "write zero";
    case IoErrorKind::kInterrupted: return "operation interrupted";
    case IoErrorKind::kUnexpectedEof: return "unexpected end of file";
    case IoErrorKind::kUnsupported: return "unsupported";
    case IoErrorKind::kOutOfMemory: return "out of memory";
    case IoErrorKind::kOther: return "other error";
  }
  return "other error";
}

IoError::IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

IoError IoError::from_os(int code) {
  IoError e;
  e.kind_ = kind_of_errno(code);
  e.os_code_ = code;
  // Needed only until the assignment below copies the text into message_, so nothing points into
  // it after the return.
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  e.message_ = ::strerror_r(code, buf, sizeof(buf));
  return e;
}

// Later library calls may overwrite errno, so call this straight after the failure.
IoError IoError::last_os_error() { return from_os(errno); }

std::string IoError::to_string() const {
  // For ENOENT, which is 2 on Linux, the text ends in "(os error 2)".
  if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
  if (message_.empty()) return io_error_kind_description(kind_);
  return message_;
}

std::string IoError::debug_string() const {
  if (os_code_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + io_error_kind_name(kind_) +
           ", message: " + quote_text(message_) + " }";
  }
  // An error of kind kTimedOut without a message gives Kind(TimedOut); with one it takes the
  // Custom form below.
  if (message_.empty()) return std::string("Kind(") + io_error_kind_name(kind_) + ")";
  return std::string("Custom { kind: ") + io_error_kind_name(kind_) + ", error: " + quote_text(message_) +
         " }";
}

IoError unexpected_eof(std::string message) {
  return IoError(IoErrorKind::kUnexpectedEof, std::move(message));
}

IoError invalid_data(std::string message) { return IoError(IoErrorKind::kInvalidData, std::move(message)); }

}  // namespace quillon
