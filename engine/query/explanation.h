// Explanation: the tree that tells how a score was computed.
//
// Component `query`. A plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/query/doc_set.h"

namespace quillon {

class Explanation {
 public:
  Explanation(std::string description, Score value) : value_(value), description_(std::move(description)) {}

  void add_detail(Explanation child);
  void add_const(std::string description, Score value) { add_detail(Explanation(std::move(description), value)); }
  void add_context(std::string text);

  Score value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first child (context line) is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  // Indented text, one node a line: "value: description" then the context
  // lines; for tests and troubleshooting.
  std::string to_pretty_string() const;

 private:
  void write(std::string& out, int depth) const;

  Score value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace quillon
