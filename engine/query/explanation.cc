/*
 * Builds the explanation tree and prints it depth first: children are added by value, and write()
 * recurses through them, appending to the one string owned by to_pretty_string().
 */
#include "engine/query/explanation.h"

#include <sstream>

namespace quillon {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

std::string Explanation::to_pretty_string() const {
  std::string out;
  write(out, 0);
  return out;
}

void Explanation::write(std::string& out, int depth) const {
  std::ostringstream line;
  // At depth 1 a node is indented by 2 spaces and its context lines by 4.
  line << std::string(2 * depth, ' ') << value_ << ": " << description_ << '\n';
  out += line.str();
  if (context_) {
    for (const std::string& text : *context_) out += std::string(2 * depth + 2, ' ') + "# " + text + '\n';
  }
  if (details_) {
    for (const Explanation& child : *details_) child.write(out, depth + 1);
  }
}

}  // namespace quillon
