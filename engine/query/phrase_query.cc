/*
 * Turns terms with phrase offsets into scorers that find and count phrase occurrences, one segment
 * at a time. The query checks its field, looks its terms up and builds a weight; the weight opens
 * posting cursors for a segment and hands them to a scorer, which first aligns the cursors on a
 * common document and then compares positions in match_current_doc. The position lists and the
 * match count are scorer members reused from document to document, so score() describes the last
 * document checked. Damage met while iterating is stored, not returned, so callers walk the scorer
 * first and ask damage() afterwards.
 */
#include "engine/query/phrase_query.h"

#include <algorithm>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/query/const_scorer.h"
#include "engine/query/intersection.h"

namespace quillon {
namespace {

// A starting capacity, not a limit: the scorer's lists grow past it when a document holds more
// positions, and are reused for later documents.
constexpr size_t kPositionsCapacity = 100;

// Subtracts the smaller from the larger because unsigned subtraction would wrap: 3 and 5 give 2,
// not a value near 2^32.
uint32_t abs_diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Appends (v, g), or lowers the last distance when v is already last.
void record(std::vector<uint32_t>& positions, std::vector<uint32_t>& distances, uint32_t v, uint32_t g) {
  // Only the last entry is compared, so a value is merged with its duplicate only when the two
  // arrive one after the other. Recording (7, 2) and then (7, 1) leaves the single entry (7, 1).
  if (!positions.empty() && positions.back() == v) {
    distances.back() = std::min(distances.back(), g);
    return;
  }
  positions.push_back(v);
  distances.push_back(g);
}

// Keeps in `a` the values also in `b` (both ascending).
void intersect_in_place(std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // Branch-free steps, as in count_common: the value is written in place
  // whether or not it is kept.
  uint32_t* x = a.data();
  const uint32_t* y = b.data();
  const size_t nx = a.size();
  const size_t ny = b.size();
  size_t i = 0, j = 0, kept = 0;
  while (i < nx && j < ny) {
    const uint32_t u = x[i];
    const uint32_t v = y[j];
    // kept never exceeds i, so this write lands on a slot already read, and u was loaded before
    // it. With a = {3, 7, 9} and b = {7, 9}, slot 0 receives 3 and is then overwritten by 7, slot
    // 1 receives 9, and the resize leaves {7, 9}.
    x[kept] = u;
    kept += u == v ? 1 : 0;
    // On equal values both this step and the next one advance, so a common value is consumed from
    // both lists at once.
    i += u <= v ? 1 : 0;
    j += v <= u ? 1 : 0;
  }
  a.resize(kept);
}

// The read-only counterpart of intersect_in_place, for the last term of an exact phrase: the
// number of common values is the number of occurrences, and neither list is changed.
uint32_t count_common(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // Branch-free steps: which list moves is unpredictable.
  const uint32_t* x = a.data();
  const uint32_t* y = b.data();
  const size_t nx = a.size();
  const size_t ny = b.size();
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < nx && j < ny) {
    const uint32_t u = x[i];
    const uint32_t v = y[j];
    count += u == v ? 1 : 0;
    i += u <= v ? 1 : 0;
    j += v <= u ? 1 : 0;
  }
  return count;
}

// Whether some candidate lies within `slop` of some term position.
bool any_within_slop(const std::vector<uint32_t>& candidates, const std::vector<uint32_t>& terms, uint32_t slop) {
  size_t i = 0, j = 0;
  while (i < candidates.size() && j < terms.size()) {
    const uint32_t c = candidates[i];
    const uint32_t t = terms[j];
    if (c < t) {
      // Both lists ascend, so when this candidate is too far below t it is further still from
      // every later term position and can be dropped. The branch for c above t drops the term
      // position by the same reasoning.
      if (t - c > slop) {
        ++i;
        continue;
      }
      return true;
    }
    if (c - t > slop) {
      ++j;
      continue;
    }
    return true;
  }
  return false;
}

// Greedy pairing of two terms' positions within `slop`.
uint32_t count_pairs_within_slop(const std::vector<uint32_t>& candidates, const std::vector<uint32_t>& terms,
                                 uint32_t slop) {
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < candidates.size() && j < terms.size()) {
    const uint32_t c = candidates[i];
    const uint32_t t = terms[j];
    // The lower of the two values is dropped, since the other list only moves further away from
    // it.
    if (abs_diff(c, t) > slop) {
      if (c < t) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    // The pair uses up this term position and every candidate up to it; a candidate above t stays
    // and may pair with the next term position. With candidates {4, 5, 9}, terms {5, 8} and slop
    // 1, 4 pairs with 5, candidate 5 is skipped, and 9 pairs with 8: the count is 2.
    ++count;
    while (i < candidates.size() && candidates[i] <= t) ++i;
    ++j;
  }
  return count;
}

}  // namespace

