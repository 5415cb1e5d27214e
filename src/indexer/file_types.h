// Extensions of paths and the set of extensions whose files are indexed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbat::indexer {

// The text after the last "." of the path's last component (trailing "/"
// and "." components ignored); nothing when that component has no ".", has
// only a leading one (".gitignore"), is ".." or the path has no component.
// "notes." has the empty extension.
std::optional<std::string> path_extension(std::string_view path);

// True when the lower-cased extension (given without its dot) is one of the
// 37 indexable extensions.
bool is_indexable_extension(std::string_view extension);

}  // namespace nimbat::indexer
