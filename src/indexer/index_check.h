// What an update must know of an existing index before it builds on it:
// whether the index is still the one its manifest describes, whether it can
// be read at all, and which files it really holds.
//
// The manifest is written after the commit it describes, so a crash or a
// failed save between the two leaves an index newer than its manifest;
// interrupted merges and writers leave files the index does not use; and
// files can be damaged on disk. The update heals all three: it compares the
// index's documents with the scan (not only the manifest's keys), lets a
// writer collect what is unused, and rebuilds an index that cannot be read.
//
// Includes the engine's index and the manifest. Runs on a build worker.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/index/index.h"
#include "src/indexer/key_list.h"
#include "src/indexer/manifest.h"

namespace nimbat::indexer {

// Whether the index in `index_dir` is exactly the one `manifest` was
// written for (its meta.json holds the manifest's commit) and the folder
// holds no file besides the index's own: meta.json, ".managed.json", the
// lock files, "manifest.json", "registration.json" and the files of meta.json's segments. Reads
// meta.json and lists the folder; takes no lock. False when anything
// cannot be read.
bool index_matches_manifest(const std::filesystem::path& index_dir, const IndexManifest& manifest);

// An existing index opened as the base of an update, and the identities of
// the files (path_identity) whose documents it holds alive, sorted (the
// values mean nothing).
struct CheckedIndex {
  quillon::Index index;
  KeyList<bool> identities;
};

// Opens the index of `index_dir` and checks that an update can build on
// it: meta.json holds the application's schema and every segment opens. With
// `verify_files` every file is also read whole against its checksum and
// each segment's files must agree on its document count. The first problem
// is the error.
quillon::Result<CheckedIndex> open_checked_index(const std::filesystem::path& index_dir, bool verify_files);

// What a check of an index's files found.
struct IndexCheck {
  enum class Outcome {
    kSound,
    // The files are damaged: the index is to be built again from scratch.
    kDamaged,
    // The check could not be made (the folder could not be read for a
    // reason that is not damage, such as missing rights or too many open
    // files); nothing is known.
    kNotChecked,
    // Stopped before its end; nothing is known.
    kStopped,
  };
  Outcome outcome = Outcome::kSound;
  // What was found damaged, or why the check could not be made.
  std::string reason;
};

// Checks the built index in `index_dir` without changing it: its manifest
// loads, its meta.json holds the application's schema, every file of every
// segment is read whole against the checksum in its footer, every segment
// opens and its files agree on its number of documents. Takes no lock; a
// writer must not change the index meanwhile. `stop` is looked at before
// each file.
IndexCheck check_index(const std::filesystem::path& index_dir, const std::atomic<bool>& stop);

// Whether an error of the engine says that files of an existing index are
// damaged or unreadable (an index to rebuild from scratch), rather than
// that writing failed (a full disk, say), which a rebuild would not mend.
bool is_damage(const quillon::QuillonError& error);

}  // namespace nimbat::indexer