void sort_phrase_terms(std::vector<PhraseTerm>& terms) {
  std::stable_sort(terms.begin(), terms.end(), [](const PhraseTerm& a, const PhraseTerm& b) { return a.first < b.first; });
}

// Walks both lists with one index each and accepts a pair when their gap plus the distance the
// candidate has already spent fits the slop. In kUpdate the result replaces candidates and
// distances; the other modes leave both untouched. The merged lists are scratch space that must
// arrive empty, because results are appended to them before the swap. The returned value counts
// the pairs accepted in the main loop, not the entries left in candidates.
uint32_t merge_positions_with_slop(std::vector<uint32_t>& candidates, std::vector<uint32_t>& distances,
                                   const std::vector<uint32_t>& term_positions, uint32_t slop, MergeMode mode,
                                   std::vector<uint32_t>& merged_positions, std::vector<uint32_t>& merged_distances) {
  const bool update = mode == MergeMode::kUpdate;
  // A term without positions, or no candidate left, rules out the phrase, so an update has to
  // empty the candidates too, or the next term would be merged with stale ones.
  if (candidates.empty() || term_positions.empty()) {
    if (update) {
      candidates.clear();
      distances.clear();
    }
    return 0;
  }
  // Distances are summed in 64 bits and compared with the slop, so no slop
  // is too large for them.
  auto distance_at = [&distances](size_t i) -> uint64_t { return i < distances.size() ? distances[i] : 0; };
  auto clamp = [](uint64_t g) { return static_cast<uint32_t>(std::min<uint64_t>(g, UINT32_MAX)); };
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < candidates.size() && j < term_positions.size()) {
    const uint64_t d = distance_at(i);
    const uint32_t c = candidates[i];
    const uint32_t t = term_positions[j];
    // With slop 3, candidate 10 and term 12 give 2 and are accepted; both 10 and 12 become
    // candidates with distance 2. Against a next term at 13, candidate 10 costs 3 + 2 = 5 and is
    // dropped, while 12 costs 1 + 2 = 3 and still fits.
    const uint64_t g = uint64_t{abs_diff(c, t)} + d;
    if (g > slop) {
      if (c >= t) {
        ++j;
      } else {
        ++i;
      }
      continue;
    }
    if (update) {
      // The low side is the list holding the smaller value; the pivot the
      // other one.
      const bool low_is_terms = c >= t;
      const std::vector<uint32_t>& low = low_is_terms ? term_positions : candidates;
      const size_t low_start = low_is_terms ? j : i;
      const uint32_t pivot = low_is_terms ? c : t;
      record(merged_positions, merged_distances, low[low_start], clamp(g));
      uint64_t last = g;
      // Values of the low list between the first one and the pivot lie nearer to the pivot, so
      // each is recorded with its own smaller distance. For candidate 10, terms {8, 9} and slop 2,
      // the entries are (8, 2), (9, 1) and (10, 1): the pivot takes the distance of its nearest
      // low value.
      for (size_t k = low_start + 1; k < low.size() && low[k] <= pivot; ++k) {
        last = uint64_t{abs_diff(low[k], pivot)} + d;
        record(merged_positions, merged_distances, low[k], clamp(last));
      }
      // When the pivot equals the last low value, record folds the two into one entry instead of
      // adding a duplicate.
      record(merged_positions, merged_distances, pivot, clamp(last));
    } else if (mode == MergeMode::kFind) {
      // One accepted pair settles the question, so the rest of the lists is not walked.
      return 1;
    }
    ++count;
    ++i;
    ++j;
  }
  if (update) {
    // The loop stops when either list runs out, yet leftovers may still be close to the end of the
    // other. With candidates {10, 12}, terms {11} and slop 1, the pair 10 and 11 uses up the only
    // term, and 12 is kept here because it is 1 away from 11. These additions do not raise the
    // count.
    if (i < candidates.size()) {
      const uint32_t last_term = term_positions.back();
      for (size_t k = i; k < candidates.size(); ++k) {
        const uint64_t g = uint64_t{abs_diff(candidates[k], last_term)} + distance_at(k);
        if (g <= slop) record(merged_positions, merged_distances, candidates[k], clamp(g));
      }
    } else if (j < term_positions.size()) {
      // The mirrored case: leftover term positions are measured from the last candidate and
      // inherit the distance that candidate has spent.
      const uint32_t last_candidate = candidates.back();
      const uint64_t last_distance = distances.empty() ? 0 : distances.back();
      for (size_t k = j; k < term_positions.size(); ++k) {
        const uint64_t g = uint64_t{abs_diff(term_positions[k], last_candidate)} + last_distance;
        if (g <= slop) record(merged_positions, merged_distances, term_positions[k], clamp(g));
      }
    }
    // Swapping hands over the result without copying and keeps the old buffers' capacity for the
    // next merge, which needs them empty.
    candidates.swap(merged_positions);
    distances.swap(merged_distances);
    merged_positions.clear();
    merged_distances.clear();
  }
  return count;
}

