// Column-index merge: cardinality and the rows and start offsets of the
// merged index, for hand-picked inputs and against a plain model of random
// inputs under both plans.
#include "engine/columnar/column_index_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/columnar_test_util.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using columnar_testing::Rows;

// An input described by the number of values of each of its rows.
struct Input {
  // The random test casts a number from 0 to 4 to this enum, so adding or removing a form means
  // changing that modulus as well.
  enum class Form { kEmpty, kFull, kOptional, kMultivalued, kMultivaluedV1 };
  Form form;
  std::vector<uint32_t> counts;  // per row
};

// The zeros carry the row count: the plans and the model take an input's number of rows from the
// length of counts, even where no row has a value.
Input empty_input(uint32_t rows) { return {Input::Form::kEmpty, std::vector<uint32_t>(rows, 0)}; }
Input full_input(uint32_t rows) { return {Input::Form::kFull, std::vector<uint32_t>(rows, 1)}; }
Input optional_input(std::vector<uint32_t> counts) { return {Input::Form::kOptional, std::move(counts)}; }
Input multi_input(std::vector<uint32_t> counts) { return {Input::Form::kMultivalued, std::move(counts)}; }
Input multi_v1_input(std::vector<uint32_t> counts) { return {Input::Form::kMultivaluedV1, std::move(counts)}; }

// Row n becomes a list of as many values as its count. The value 7 is arbitrary, since a column
// index records only how many values each row has.
Rows<uint64_t> rows_of(const std::vector<uint32_t>& counts) {
  Rows<uint64_t> rows;
  for (const uint32_t n : counts) rows.emplace_back(n, 7);
  return rows;
}

// Apart from the empty form, which is built directly, each input is serialised and opened again,
// so the merge reads indexes as ColumnIndex::open produces them.
ColumnIndex open_index(const Input& input) {
  const auto rows = rows_of(input.counts);
  columnar_testing::Bytes bytes;
  uint32_t version = 2;
  switch (input.form) {
    case Input::Form::kEmpty:
      return ColumnIndex::empty(static_cast<uint32_t>(input.counts.size()));
    case Input::Form::kFull:
      bytes = columnar_testing::column_index_bytes(ColumnCardinality::kFull, rows);
      break;
    case Input::Form::kOptional:
      bytes = columnar_testing::column_index_bytes(ColumnCardinality::kOptional, rows);
      break;
    case Input::Form::kMultivalued:
      bytes = columnar_testing::column_index_bytes(ColumnCardinality::kMultivalued, rows);
      break;
    case Input::Form::kMultivaluedV1:
      bytes = columnar_testing::v1_multivalued_index_bytes(rows);
      // The version is handed to open alongside the bytes, so it has to change together with the
      // version 1 layout built above.
      version = 1;
      break;
  }
  auto index = ColumnIndex::open(OwnedBytes::from_vec(bytes), version);
  EXPECT_TRUE(index.ok());
  return std::move(index).value();
}

std::vector<ColumnIndex> open_indexes(const std::vector<Input>& inputs) {
  std::vector<ColumnIndex> indexes;
  for (const Input& input : inputs) indexes.push_back(open_index(input));
  return indexes;
}

// Each entry is the running total after its input: inputs of 3 and 2 rows give row ends {3, 5}.
MergeRowPlan stacked_plan(const std::vector<Input>& inputs) {
  std::vector<uint32_t> ends;
  uint32_t total = 0;
  for (const Input& input : inputs) ends.push_back(total += static_cast<uint32_t>(input.counts.size()));
  return MergeRowPlan::stacked(std::move(ends));
}

// Live rows per input (none: no deletions); source rows in stacked order.
MergeRowPlan shuffled_plan(const std::vector<Input>& inputs, const std::vector<std::optional<std::vector<uint32_t>>>& live) {
  std::vector<SourceRow> sources;
  std::vector<std::optional<BitSet>> sets;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const auto rows = static_cast<uint32_t>(inputs[i].counts.size());
    // A disengaged set is not the same as a set holding every row: the merge takes the first by
    // its form alone but scans the second, which can lower the cardinality.
    if (!live[i]) {
      sets.emplace_back();
      for (uint32_t r = 0; r < rows; ++r) sources.push_back({i, r});
      continue;
    }
    BitSet set = BitSet::with_max_value(rows);
    for (const uint32_t r : *live[i]) set.insert(r);
    // The source rows are read back from the set, so the two halves of the plan describe the same
    // live rows.
    BitSetIter it = set.iter();
    while (const auto r = it.next()) sources.push_back({i, *r});
    sets.push_back(std::move(set));
  }
  return MergeRowPlan::shuffled(std::move(sources), std::move(sets));
}

