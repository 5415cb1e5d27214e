// Test helpers that compare a folder index with a clean build of its folder.
//
// index_contents reads everything a user can get out of an index whatever
// its segments: every alive document's stored values, and for every indexed
// field each term with the number of alive documents holding it. Two
// indexes with equal contents answer every query alike.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nimbat::indexer::testing_util {

// One line per alive document ("doc " and its stored values in order) and
// per term ("term <field> <bytes> <alive documents>"), sorted. A line
// "error: ..." when the index cannot be read.
std::vector<std::string> index_contents(const std::filesystem::path& index_dir);

// The contents of a first build of `folder` into a temporary index.
std::vector<std::string> clean_build_contents(const std::filesystem::path& folder);

// The files of `index_dir` the index does not use: anything but meta.json,
// ".managed.json", "manifest.json", "registration.json", the lock files and the files of
// meta.json's segments.
std::vector<std::string> unused_files(const std::filesystem::path& index_dir);

// Damage as a disk or a stray program leaves it in a file at rest: a
// tenth of it zeroed or overwritten with garbage (from the middle on), 8
// bits flipped across it, its last third cut off, or the file gone.
enum class Harm { kZeroedTenth, kGarbage, kEightBitsFlipped, kTruncated, kDeleted };
const char* harm_name(Harm harm);
// Harms `file` in place; false when it is empty (nothing to harm).
bool harm_file(const std::filesystem::path& file, Harm harm);

}  // namespace nimbat::indexer::testing_util
