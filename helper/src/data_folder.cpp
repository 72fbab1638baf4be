// The parts of Folder that do not depend on the OS: moving one hands over its handle.
#include "helper/src/data_folder.h"

#include <utility>

namespace tavo::helper {

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

// The swap gives the old handle to `other`, whose destructor closes it.
Folder& Folder::operator=(Folder&& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(path_, other.path_);
  return *this;
}

}  // namespace tavo::helper