// Runs one complete walk of the sequence; calling it again on the same sequence starts another.
std::vector<uint32_t> collect(const U32Iterable& seq) {
  std::vector<uint32_t> out;
  seq([&](uint32_t v) { out.push_back(v); });
  return out;
}

// For a full result neither list is compared. The offsets of a multivalued result include the
// leading 0, so they are one longer than the rows.
struct Expected {
  ColumnCardinality cardinality;
  std::vector<uint32_t> rows;     // optional: non-null rows; multivalued: rows with values
  std::vector<uint32_t> offsets;  // multivalued only
};

void check_merged(const MergedColumnIndex& merged, uint32_t num_rows, const Expected& expected,
                  const std::string& what) {
  // The cardinality is settled first because it decides which alternative is inspected below; a
  // mismatch ends this helper at once.
  ASSERT_EQ(merged.cardinality(), expected.cardinality) << what;
  // A running total kept between walks would pass the first round and show up in the second.
  for (int pass = 0; pass < 2; ++pass) {  // every pass starts afresh
    // A full result matches neither branch, as it carries no rows or offsets to compare.
    if (const auto* optional = std::get_if<MergedColumnIndex::Optional>(&merged.value)) {
      EXPECT_EQ(optional->num_rows, num_rows) << what;
      EXPECT_EQ(collect(optional->non_null_rows), expected.rows) << what;
    } else if (const auto* multi = std::get_if<MergedColumnIndex::Multivalued>(&merged.value)) {
      EXPECT_EQ(multi->num_rows, num_rows) << what;
      EXPECT_EQ(collect(multi->value_rows), expected.rows) << what;
      EXPECT_EQ(collect(multi->start_offsets), expected.offsets) << what;
    }
  }
}

TEST(ColumnIndexMergeTest, StackedCases) {
  using C = ColumnCardinality;
  struct Case {
    std::string name;
    std::vector<Input> inputs;
    Expected expected;
  };
  // In the old multivalued case, counts 2, 0, 1 are followed by 0, 1 shifted by three rows. Output
  // rows 0, 2 and 4 then hold 2, 1 and 1 values, which makes the offsets 0, 2, 3, 4.
  const std::vector<Case> cases = {
      {"no input", {}, {C::kFull, {}, {}}},
      {"full then empty with rows", {full_input(3), empty_input(2)}, {C::kOptional, {0, 1, 2}, {}}},
      {"full then empty without rows", {full_input(2), empty_input(0)}, {C::kFull, {}, {}}},
      {"optional then full", {optional_input({1, 0, 1}), full_input(2)}, {C::kOptional, {0, 2, 3, 4}, {}}},
      {"empty, optional, empty", {empty_input(2), optional_input({0, 1}), empty_input(1)}, {C::kOptional, {3}, {}}},
      {"multivalued then full", {multi_input({2, 0, 1}), full_input(2)}, {C::kMultivalued, {0, 2, 3, 4}, {0, 2, 3, 4, 5}}},
      {"old multivalued then optional",
       {multi_v1_input({2, 0, 1}), optional_input({0, 1})},
       {C::kMultivalued, {0, 2, 4}, {0, 2, 3, 4}}},
      {"full, empty, multivalued",
       {full_input(1), empty_input(2), multi_input({0, 3})},
       {C::kMultivalued, {0, 4}, {0, 1, 4}}},
  };
  for (const Case& c : cases) {
    const std::vector<ColumnIndex> indexes = open_indexes(c.inputs);
    // The indexes and the plan are named locals because the merged index points into both while
    // check_merged walks it.
    const MergeRowPlan plan = stacked_plan(c.inputs);
    check_merged(column_index::merge_indexes(indexes, plan), plan.num_rows(), c.expected, c.name);
  }
}

