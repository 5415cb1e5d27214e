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

}  // namespace nimbat::indexer::testing_util