// ---- PhraseScorer ----

PhraseScorer::PhraseScorer(std::vector<std::pair<uint64_t, SegmentPostings>> postings,
                           std::optional<Bm25Weight> similarity, FieldNormReader fieldnorms, uint32_t slop,
                           uint32_t extra)
    : num_docs_(fieldnorms.num_docs()),
      similarity_(std::move(similarity)),
      term_count_(postings.size()),
      fieldnorms_(std::move(fieldnorms)),
      slop_(slop) {
  // num_docs_ is declared before fieldnorms_, so it is initialised from the parameter before that
  // is moved from.
  const size_t num_docsets = postings.size();
  // match_current_doc treats the first member as the source of candidates and the last as the one
  // counted, so they have to be two different members.
  QUILLON_ASSERT(num_docsets >= 2);
  uint64_t max_offset = 0;
  for (const auto& [offset, cursor] : postings) max_offset = std::max(max_offset, offset);
  // The order first, then each cursor moved once into its place: a cursor
  // is large.
  std::vector<size_t> order(postings.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The rarest term leads, which keeps the number of documents tried low. The sort is stable, so
  // terms of equal frequency stay in phrase order and a slop match, which depends on member order,
  // is reproducible.
  std::stable_sort(order.begin(), order.end(), [&postings](size_t a, size_t b) {
    return postings[a].second.doc_freq() < postings[b].second.doc_freq();
  });
  members_.reserve(postings.size());
  for (const size_t i : order) {
    auto& [offset, cursor] = postings[i];
    // With offsets 0, 1 and 3 and extra 0 the shifts are 3, 2 and 0, so an exact occurrence at
    // positions 5, 6 and 8 reads as 8 for every term.
    const uint32_t shift = static_cast<uint32_t>(max_offset) + extra - static_cast<uint32_t>(offset);
    members_.push_back(Member{std::move(cursor), shift});
  }
  for (auto* list : {&candidate_positions_, &term_positions_, &candidate_distances_, &merged_positions_,
                     &merged_distances_}) {
    list->reserve(kPositionsCapacity);
  }
  // The cursors start unaligned. They are brought to the first common document, and if the phrase
  // does not occur there, advance() looks for the next one that matches.
  const DocId first = intersection_seek(0);
  if (first != TERMINATED && !match_current_doc()) advance();
}

std::optional<QuillonError> PhraseScorer::damage() const {
  // Damage found while reading positions comes first; otherwise each cursor is asked for its own.
  if (damage_) return damage_;
  for (const Member& member : members_) {
    if (auto damage = member.postings.damage()) return damage;
  }
  return std::nullopt;
}

bool PhraseScorer::read_positions(size_t i, std::vector<uint32_t>& out) {
  out.clear();
  Member& member = members_[i];
  if (!member.postings.append_positions(member.shift, out)) {
    // Only the first damaged document is reported; later ones still count as not matching.
    if (!damage_) {
      damage_ = QuillonError(DataCorruption::comment_only(
          "positions of document " + std::to_string(doc()) + " run past the term's positions"));
    }
    // Positions appended before the failure are dropped, so no later step can use a partial list.
    out.clear();
    return false;
  }
  return true;
}

DocId PhraseScorer::intersection_seek(DocId target) {
  // Starts no earlier than the lead's current document, so a target behind it does not move the
  // scorer backwards.
  DocId candidate = std::max(target, members_[0].postings.doc());
  while (true) {
    bool restarted = false;
    for (Member& member : members_) {
      const DocId d = member.postings.seek(candidate);
      // A member that overshoots raises the candidate, and the round starts again from the lead.
      // With documents {3, 9} and {4, 9} the candidate goes from 3 to 4 to 9, where a full round
      // passes. An exhausted member raises it to TERMINATED, which the others then reach as well.
      if (d > candidate) {
        candidate = d;
        restarted = true;
        break;
      }
    }
    if (!restarted) return candidate;
  }
}

DocId PhraseScorer::intersection_advance() {
  SegmentPostings& lead = members_[0].postings;
  // Without this check the next line would step past TERMINATED.
  if (lead.doc() == TERMINATED) return TERMINATED;
  DocId candidate = lead.doc() + 1;
  while (true) {
    const DocId d = lead.seek(candidate);
    if (d == TERMINATED) return TERMINATED;
    bool all = true;
    for (size_t i = 1; i < members_.size(); ++i) {
      const DocId landed = members_[i].postings.seek(d);
      // The landing document is the earliest one this member can share, so the lead jumps straight
      // to it.
      if (landed != d) {
        candidate = landed;
        all = false;
        break;
      }
    }
    if (all) return d;
    // doc() reads the lead alone, so the lead has to be moved to the end too when another member
    // runs out.
    if (candidate >= TERMINATED) return lead.seek(TERMINATED);
  }
}

DocId PhraseScorer::advance() {
  while (true) {
    const DocId d = intersection_advance();
    if (d == TERMINATED) return TERMINATED;
    if (match_current_doc()) return d;
  }
}

DocId PhraseScorer::seek(DocId target) {
  const DocId d = intersection_seek(target);
  // The end is tested first because there are no positions to read there.
  if (d == TERMINATED || match_current_doc()) return d;
  return advance();
}

SeekExact PhraseScorer::seek_exact(DocId target) {
  // Answered without moving any cursor.
  if (target > kMaxSeekTarget) return SeekExact::miss(target);
  for (Member& member : members_) {
    const DocId landed = member.postings.seek(target);
    // Stops at the first member lacking the target and reports where it landed. Members may then
    // stand on different documents, so doc() means nothing until seek() aligns them again.
    if (landed != target) return SeekExact::miss(landed);
  }
  // When every term is present but the phrase is not, only the target itself is ruled out, hence
  // target + 1.
  return match_current_doc() ? SeekExact::hit(target) : SeekExact::miss(target + 1);
}

uint32_t PhraseScorer::size_hint() const {
  std::vector<uint32_t> sizes;
  for (const Member& member : members_) sizes.push_back(member.postings.doc_freq());
  // Integer division, so small estimates become 0: an estimate of 150 with three terms gives 150 /
  // 30 = 5, and 20 gives 0.
  return intersection_size_estimate(sizes, num_docs_) / static_cast<uint32_t>(10 * term_count_);
}

uint64_t PhraseScorer::cost() const {
  std::vector<uint32_t> sizes;
  for (const Member& member : members_) sizes.push_back(member.postings.doc_freq());
  // Widened before multiplying so that a large estimate does not overflow 32 bits: 150 with three
  // terms gives 4500.
  return uint64_t{intersection_size_estimate(sizes, num_docs_)} * 10 * term_count_;
}

Score PhraseScorer::score() {
  if (!similarity_) return 1.0f;
  // Uses the count left by the last match_current_doc, so it is valid only while the scorer stands
  // on a document that matched.
  return similarity_->score(fieldnorms_.fieldnorm_id(doc()), match_count_);
}

// Expects every member to stand on the same document. Members between the first and the last
// narrow the candidate list; the last is only compared with it, by the cheapest test that answers
// what is asked.
bool PhraseScorer::match_current_doc() {
  if (!read_positions(0, candidate_positions_)) return false;
  // Distances left from the previous document would otherwise be charged to this one's candidates.
  if (slop_ > 0) candidate_distances_.clear();
  // With four members, 1 and 2 narrow the candidates and 3 is left for the final comparison. With
  // two members the loop does not run.
  const size_t middle_end = std::max<size_t>(term_count_ - 1, 1);
  for (size_t i = 1; i < middle_end; ++i) {
    if (!read_positions(i, term_positions_)) return false;
    if (slop_ == 0) {
      intersect_in_place(candidate_positions_, term_positions_);
    } else {
      merge_positions_with_slop(candidate_positions_, candidate_distances_, term_positions_, slop_, MergeMode::kUpdate,
                                merged_positions_, merged_distances_);
    }
    // Stops before the positions of the remaining terms are decoded.
    if (candidate_positions_.empty()) {
      if (similarity_) match_count_ = 0;
      return false;
    }
  }
  if (!read_positions(term_count_ - 1, term_positions_)) return false;
  if (!similarity_) {
    if (slop_ == 0) return count_common(candidate_positions_, term_positions_) > 0;
    // With two terms no distance has been spent yet, so a plain gap test is enough.
    if (term_count_ == 2) return any_within_slop(candidate_positions_, term_positions_, slop_);
    // The distance spent reaching each candidate counts against the slop,
    // as it does when the occurrences are counted for a score: a document
    // matches the same way whether it is scored or not.
    return merge_positions_with_slop(candidate_positions_, candidate_distances_, term_positions_, slop_,
                                     MergeMode::kFind, merged_positions_, merged_distances_) > 0;
  }
  // With a similarity the occurrences have to be counted in full, since score() passes the count
  // on as the term frequency.
  if (slop_ == 0) {
    match_count_ = count_common(candidate_positions_, term_positions_);
  } else if (term_count_ == 2) {
    match_count_ = count_pairs_within_slop(candidate_positions_, term_positions_, slop_);
  } else {
    match_count_ = merge_positions_with_slop(candidate_positions_, candidate_distances_, term_positions_, slop_,
                                             MergeMode::kCount, merged_positions_, merged_distances_);
  }
  return match_count_ > 0;
}

// ---- helpers shared with the phrase-prefix query ----

Result<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring) {
  if (scoring) {
    QUILLON_TRY_ASSIGN(std::optional<FieldNormReader> section, reader.fieldnorms_readers().section(field));
    if (section) {
      // A shorter section would leave a postings document without an id.
      if (section->num_docs() < reader.max_doc()) {
        return QuillonError(DataCorruption::comment_only(
            "field norms of field " + quote_text(reader.schema().get_field_name(field)) + " cover " +
            std::to_string(section->num_docs()) + " of " + std::to_string(reader.max_doc()) + " documents"));
      }
      return std::move(*section);
    }
  }
  // The constant reader still spans max_doc documents, because the scorer takes its document total
  // for the size estimates from it.
  return FieldNormReader::constant(reader.max_doc(), 1);
}