TEST(ColumnIndexMergeTest, ShuffledCases) {
  using C = ColumnCardinality;
  using Live = std::optional<std::vector<uint32_t>>;
  struct Case {
    std::string name;
    std::vector<Input> inputs;
    // One entry per input: a list names the rows that survive, and an empty optional means nothing
    // was deleted.
    std::vector<Live> live;
    Expected expected;
  };
  // In the case where values follow the live rows, the surviving counts are 2, 0, 3 from the first
  // input, 0, 1 from the second and 0 from the third. Rows 0, 2 and 4 have values, and the offsets
  // run 0, 2, 5, 6.
  const std::vector<Case> cases = {
      {"live multivalued rows hold one value each",
       {multi_input({1, 2, 1, 0}), full_input(2)},
       {Live(std::vector<uint32_t>{0, 2}), Live()},
       {C::kFull, {}, {}}},
      {"a live optional row without value",
       {optional_input({1, 0, 1}), full_input(2)},
       {Live(std::vector<uint32_t>{0, 1, 2}), Live()},
       {C::kOptional, {0, 2, 3, 4}, {}}},
      {"live multivalued rows hold at most one",
       {multi_input({2, 0, 1, 3}), full_input(1)},
       {Live(std::vector<uint32_t>{1, 2}), Live()},
       {C::kOptional, {1, 2}, {}}},
      {"a multivalued input without deletions stays multivalued",
       {full_input(2), multi_input({1, 1})},
       {Live(std::vector<uint32_t>{1}), Live()},
       {C::kMultivalued, {0, 1, 2}, {0, 1, 2, 3}}},
      {"multivalued values follow the live rows",
       {multi_input({2, 0, 3, 1}), optional_input({0, 1}), empty_input(2)},
       {Live(std::vector<uint32_t>{0, 1, 2}), Live(), Live(std::vector<uint32_t>{1})},
       {C::kMultivalued, {0, 2, 4}, {0, 2, 5, 6}}},
      {"an empty input with live rows makes the merge optional",
       {full_input(2), empty_input(3)},
       {Live(), Live(std::vector<uint32_t>{2})},
       {C::kOptional, {0, 1}, {}}},
      {"no live row of an optional input", {optional_input({0, 1}), full_input(1)}, {Live(std::vector<uint32_t>{}), Live()}, {C::kFull, {}, {}}},
  };
  for (const Case& c : cases) {
    const std::vector<ColumnIndex> indexes = open_indexes(c.inputs);
    // The sources follow input order and then row order, so the expected rows number the surviving
    // rows consecutively across inputs.
    const MergeRowPlan plan = shuffled_plan(c.inputs, c.live);
    check_merged(column_index::merge_indexes(indexes, plan), plan.num_rows(), c.expected, c.name);
  }
}

// The rank an input reaches by the rows that remain of it.
int model_rank(const Input& input, const std::optional<std::vector<uint32_t>>& live) {
  const bool has_rows = !input.counts.empty();
  int form_rank = 0;
  switch (input.form) {
    case Input::Form::kEmpty:
    case Input::Form::kOptional:
      // An empty input counts as optional only when it has rows, whereas an optional input counts
      // as optional even with none.
      form_rank = has_rows || input.form == Input::Form::kOptional ? 1 : 0;
      break;
    case Input::Form::kFull:
      form_rank = 0;
      break;
    case Input::Form::kMultivalued:
    case Input::Form::kMultivaluedV1:
      form_rank = 2;
      break;
  }
  // Mirrors the merge's rule that rows are looked at only when there are deletions and the form
  // could rank above full.
  if (!live || form_rank == 0) return form_rank;
  // Every live row is scored with no early stop, which makes this an independent check on the
  // merge's shortcut. With no live rows the rank stays 0.
  int rank = 0;
  for (const uint32_t r : *live) {
    const uint32_t n = input.counts[r];
    rank = std::max(rank, n == 0 ? 1 : n == 1 ? 0 : 2);
  }
  return rank;
}

