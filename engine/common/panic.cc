/*
 * Throws Panic with an owned copy of the message.
 */
#include "engine/common/panic.h"

namespace quillon {

void panic(std::string_view message, std::source_location location) {
  throw Panic(std::string(message), location);
}

}  // namespace quillon
