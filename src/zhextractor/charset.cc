#include "src/zhextractor/charset.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/utf8.h"

namespace nimbat::zhextractor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The encoding of last resort when the detector has no answer: every byte
// has a meaning in it, so most unlabelled Western text comes out readable.
constexpr const char* kFallbackEncoding = "windows-1252";

// Length of the longest prefix of an ill-formed sequence at s[i] that could
// still begin a well-formed one (at least 1).
size_t maximal_subpart(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = b(i);
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (size_t k = 0; k < need && i + n < s.size(); ++k) {
    const uint8_t c = b(i + n);
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  return n;
}

void append_utf16(std::string& out, std::string_view bytes, bool little_endian, bool* malformed) {
  const size_t units = bytes.size() / 2;
  out.reserve(out.size() + units * 3 / 2);
  const auto unit = [&](size_t k) -> uint32_t {
    const auto a = static_cast<uint8_t>(bytes[2 * k]);
    const auto b = static_cast<uint8_t>(bytes[2 * k + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (size_t k = 0; k < units; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        quillon::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      *malformed = true;
      out += kReplacement;
      continue;
    }
    quillon::append_utf8(out, u);
  }
  // A byte left over is half a code unit.
  if (bytes.size() % 2 != 0) *malformed = true;
}

// Bytes of input converted per step: the conversion's own buffers stay this
// small (UTF-16 and UTF-8 of one step) whatever the size of the file, and
// only the output grows with it.
constexpr size_t kDecodeStepBytes = size_t{64} << 10;

// Decodes through ICU, a step of input at a time; nothing when the converter
// is unknown to ICU.
std::optional<std::string> decode_with_icu(const char* encoding, std::string_view bytes, bool* malformed) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(encoding, &status), ucnv_close);
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size());
  std::vector<UChar> units(kDecodeStepBytes);
  std::string piece(3 * units.size(), '\0');
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  size_t carried = 0;  // a lead surrogate whose trail comes with the next piece
  for (;;) {
    const char* const step_end =
        source_end - source > static_cast<ptrdiff_t>(kDecodeStepBytes) ? source + kDecodeStepBytes : source_end;
    const bool last = step_end == source_end;
    UChar* target = units.data() + carried;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, step_end, nullptr, last, &status);
    // A full buffer only means the step goes on after this piece.
    const bool full = status == U_BUFFER_OVERFLOW_ERROR;
    if (U_FAILURE(status) && !full) {
      *malformed = true;
      return std::string();
    }
    const bool done = last && !full;
    size_t count = static_cast<size_t>(target - units.data());
    carried = !done && count > 0 && U16_IS_LEAD(units[count - 1]) ? 1 : 0;
    count -= carried;
    int32_t length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(piece.data(), static_cast<int32_t>(piece.size()), &length, units.data(),
                       static_cast<int32_t>(count), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
      *malformed = true;
      return std::string();
    }
    out.append(piece.data(), static_cast<size_t>(length));
    if (carried) units[0] = units[count];
    if (done) break;
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(bytes, i, &cp);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

std::string detect_charset(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
  if (!detector) return "";
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return "";
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return name ? std::string(name) : std::string();
}

std::string decode_text(std::string&& bytes) {
  // Valid UTF-8 is taken as it is (less its byte-order mark), without a
  // second copy of a large file.
  if (!quillon::is_valid_utf8(bytes)) return decode_text(std::string_view(bytes));
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return std::move(bytes);
}

std::string decode_text(std::string_view bytes) {
  if (bytes.empty()) return "";
  bool malformed = false;
  std::string decoded;
  const auto starts_with = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (bytes.size() >= 3 && starts_with("\xEF\xBB\xBF")) {
    const std::string_view rest = bytes.substr(3);
    if (quillon::is_valid_utf8(rest)) return std::string(rest);
    malformed = true;
  } else if (bytes.size() >= 2 && (starts_with("\xFF\xFE") || starts_with("\xFE\xFF"))) {
    append_utf16(decoded, bytes.substr(2), bytes[0] == '\xFF', &malformed);
  } else if (quillon::is_valid_utf8(bytes)) {
    // Valid UTF-8 wins over any guess; pure ASCII lands here too.
    return std::string(bytes);
  } else {
    std::string name = detect_charset(bytes);
    if (name.empty() || name == "ASCII") name = kFallbackEncoding;
    if (name == "UTF-8") {
      malformed = true;
    } else {
      auto result = decode_with_icu(name.c_str(), bytes, &malformed);
      if (!result) result = decode_with_icu(kFallbackEncoding, bytes, &malformed);
      decoded = result ? std::move(*result) : std::string();
      if (!result) malformed = true;
    }
  }
  if (malformed) return utf8_lossy(bytes);
  return decoded;
}

}  // namespace nimbat::zhextractor
