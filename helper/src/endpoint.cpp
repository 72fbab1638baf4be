// The parts of the endpoint that do not depend on the OS.
#include "helper/src/endpoint.h"

#include "common/text.h"

namespace tavo::helper {

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace tavo::helper
