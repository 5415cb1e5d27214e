// The test build's way into the detail pane, ahead of the search page: a
// command file that the window test appends lines to, read before every
// frame. Each complete line is carried out once, in order:
//
//   open<TAB>query<TAB>path     shows the detail of the file at path for query
//   clear                       back to no detail
//
// Only the test build of the program installs it. UI thread only.
#pragma once

#include <memory>
#include <string>

#include "src/app/app.h"

namespace nimbat::app {

std::unique_ptr<toolkit::AppInterface> with_test_commands(std::unique_ptr<App> app, std::string command_file);

}  // namespace nimbat::app
