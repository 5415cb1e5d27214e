/*
 * Checks that a term dictionary written term by term reads back the same by key, by ordinal and by
 * stream, and that bad sections are refused with the expected error. The round trip runs from
 * make_terms, whose sorted map is the reference, through write_section, which turns it into bytes,
 * to open_dict and then to lookups or to collect, which drains a stream. The map's order matters,
 * because keys have to be added in byte order and ordinals count along it. Error tests instead
 * edit finished bytes or build a section by hand with put_u64 and put_u32.
 */
#include "engine/termdict/term_dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/composite_file.h"

namespace quillon {
namespace {

// The span points into the string's own storage, so the string must outlive each use of it.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Low byte first: 18 becomes 18 followed by seven zero bytes. Hand-built sections depend on this
// order.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

using Terms = std::map<std::string, TermInfo>;

// Consecutive postings and positions ranges, as the serializer produces.
Terms make_terms(const std::vector<std::string>& keys, std::mt19937_64& rng) {
  Terms terms;
  uint64_t at = 0, pos = 0;
  // Insert the keys first: the map drops duplicates and sorts the rest, so the ranges below can be
  // handed out in ordinal order.
  for (const auto& k : keys) terms[k] = {};
  for (auto& [k, t] : terms) {
    // A postings range is never empty (1 to 50 bytes), while a positions range may be (0 to 19),
    // which covers terms whose start and end coincide.
    const uint64_t len = 1 + rng() % 50, plen = rng() % 20;
    t = TermInfo{static_cast<uint32_t>(1 + rng() % 30), {at, at + len}, {pos, pos + plen}};
    // The next term starts where this one ends. The store keeps starts only and takes a term's end
    // from its successor, so a gap here would not survive the round trip.
    at += len;
    pos += plen;
  }
  return terms;
}

// A field's whole section: dictionary plus the type written by the caller.
std::vector<uint8_t> write_section(const Terms& terms, uint32_t type = 1) {
  auto b = TermDictionaryBuilder<std::vector<uint8_t>>::create({});
  EXPECT_TRUE(b.ok());
  uint64_t ord = 0;
  for (const auto& [k, t] : terms) {
    // The ordinal goes into the FST and the TermInfo into the store at the same rank, so both
    // calls must be made once per term and in the same order.
    EXPECT_TRUE(b->add_key(k, ord++).ok());
    b->add_term_info(t);
  }
  auto out = std::move(b.value()).finish();
  EXPECT_TRUE(out.ok());
  // finish() stops after the FST version; the dictionary type is the caller's to append, and tests
  // can pass another one.
  put_u32(out.value(), type);
  return std::move(out).value();
}

FileSlice slice_of(std::vector<uint8_t> bytes) { return FileSlice::from_bytes(OwnedBytes::from_vec(std::move(bytes))); }

TermDictionary open_dict(std::vector<uint8_t> section) {
  auto d = TermDictionary::open_section(slice_of(std::move(section)));
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
  return std::move(d).value();
}

// Drains the stream into pairs that can be compared with a reference list, checking on the way
// that ordinals rise. Gaps between ordinals are allowed, since bounds and automatons skip terms.
template <class A>
std::vector<std::pair<std::string, TermInfo>> collect(const TermStreamerBuilder<A>& builder) {
  std::vector<std::pair<std::string, TermInfo>> out;
  auto s = builder.into_term_streamer();
  EXPECT_TRUE(s.ok());
  uint64_t last_ord = 0;
  while (true) {
    auto more = s->advance();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !more.value()) break;
    // The first term has no predecessor, and its ordinal may be 0, which would not be greater than
    // the initial last_ord.
    if (!out.empty()) {
      EXPECT_GT(s->term_ord(), last_ord);
    }
    last_ord = s->term_ord();
    // Copies the key, because the streamer reuses its key buffer at the next advance().
    out.emplace_back(std::string(s->key().begin(), s->key().end()), s->term_info());
  }
  return out;
}

TEST(TermDictionary, EmptyDictionaryIs63Bytes) {
  const auto& bytes = termdict::empty_dictionary_bytes();
  std::vector<uint8_t> expected;
  // The FST part takes 8 + 8 + 3 + 8 + 8 = 35 bytes, the empty store 16, its length 8 and the
  // version 4, which makes 63.
  put_u64(expected, 2);
  put_u64(expected, 0);
  expected.insert(expected.end(), {0, 0, 0});
  put_u64(expected, 0);
  put_u64(expected, 18);
  put_u64(expected, 0);   // M
  put_u64(expected, 0);   // N
  // The store's two u64 counters are written even when there are no terms, hence 16 and not 0.
  put_u64(expected, 16);  // S
  put_u32(expected, 1);   // FST version
  ASSERT_EQ(bytes.size(), 63u);
  EXPECT_EQ(bytes, expected);

  const TermDictionary dict = TermDictionary::empty();
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_FALSE(dict.get("").value().has_value());
  EXPECT_FALSE(dict.get("a").value().has_value());
  EXPECT_TRUE(collect(dict.range()).empty());
}

TEST(TermDictionary, LookupsAndStreamsMatchASortedMap) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> keys;
    // n counts draws, not terms: short random keys repeat, so the checks below compare with
    // terms.size().
    const int n = round == 0 ? 256 : (round == 1 ? 257 : 1 + static_cast<int>(rng() % 1500));
    for (int i = 0; i < n; ++i) {
      std::string k;
      const int len = static_cast<int>(rng() % 6);
      // Single bytes are drawn, so keys may be empty or hold broken UTF-8. Bytes above 0x7f also
      // show that order is by unsigned byte, as std::string compares.
      for (int j = 0; j < len; ++j) k.push_back("abcxyz\xe4\xbd\xa0"[rng() % 9]);
      keys.push_back(k);
    }
    const Terms terms = make_terms(keys, rng);
    const TermDictionary dict = open_dict(write_section(terms));
    ASSERT_EQ(dict.num_terms(), terms.size());
    uint64_t ord = 0;
    for (const auto& [k, t] : terms) {
      EXPECT_EQ(dict.term_ord(k).value(), ord);
      EXPECT_EQ(dict.term_info_from_ord(ord).value(), t);
      EXPECT_EQ(dict.get(k).value(), t);
      ++ord;
    }
    const std::vector<std::pair<std::string, TermInfo>> all(terms.begin(), terms.end());
    EXPECT_EQ(collect(dict.range()), all);
    for (int q = 0; q < 20; ++q) {
      // The upper key extends the lower one, for example "b" and "bx": the excluded lower bound
      // must drop "b" itself, while the included upper bound must keep "bx".
      std::string lo(1, "abcxyz"[rng() % 6]), hi = lo + std::string(1, "abcxyz"[rng() % 6]);
      if (lo > hi) std::swap(lo, hi);
      auto b = dict.range();
      b.set_lower_bound_excluded(bytes_of(lo)).set_upper_bound_included(bytes_of(hi));
      std::vector<std::pair<std::string, TermInfo>> expected;
      for (const auto& [k, t] : terms) {
        if (k > lo && k <= hi) expected.emplace_back(k, t);
      }
      EXPECT_EQ(collect(b), expected);
    }
    // Automaton streams: the terms also held by a set.
    auto setb = FstMemoryBuilder::create({});
    std::vector<std::pair<std::string, TermInfo>> in_set;
    for (const auto& [k, t] : terms) {
      if (rng() % 3 == 0) {
        // The value 0 is irrelevant, since the set serves only as an automaton; ordinals and
        // TermInfos in the search come from the dictionary.
        ASSERT_TRUE(setb->insert(k, 0).ok());
        in_set.emplace_back(k, t);
      }
    }
    auto set_bytes = std::move(setb.value()).finish();
    auto set = std::make_shared<const FstSetAutomaton>(Fst::open(OwnedBytes::from_vec(set_bytes.value())).value());
    EXPECT_EQ(collect(dict.search(set)), in_set);
  }
}