Result<std::optional<std::vector<std::pair<uint64_t, SegmentPostings>>>> open_phrase_postings(
    const SegmentReader& reader, const std::vector<PhraseTerm>& terms, std::span<const SegmentTermInfos> term_infos) {
  using Out = std::optional<std::vector<std::pair<uint64_t, SegmentPostings>>>;
  if (!term_infos.empty() && term_infos.size() != terms.size()) panic("one term info list per phrase term");
  // Every term's info first: a segment missing one of them opens nothing.
  std::vector<TermInfo> infos;
  std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
  infos.reserve(terms.size());
  inverted.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    // A null entry means this segment was not covered by the earlier lookup, so the term is looked
    // up in the segment's own index below. An entry without info means the term is known to be
    // absent.
    const SegmentTermInfos::Entry* known = term_infos.empty() ? nullptr : term_infos[i].entry(reader);
    if (known != nullptr) {
      // An absent term is a normal outcome, returned as an empty optional and not as an error.
      if (!known->info) return Out();
      infos.push_back(*known->info);
      inverted.push_back(known->inverted);
      continue;
    }
    QUILLON_TRY_ASSIGN(std::shared_ptr<const InvertedIndexReader> field, reader.inverted_index(terms[i].second.field()));
    QUILLON_TRY_ASSIGN(const std::optional<TermInfo> info,
                       field->term_info(terms[i].second.serialized_value_bytes()));
    if (!info) return Out();
    infos.push_back(*info);
    inverted.push_back(std::move(field));
  }
  // infos and inverted were filled in step with terms, so index i names the same term in all
  // three.
  std::vector<std::pair<uint64_t, SegmentPostings>> postings;
  postings.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    // Opened where it stays: a cursor is large.
    postings.emplace_back(terms[i].first, SegmentPostings());
    QUILLON_TRY(inverted[i]->read_postings_into(postings.back().second, infos[i],
                                                IndexRecordOption::kWithFreqsAndPositions));
  }
  return Out(std::move(postings));
}

