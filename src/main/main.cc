// Program entry. The main window arrives with the application shell; until
// then the program reports that and exits cleanly.
#include <cstdio>

#include "engine/common/thread.h"

int main() {
  quillon::set_current_thread_name("main");
  std::puts("nimbat-search: the main window is not available in this build yet.");
  return 0;
}