// As the field serializer writes it: into a section of a composite ".term"
// file, after another field's section, through the section's byte counter.
TEST(TermDictionary, WrittenIntoACompositeFileSection) {
  // Shared with the writer, so the finished bytes can still be read here after the composite file
  // is closed.
  auto file = std::make_shared<std::vector<uint8_t>>();
  auto composite = CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(file)));
  ASSERT_TRUE(composite.for_field(0).write_all("another field's section").ok());
  CountingWriter& section = composite.for_field(1);
  // The output type is a pointer, so the builder writes into the composite's section without
  // owning it, and finish() hands the same pointer back.
  auto b = TermDictionaryBuilder<CountingWriter*>::create(&section);
  ASSERT_TRUE(b.ok());
  const std::vector<std::pair<std::string, TermInfo>> terms = {
      {"apple", TermInfo{3, {0, 12}, {0, 7}}}, {"banana", TermInfo{1, {12, 15}, {7, 8}}}};
  uint64_t ord = 0;
  for (const auto& [k, t] : terms) {
    ASSERT_TRUE(b->add_key(k, ord++).ok());
    b->add_term_info(t);
  }
  auto out = std::move(b.value()).finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), &section);
  const uint8_t type[4] = {1, 0, 0, 0};
  // Written through the same section after finish(), so that the type becomes the section's last
  // four bytes, where open_section looks for it.
  ASSERT_TRUE(section.write_all(std::span<const uint8_t>(type, 4)).ok());
  ASSERT_TRUE(composite.close().ok());

  auto read = CompositeFile::open(FileSlice::from_bytes(OwnedBytes::from_vec(*file)));
  ASSERT_TRUE(read.ok());
  auto slice = read.value().open_read(1);
  ASSERT_TRUE(slice.has_value());
  auto dict = TermDictionary::open_section(*slice);
  ASSERT_TRUE(dict.ok()) << dict.error().to_string();
  EXPECT_EQ(dict->num_terms(), 2u);
  for (const auto& [k, t] : terms) EXPECT_EQ(dict->get(k).value(), t);
  EXPECT_EQ(collect(dict->range()), terms);
}