TEST(ColumnIndexMergeTest, RandomInputsAgreeWithModel) {
  // The fixed seed makes each round repeatable, so the round number in a failure message is enough
  // to find the inputs again.
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    // Odd rounds use a shuffled plan and even rounds a stacked one, 150 of each.
    const bool shuffled = round % 2 == 1;
    // Zero to three inputs, so merging nothing at all is covered too.
    const size_t num_inputs = rng() % 4;
    std::vector<Input> inputs;
    std::vector<std::optional<std::vector<uint32_t>>> live;
    for (size_t i = 0; i < num_inputs; ++i) {
      // About a third of the inputs get at most three rows, which brings up inputs without rows
      // far more often than the wider range would.
      const uint32_t rows = static_cast<uint32_t>(rng() % 3 == 0 ? rng() % 4 : rng() % 300);
      const auto form = static_cast<Input::Form>(rng() % 5);
      std::vector<uint32_t> counts(rows);
      for (uint32_t& n : counts) {
        switch (form) {
          case Input::Form::kEmpty:
            n = 0;
            break;
          case Input::Form::kFull:
            n = 1;
            break;
          case Input::Form::kOptional:
            n = rng() % 3 == 0 ? 0 : 1;
            break;
          default:
            // Most rows get 0 or 1 value and about one in four gets up to 3, so deletions can
            // bring a multivalued input down to optional or full.
            n = static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 4 : rng() % 2);
        }
      }
      inputs.push_back({form, counts});
      std::optional<std::vector<uint32_t>> alive;
      // Only shuffled rounds delete rows, because a stacked plan keeps every row. About a third of
      // the shuffled inputs stay without deletions to exercise the path that goes by form.
      if (shuffled && rng() % 3 != 0) {
        alive.emplace();
        const uint64_t keep = rng() % 4;  // sometimes every row is deleted
        for (uint32_t r = 0; r < rows; ++r) {
          // Each row survives with a chance of keep in four, from none at 0 to three quarters at
          // 3.
          if (rng() % 4 < keep) alive->push_back(r);
        }
      }
      live.push_back(alive);
    }

    // Model: each output row's value count in output order.
    std::vector<uint32_t> out_counts;
    int rank = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (live[i]) {
        // Surviving rows are appended input by input, the same order in which shuffled_plan lists
        // its sources, so an index in out_counts is an output row.
        for (const uint32_t r : *live[i]) out_counts.push_back(inputs[i].counts[r]);
      } else {
        out_counts.insert(out_counts.end(), inputs[i].counts.begin(), inputs[i].counts.end());
      }
      rank = std::max(rank, model_rank(inputs[i], shuffled ? live[i] : std::nullopt));
    }
    // The offsets begin with the 0 that a merged sequence yields first. Both lists are filled
    // whatever the rank, since check_merged ignores them for a full result.
    Expected expected{static_cast<ColumnCardinality>(rank), {}, {0}};
    for (uint32_t row = 0; row < out_counts.size(); ++row) {
      // A row without values adds neither a row nor an offset: counts 2, 0, 1 give rows 0, 2 and
      // offsets 0, 2, 3.
      if (out_counts[row] == 0) continue;
      expected.rows.push_back(row);
      expected.offsets.push_back(expected.offsets.back() + out_counts[row]);
    }

    const std::vector<ColumnIndex> indexes = open_indexes(inputs);
    const MergeRowPlan plan = shuffled ? shuffled_plan(inputs, live) : stacked_plan(inputs);
    // Confirms that the plan and the model agree on the number of output rows before their
    // contents are compared.
    ASSERT_EQ(plan.num_rows(), out_counts.size());
    check_merged(column_index::merge_indexes(indexes, plan), plan.num_rows(), expected,
                 "round " + std::to_string(round));
  }
}

TEST(ColumnIndexMergeTest, SourceRowBeyondInputsPanics) {
  const std::vector<ColumnIndex> indexes = {open_index(optional_input({1, 0}))};
  // One entry for the one input, so the size check in merge_indexes passes and the bad ordinal is
  // what gets tested.
  std::vector<std::optional<BitSet>> live(1);
  const MergeRowPlan plan = MergeRowPlan::shuffled({{0, 0}, {1, 0}}, std::move(live));
  // No panic yet: without deletions the cardinality comes from the input's optional form, and the
  // source rows have not been looked up.
  const MergedColumnIndex merged = column_index::merge_indexes(indexes, plan);
  const auto* optional = std::get_if<MergedColumnIndex::Optional>(&merged.value);
  ASSERT_NE(optional, nullptr);
  // The walk gets past source {0, 0} and panics at {1, 0}, because ordinal 1 lies beyond the
  // single input.
  EXPECT_THROW(collect(optional->non_null_rows), Panic);
}

}  // namespace
}  // namespace quillon