Result<void> check_phrase_field(const Schema& schema, Field field) {
  const FieldEntry& entry = schema.get_field_entry(field);
  const FieldType::Code code = entry.field_type().code();
  const TextFieldIndexing* indexing = entry.field_type().text_indexing();
  const bool text_like = code == FieldType::Code::kStr || code == FieldType::Code::kJsonObject;
  // The null test has to come before the record option is read, as a field that is not indexed for
  // text has no indexing options.
  if (!text_like || indexing == nullptr || !has_positions(indexing->record)) {
    return QuillonError::schema_error("Applied phrase query on field " + quote_text(entry.name()) +
                                      ", which does not have positions indexed");
  }
  return {};
}

// ---- PhraseWeight ----

Result<std::unique_ptr<PhraseScorer>> PhraseWeight::open_scorer(const SegmentReader& reader, Score boost) const {
  // Works on a copy: the weight is const and shared, and the boost belongs to this scorer alone.
  std::optional<Bm25Weight> similarity = similarity_;
  if (similarity && boost != 1.0f) similarity = similarity->boost_by(boost);
  // The first term's field stands for all of them, because PhraseQuery refuses terms of different
  // fields.
  QUILLON_TRY_ASSIGN(FieldNormReader fieldnorms,
                     phrase_fieldnorms(reader, phrase_terms_[0].second.field(), similarity.has_value()));
  QUILLON_TRY_ASSIGN(auto postings, open_phrase_postings(reader, phrase_terms_, term_infos_));
  // A null pointer in a successful result means that no document of this segment can match; each
  // caller has to test for it.
  if (!postings) return std::unique_ptr<PhraseScorer>();
  return std::make_unique<PhraseScorer>(std::move(*postings), std::move(similarity), std::move(fieldnorms), slop_, 0);
}