TEST(TermDictionary, TermsSharingAPrefixAreNotConfused) {
  std::mt19937_64 rng(2);
  const TermDictionary dict = open_dict(write_section(make_terms({"abc", "abd", "b"}, rng)));
  // Covers the empty key, proper prefixes of terms ("a", "ab"), extensions of a term or of a
  // shared prefix ("abcd", "abca", "ba") and a key after the last term.
  for (const char* missing : {"", "a", "ab", "abcd", "abca", "ba", "c"}) {
    EXPECT_FALSE(dict.get(missing).value().has_value()) << missing;
  }
}

TEST(TermDictionary, RefusedKeyIsAnIoErrorAndChangesNothing) {
  auto b = TermDictionaryBuilder<std::vector<uint8_t>>::create({});
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->add_key("b", 0).ok());
  b->add_term_info(TermInfo{1, {0, 5}, {}});
  // "a" sorts before "b", so it is refused. No TermInfo is added for it, which keeps the store in
  // step with the FST.
  auto r = b->add_key("a", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kOther);
  EXPECT_EQ(r.error().to_string(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in lexicographic order.");
  // Ordinal 1 is used again, because the refused key did not take it; "c" is the second term.
  ASSERT_TRUE(b->add_key("c", 1).ok());
  b->add_term_info(TermInfo{2, {5, 9}, {}});
  auto out = std::move(b.value()).finish();
  ASSERT_TRUE(out.ok());
  put_u32(out.value(), 1);
  const TermDictionary dict = open_dict(std::move(out).value());
  EXPECT_EQ(dict.num_terms(), 2u);
  EXPECT_EQ(dict.get("c").value(), (TermInfo{2, {5, 9}, {}}));
  EXPECT_FALSE(dict.get("a").value().has_value());
}

TEST(TermDictionary, TrailerChecks) {
  std::mt19937_64 rng(4);
  const auto good = write_section(make_terms({"x", "y"}, rng));
  {
    auto bytes = good;
    // The section ends with the u32 version and then the u32 type, so size - 8 is the version's
    // low byte. The type stays 1, so its check passes and the version is what fails.
    bytes[bytes.size() - 8] = 2;  // FST version
    auto d = TermDictionary::open_section(slice_of(bytes));
    ASSERT_FALSE(d.ok());
    ASSERT_NE(d.error().io_error(), nullptr);
    EXPECT_EQ((*d.error().io_error())->kind(), IoErrorKind::kOther);
    EXPECT_EQ((*d.error().io_error())->to_string(), "Unsupported fst version, expected 1, found 2");
  }
  {
    auto bytes = good;
    // Low byte of the dictionary type. 2 is a known type, so the message gives its name; 7 in the
    // next case is unknown and is reported as a number.
    bytes[bytes.size() - 4] = 2;
    auto d = TermDictionary::open_section(slice_of(bytes));
    ASSERT_FALSE(d.ok());
    ASSERT_NE(d.error().io_error(), nullptr);
    EXPECT_EQ((*d.error().io_error())->to_string(), "Unsupported dictionary type, compiled quillon with Fst, but got SSTable");
  }
  {
    auto bytes = good;
    bytes[bytes.size() - 4] = 7;
    auto d = TermDictionary::open_section(slice_of(bytes));
    ASSERT_FALSE(d.ok());
    ASSERT_NE(d.error().io_error(), nullptr);
    EXPECT_EQ((*d.error().io_error())->to_string(), "Unsupported dictionary type, found 7");
  }
}

TEST(TermDictionary, CorruptedFstIsReportedWithItsText) {
  // An FST part of 31 bytes before an empty store.
  std::vector<uint8_t> section(31, 0);
  put_u64(section, 0);
  put_u64(section, 0);
  // The store length covers just the two zero counters above, so the split is valid and the error
  // can only come from the FST part.
  put_u64(section, 16);
  put_u32(section, 1);
  // open() and not open_section(), since no dictionary type was appended.
  auto d = TermDictionary::open(slice_of(section));
  ASSERT_FALSE(d.ok());
  ASSERT_NE(d.error().io_error(), nullptr);
  EXPECT_EQ((*d.error().io_error())->kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ((*d.error().io_error())->to_string(),
            "Fst data is corrupted: Fst(Error opening FST: An unknown error occurred. This usually means you're "
            "trying\nto read data that isn't actually an encoded FST.)");
}

TEST(TermDictionary, SectionsTooShortAreCorruptData) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> big_store;
  // A complete 12-byte trailer that claims a 1000-byte store with no bytes in front of it.
  put_u64(big_store, 1000);
  put_u32(big_store, 1);
  // Eleven bytes are one short of the u64 store length plus the u32 version.
  const Case cases[] = {{"no trailer", std::vector<uint8_t>(11, 0)}, {"store larger than section", big_store}};
  for (const auto& c : cases) {
    auto d = TermDictionary::open(slice_of(c.bytes));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind(), QuillonError::Kind::kDataCorruption) << c.name;
  }
  // Three bytes cannot hold even the four-byte dictionary type.
  auto d = TermDictionary::open_section(slice_of({1, 0, 0}));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), QuillonError::Kind::kDataCorruption);
}

// Damaged sections give errors or wrong answers; never a read outside them.
TEST(TermDictionary, DamagedSectionsAreReadSafely) {
  std::mt19937_64 rng(8);
  std::vector<std::string> keys;
  for (int i = 0; i < 700; ++i) keys.push_back("term" + std::to_string(rng() % 5000));
  const Terms terms = make_terms(keys, rng);
  const auto good = write_section(terms);
  for (int round = 0; round < 300; ++round) {
    auto bytes = good;
    // XOR with 1 to 255 changes the chosen byte each time; a value of 0 would leave it as it was.
    for (int f = 0; f < 3; ++f) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto d = TermDictionary::open_section(slice_of(bytes));
    if (!d.ok()) continue;
    // The results are dropped on purpose: with damaged bytes a wrong answer is as acceptable as an
    // error.
    for (const auto& [k, t] : terms) (void)d->get(k);
    auto s = d->range().into_term_streamer();
    if (!s.ok()) continue;
    // The cap keeps the round finite, since a damaged FST may yield a different number of terms
    // than were written.
    for (int n = 0; n < 2000; ++n) {
      auto more = s->advance();
      if (!more.ok() || !more.value()) break;
    }
  }
}

}  // namespace
}  // namespace quillon
