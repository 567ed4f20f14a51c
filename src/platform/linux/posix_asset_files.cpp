#include "platform/linux/posix_asset_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace calvisk {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FdFile final : public AssetFile {
 public:
  FdFile(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  }

 private:
  Fd fd_;
  std::uint64_t size_;
};

// Flags of the last open: read only, and a FIFO or device opens at once instead of waiting for a peer.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

AssetOpenFailure failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return AssetOpenFailure::Missing;
    case ELOOP:  // a link where none may be
    case EXDEV:  // a way out of the base folder
      return AssetOpenFailure::Link;
    default:
      return AssetOpenFailure::Unreadable;
  }
}

std::expected<std::unique_ptr<AssetFile>, AssetOpenFailure> regular_file(Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AssetOpenFailure::Unreadable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(AssetOpenFailure::NotRegular);
  return std::make_unique<FdFile>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

// -1 with errno set when the kernel refuses; errno ENOSYS when openat2 is not there at all.
int open_with_openat2(int base, const char* relative) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// The same as openat2 above, one name at a time. A name that is a link fails the walk.
std::expected<Fd, AssetOpenFailure> open_name_by_name(int base, const std::filesystem::path& relative) {
  std::vector<std::string> names;
  for (const auto& part : relative) names.push_back(part.string());
  if (names.empty()) return std::unexpected(AssetOpenFailure::Missing);
  Fd owned;
  int current = base;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(AssetOpenFailure::Link);
    }
    const bool last = i + 1 == names.size();
    const int flags = last ? kFileFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
      fd = ::openat(current, name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      // O_DIRECTORY on a link says "not a folder": tell a link from a file on the way.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return std::unexpected(AssetOpenFailure::Link);
      }
      return std::unexpected(failure_of(error));
    }
    owned = Fd(fd);
    current = fd;
  }
  return owned;
}

}  // namespace

std::expected<std::unique_ptr<AssetFile>, AssetOpenFailure> PosixAssetFiles::open_beneath(
    const std::filesystem::path& base, const std::filesystem::path& relative) const {
  if (relative.empty() || relative.is_absolute()) return std::unexpected(AssetOpenFailure::Missing);
  Fd folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(failure_of(errno));
  if (walk_ == Walk::Openat2) {
    const int fd = open_with_openat2(folder.get(), relative.c_str());
    if (fd >= 0) return regular_file(Fd(fd));
    // Seccomp filters of some sandboxes answer EPERM for system calls they do not know.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(failure_of(errno));
  }
  auto fd = open_name_by_name(folder.get(), relative);
  if (!fd) return std::unexpected(fd.error());
  return regular_file(std::move(*fd));
}

}  // namespace calvisk