bool PhraseWeight::known_empty(const SegmentReader& reader) const {
  for (const SegmentTermInfos& infos : term_infos_) {
    const std::optional<TermInfo>* info = infos.find(reader);
    // A null info says that the segment was not looked up, which proves nothing. False therefore
    // means "not known to be empty", not that a match exists.
    if (info != nullptr && !info->has_value()) return true;
  }
  return false;
}

Result<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& reader, Score boost) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhraseScorer> scorer, open_scorer(reader, boost));
  // Callers get a usable scorer with no documents instead of having to handle null.
  if (!scorer) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(scorer));
}

Result<Explanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhraseScorer> scorer, open_scorer(reader, 1.0f));
  // A new scorer already stands on its first match. If that lies beyond doc, seek returns the
  // later document and the comparison reports no match.
  if (!scorer || scorer->seek(doc) != doc) return does_not_match(doc);
  // The first reader was moved into the scorer, so the explanation opens its own to get the same
  // norm id.
  QUILLON_TRY_ASSIGN(const FieldNormReader fieldnorms,
                     phrase_fieldnorms(reader, phrase_terms_[0].second.field(), similarity_.has_value()));
  Explanation explanation("Phrase Scorer", scorer->score());
  if (similarity_) explanation.add_detail(similarity_->explain(fieldnorms.fieldnorm_id(doc), scorer->match_count()));
  return explanation;
}

Result<uint32_t> PhraseWeight::count(const SegmentReader& reader) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhraseScorer> scorer, open_scorer(reader, 1.0f));
  if (!scorer) return 0u;
  const uint32_t n = count_docset(*scorer, reader);
  // Damaged documents were skipped during the walk, so the total may be too low and an error is
  // returned in its place.
  if (scorer->damage()) return *scorer->damage();
  return n;
}

