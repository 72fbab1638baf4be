// Folders on Linux: walked from "/" one level at a time with O_NOFOLLOW, each level checked on the
// opened descriptor (fstat), files opened with openat(O_NOFOLLOW) relative to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "helper/src/data_folder.h"

namespace tavo::helper {
namespace fs = std::filesystem;
namespace {

// The handle has pointer width because the Windows side keeps a HANDLE in it; here it holds a
// small descriptor.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Judges the opened descriptor rather than the path, so the folder checked is the one the walk
// goes on from. With `owned` the rule is stricter: root's ownership and the sticky bit no longer
// excuse a level.
std::expected<void, std::string> check_level(int fd, const fs::path& path, bool owned) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("não é uma pasta: " + path.string());
  const bool owner_ok = owned ? st.st_uid == ::geteuid() : (st.st_uid == 0 || st.st_uid == ::geteuid());
  if (!owner_ok) return std::unexpected("pasta de outro usuário: " + path.string());
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Above the data folder the sticky bit is enough, since it stops other users from renaming or
  // deleting entries they do not own: a 1777 folder passes there, but is refused as an owned
  // level.
  if (others_write && (owned || (st.st_mode & S_ISVTX) == 0))
    return std::unexpected("pasta gravável por outros usuários: " + path.string());
  return {};
}

// A write may take only part of the bytes, so it resumes at `done`; an interrupted call is
// repeated. Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<Folder, std::string> Folder::open_private(const fs::path& data_dir, std::string_view sub,
                                                        unsigned mode) {
  std::error_code ec;
  const fs::path data = fs::absolute(data_dir, ec).lexically_normal();
  if (ec) return std::unexpected(data_dir.string() + ": " + ec.message());
  const fs::path target = sub.empty() ? data : data / sub;
  // The count includes the root: /a/b/c gives 4. The loop starts with `a` at depth 1, so `owned`
  // first holds at depth 3, which is `c`, the data folder itself.
  const auto data_depth = static_cast<std::size_t>(std::distance(data.begin(), data.end()));
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("/: ") + std::strerror(errno));
  fs::path walked = "/";
  std::size_t depth = 1;
  for (auto it = std::next(target.begin()); it != target.end(); ++it, ++depth) {
    const std::string level = it->string();
    if (level.empty() || level == ".") continue;
    walked /= level;
    const bool last = std::next(it) == target.end();
    const bool owned = depth + 1 >= data_depth;  // the data folder and below
    int next = ::openat(fd, level.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing level is created. EEXIST means another process made it in between; it is
    // opened and checked like any other.
    if (next < 0 && errno == ENOENT) {
      // The requested mode is for the last level alone: with a `sub` and 0700, a new data folder
      // still gets 0755.
      const mode_t create = last ? mode : 0755;
      if (::mkdirat(fd, level.c_str(), create) == 0 || errno == EEXIST) {
        next = ::openat(fd, level.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Whatever the umask: the mode asked for, checked below.
        if (next >= 0) ::fchmodat(fd, level.c_str(), create, 0);
      }
    }
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    if (next < 0)
      return std::unexpected(walked.string() + ": " +
                             (err == ENOTDIR || err == ELOOP ? "não é uma pasta" : std::strerror(err)));
    // From here `fd` is the single descriptor held, so each refusal has just one to close.
    fd = next;
    if (auto ok = check_level(fd, walked, owned); !ok) {
      ::close(fd);
      return std::unexpected(ok.error());
    }
  }
  return Folder(fd, target);
}

// The log's folder gets the full checks here, unlike on Windows, where its levels are not judged.
std::expected<Folder, std::string> Folder::open_for_log(const fs::path& data_dir, std::string_view sub,
                                                        unsigned mode) {
  return open_private(data_dir, sub, mode);
}

std::expected<void, std::string> check_data_tree(const fs::path&) { return {}; }

// The helper creates its folders 0755/0700 itself and open_private refuses any other: nothing to mend.
std::expected<void, std::string> secure_data_tree(const fs::path&, std::string_view) { return {}; }

// remove_all removes a symbolic link, never what it points to.
bool remove_data_tree(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  // The result is what remains on disk, not what remove_all reported: a folder that was already
  // absent counts as gone.
  const bool gone = !fs::exists(fs::symlink_status(data_dir, ec));
  fs::remove(data_dir.parent_path(), ec);  // only when empty
  return gone;
}

// Creates nothing and judges neither owner nor mode; O_NOFOLLOW applies to the last component
// only.
std::expected<Folder, std::string> Folder::open_system(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  return Folder(fd, path);
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

// Readers see the old file or the complete new one, because the name changes hands only in the
// final rename.
bool Folder::write_file(std::string_view name, std::string_view bytes, unsigned mode) const {
  // A name of our own that nobody else can have planted: the folder is ours alone.
  const std::string temp = "." + std::string(name) + ".novo-" + std::to_string(std::random_device{}());
  const int fd =
      ::openat(fd_of(handle_), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fchmod undoes the umask, which would turn 0644 into 0600 under 0077. fsync comes before the
  // rename so that the name does not reach the disk ahead of its contents.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failure.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(fd_of(handle_), temp.c_str(), fd_of(handle_), std::string(name).c_str()) == 0;
  if (!ok) ::unlinkat(fd_of(handle_), temp.c_str(), 0);
  return ok;
}

// O_NONBLOCK keeps the open from hanging on a FIFO without a reader. A failed write can leave part
// of the bytes in the file.
bool Folder::append(std::string_view name, std::string_view bytes, unsigned mode) const {
  const int fd = ::openat(fd_of(handle_), std::string(name).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return false;
  struct stat st{};
  // Only a plain file: never a FIFO or device someone managed to leave here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, bytes);
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// A link is examined itself, so it yields none, as a missing name does.
std::optional<std::uintmax_t> Folder::size(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd_of(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// An existing `to` is replaced.
bool Folder::rename(std::string_view from, std::string_view to) const {
  return ::renameat(fd_of(handle_), std::string(from).c_str(), fd_of(handle_), std::string(to).c_str()) == 0;
}

// With no flags unlinkat refuses folders, and a link is removed without touching its target.
bool Folder::remove(std::string_view name) const {
  return ::unlinkat(fd_of(handle_), std::string(name).c_str(), 0) == 0;
}

}  // namespace tavo::helper
