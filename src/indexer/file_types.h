// Extensions of paths, the set of extensions whose files are indexed, the
// file-type category of a file, and the hash that identifies a file. Pure
// functions shared by the folder scan, the build, the text extractor, the
// folder watchers and the search service; their answers are stored in the
// indexes and compared across indexes, so they never change for an input.
//
// Includes only the standard library (ICU inside the source). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbat::indexer {

// The text after the last "." of the path's last component (trailing "/"
// and "." components ignored); nothing when that component has no ".", has
// only a leading one (".gitignore"), is ".." or the path has no component.
// "notes." has the empty extension.
std::optional<std::string> path_extension(std::string_view path);

// Full Unicode default lower-casing (a character may become several; a
// capital sigma ending a word becomes the final sigma). Invalid UTF-8 comes
// out as U+FFFD.
std::string lowercase_text(std::string_view text);

// True when the lower-cased extension (given without its dot) is one of the
// 37 indexable extensions.
bool is_indexable_extension(std::string_view extension);

// The eleven file-type categories: "code", "text", "word", "pdf", "log",
// "csv", "markup", "config", "json", "excel" and "other".
// The category of the path's lower-cased extension; "other" without an
// extension, with one that is not valid UTF-8, or with an unlisted one
// ("pptx" among them).
std::string_view file_type_of(std::string_view path);

// The identity of a file across indexes: FNV-1a 64 of the raw bytes of its
// path (for a path that is valid UTF-8, the bytes of its text). On this
// platform "/" is the only separator, a backslash belongs to a name and
// "A.txt" and "a.txt" are two files, so nothing is folded: two paths count
// as the same file (when overlapping folders are searched together) only
// when their bytes are equal.
uint64_t path_hash(std::string_view path_bytes);

// The identity of a file inside an index: the manifest key and the term by
// which the build deletes the file's document. It is the path itself when
// the path is valid UTF-8 and holds no U+FFFD, and otherwise a NUL followed
// by the path with every byte that is not part of valid UTF-8 written as a
// NUL and two lower-case hex digits. No path holds a NUL, so the two forms
// never meet and no two paths share an identity, while the lossy text shown
// to the user (invalid bytes as U+FFFD) may be the same for several files.
std::string path_identity(std::string_view path_bytes);
// The path bytes of an identity (path_identity reversed).
std::string identity_path(std::string_view identity);

}  // namespace nimbat::indexer