Result<void> PhraseWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhraseScorer> scorer, open_scorer(reader, 1.0f));
  if (!scorer) return {};
  // for_each_scorer's loop on the final class: direct calls.
  for (DocId d = scorer->doc(); d != TERMINATED; d = scorer->advance()) callback(d, scorer->score());
  // The callback has already seen the matching documents by now, so on an error the caller has to
  // discard what it gathered.
  if (scorer->damage()) return *scorer->damage();
  return {};
}

Result<void> PhraseWeight::for_each_no_score(const SegmentReader& reader, BlockCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhraseScorer> scorer, open_scorer(reader, 1.0f));
  if (!scorer) {
    // The callback still runs once, with an empty block, when a term is missing from the segment.
    callback(std::span<const DocId>());
    return {};
  }
  for_each_docset_no_score(*scorer, callback);
  if (scorer->damage()) return *scorer->damage();
  return {};
}

Result<void> PhraseWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                            PruningCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhraseScorer> scorer, open_scorer(reader, 1.0f));
  if (!scorer) return {};
  for_each_pruning_scorer(threshold, *scorer, callback);
  if (scorer->damage()) return *scorer->damage();
  return {};
}

// ---- PhraseQuery ----

PhraseQuery::PhraseQuery(std::vector<PhraseTerm> terms, uint32_t slop) : slop_(slop) {
  // Checked before terms[0] is read below.
  if (terms.size() < 2) panic("A phrase query is required to have strictly more than one term.");
  // Sorting first makes the stored order, and so debug_string, independent of the order of the
  // caller's pairs, except among equal offsets.
  sort_phrase_terms(terms);
  field_ = terms[0].second.field();
  for (const PhraseTerm& term : terms) {
    if (term.second.field() != field_) panic("All terms from a phrase query must belong to the same field");
  }
  phrase_terms_ = std::move(terms);
}

std::string phrase_terms_debug_string(const std::vector<PhraseTerm>& terms) {
  std::string out = "[";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::to_string(terms[i].first) + ", " + terms[i].second.debug_string() + ")";
  }
  return out + "]";
}

std::string PhraseQuery::debug_string() const {
  return "PhraseQuery { field: " + field_.debug_string() + ", phrase_terms: " +
         phrase_terms_debug_string(phrase_terms_) + ", slop: " + std::to_string(slop_) + " }";
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(const ScoringMode& mode) const {
  // An unsuitable field is refused before any term is looked up.
  QUILLON_TRY(check_phrase_field(mode.schema(), field_));
  // Each term looked up once in every segment of the searcher (see
  // SegmentTermInfos).
  std::vector<SegmentTermInfos> term_infos;
  // Without a searcher the list stays empty, and open_phrase_postings then looks the terms up in
  // each segment.
  if (mode.searcher() != nullptr) {
    term_infos.reserve(phrase_terms_.size());
    for (const PhraseTerm& term : phrase_terms_) {
      QUILLON_TRY_ASSIGN(SegmentTermInfos infos, SegmentTermInfos::lookup(*mode.searcher(), term.second));
      term_infos.push_back(std::move(infos));
    }
  }
  std::optional<Bm25Weight> similarity;
  if (mode.is_enabled()) {
    std::vector<Term> terms;
    for (const PhraseTerm& term : phrase_terms_) terms.push_back(term.second);
    // Declared outside the condition because statistics below may refer to it and is used until
    // the weight is built.
    std::optional<LookedUpStatistics> looked_up;
    // The lookups stand in for the mode's statistics only when those come from the same searcher;
    // statistics from elsewhere are used as given.
    if (!term_infos.empty() && mode.statistics_from_searcher()) looked_up.emplace(*mode.statistics(), terms, term_infos);
    const ScoringStatistics& statistics = looked_up ? *looked_up : *mode.statistics();
    QUILLON_TRY_ASSIGN(Bm25Weight weight, Bm25Weight::for_terms(statistics, terms));
    similarity = std::move(weight);
  }
  return std::unique_ptr<Weight>(
      std::make_unique<PhraseWeight>(phrase_terms_, std::move(similarity), slop_, std::move(term_infos)));
}

void PhraseQuery::query_terms(FnRef<void(const Term&, bool)> visitor) const {
  // A term that occurs twice in the phrase is visited twice.
  for (const PhraseTerm& term : phrase_terms_) visitor(term.second, true);
}

}  // namespace quillon
