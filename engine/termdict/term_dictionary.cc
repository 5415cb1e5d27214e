/*
 * Opens a term dictionary from its bytes and looks terms up in two steps: the fst maps a key to an
 * ordinal, and the store maps the ordinal to its TermInfo. The section is decoded from its end,
 * where fixed-size numbers tell how to divide what lies before them. Lengths are checked before
 * they are used for slicing, so a section that is too short is reported as an error. The empty
 * dictionary is built once per process with the ordinary builder and opened through the same path.
 */
#include "engine/termdict/term_dictionary.h"

#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {

const char* dictionary_type_name(DictionaryType type) {
  switch (type) {
    case DictionaryType::kFst:
      return "Fst";
    case DictionaryType::kSSTable:
      return "SSTable";
  }
  // Reached only for a value cast from a number outside the enum.
  return "?";
}

Result<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, slice.read_bytes());
  // The trailer is the store's length in 8 bytes followed by the version in 4, both little-endian.
  if (bytes.len() < 12) {
    return DataCorruption::comment_only("Term dictionary section of " + std::to_string(bytes.len()) +
                                        " bytes is shorter than its 12-byte trailer");
  }
  const size_t body = bytes.len() - 12;
  const uint64_t store_len = get_u64_le(bytes.data() + body);
  const uint32_t version = get_u32_le(bytes.data() + body + 8);
  // Checked before store_len is acted on, so another version is reported as such and not as a bad
  // length.
  if (version != TERM_DICT_FST_VERSION) {
    return QuillonError::from_io_error(IoError(IoErrorKind::kOther, "Unsupported fst version, expected " +
                                                                        std::to_string(TERM_DICT_FST_VERSION) +
                                                                        ", found " + std::to_string(version)));
  }
  // Without this check the unsigned subtraction below would wrap: 88 - 90 gives a huge length, not
  // a negative one.
  if (store_len > body) {
    return DataCorruption::comment_only("Term info store of " + std::to_string(store_len) +
                                        " bytes does not fit the " + std::to_string(body) +
                                        " bytes of the term dictionary");
  }
  // The fst comes first and the store fills the rest. In a section of 100 bytes body is 88, and a
  // store of 30 leaves the fst [0, 58) and the store [58, 88).
  const size_t fst_len = body - store_len;
  auto fst = Fst::open(bytes.slice(0, fst_len));
  if (!fst.ok()) {
    return QuillonError::from_io_error(invalid_data("Fst data is corrupted: " + fst.error().tagged_string()));
  }
  QUILLON_TRY_ASSIGN(TermInfoStore store, TermInfoStore::open_bytes(bytes.slice(fst_len, body)));
  return TermDictionary(FstMap(std::move(fst).value()), std::move(store));
}

Result<TermDictionary> TermDictionary::open_section(const FileSlice& section) {
  if (section.len() < 4) {
    return DataCorruption::comment_only("Term dictionary section of " + std::to_string(section.len()) +
                                        " bytes has no dictionary type");
  }
  // The type's 4 bytes are cut off, so open finds its own trailer at the end of body.
  auto [body, type_slice] = section.split(section.len() - 4);
  QUILLON_TRY_ASSIGN(OwnedBytes type_bytes, type_slice.read_bytes());
  const uint32_t type = get_u32_le(type_bytes.data());
  if (type == static_cast<uint32_t>(DictionaryType::kFst)) return open(body);
  // A known type that cannot be read here is reported by name; an unknown one falls through and is
  // reported by its number.
  if (type == static_cast<uint32_t>(DictionaryType::kSSTable)) {
    return QuillonError::from_io_error(
        IoError(IoErrorKind::kOther, std::string("Unsupported dictionary type, compiled quillon with ") +
                                         dictionary_type_name(DictionaryType::kFst) + ", but got " +
                                         dictionary_type_name(DictionaryType::kSSTable)));
  }
  return QuillonError::from_io_error(
      IoError(IoErrorKind::kOther, "Unsupported dictionary type, found " + std::to_string(type)));
}

TermDictionary TermDictionary::empty() {
  // Initialised on the first call, once even when threads race. Each caller gets a copy of this
  // instance.
  static const TermDictionary dict = [] {
    const auto& bytes = termdict::empty_dictionary_bytes();
    // The bytes live for the whole process; no owner needed.
    auto r = open(FileSlice::from_bytes(OwnedBytes(bytes.data(), bytes.size(), nullptr)));
    if (!r.ok()) panic("opening the empty term dictionary should never fail");
    return std::move(r).value();
  }();
  return dict;
}

Result<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  QUILLON_TRY_ASSIGN(auto ord, fst_map_.get(key));
  // A missing key is a success with an empty optional; errors are kept for a failing fst or store.
  if (!ord) return std::optional<TermInfo>();
  QUILLON_TRY_ASSIGN(TermInfo info, store_.get(*ord));
  return std::optional<TermInfo>(info);
}

namespace termdict {

const std::vector<uint8_t>& empty_dictionary_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    // Finished without inserting a term, so these are the bytes the builder writes for no terms at
    // all.
    auto builder = TermDictionaryBuilder<std::vector<uint8_t>>::create({});
    if (!builder.ok()) panic("Creating a TermDictionaryBuilder over an in-memory byte vector should never fail");
    auto out = std::move(builder.value()).finish();
    if (!out.ok()) panic("Writing into an in-memory byte vector should never fail");
    return std::move(out).value();
  }();
  // The reference stays valid because the vector is static and const, which lets empty() point
  // into it without owning it.
  return bytes;
}

}  // namespace termdict
}  // namespace quillon
