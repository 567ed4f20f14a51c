/*
 * Loads a file's bytes for one parse. load checks the file with fstat and only flags a regular
 * file over the limit, leaving it unread. Otherwise a private regular file is mapped read-only,
 * and anything else is read by read_all into anonymous memory that grows with mremap. In both
 * cases data_ and capacity_ describe one mapping, so the destructor frees it the same way.
 * release_before lets a parser drop the whole pages of a mapped file it has passed, and released_
 * keeps those pages from being advised twice.
 */
#include "core/json_file_bytes.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace calvisk {
namespace {

constexpr std::size_t kFirstReadCapacity = 64 * 1024;  // for a file whose size fstat cannot tell

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Anonymous memory; populated in one go, which costs far less than a fault per page.
char* map_memory(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
}

}  // namespace

// The source gives up data_, so its destructor unmaps nothing.
JsonFileBytes::JsonFileBytes(JsonFileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_file_(other.mapped_file_),
      over_limit_(other.over_limit_),
      released_(other.released_) {}

JsonFileBytes::~JsonFileBytes() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

std::expected<JsonFileBytes, int> JsonFileBytes::load(int fd, bool private_file, std::uint64_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  const bool regular = S_ISREG(info.st_mode);
  // A pipe counts as size 0, so read_all starts at kFirstReadCapacity and reads with read rather
  // than pread.
  const auto file_size = static_cast<std::uint64_t>(regular ? info.st_size : 0);
  JsonFileBytes bytes;
  // A file of exactly limit bytes passes. The returned object holds no bytes, so callers must
  // check over_limit first.
  if (regular && file_size > limit) {
    bytes.over_limit_ = true;
    return bytes;
  }
  // An empty file is never mapped, since mmap refuses length 0. A failed mapping falls through to
  // reading.
  if (private_file && regular && file_size > 0 && file_size <= std::numeric_limits<std::size_t>::max()) {
    void* mapped =
        ::mmap(nullptr, static_cast<std::size_t>(file_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped != MAP_FAILED) {
      bytes.data_ = static_cast<char*>(mapped);
      bytes.size_ = bytes.capacity_ = static_cast<std::size_t>(file_size);
      bytes.mapped_file_ = true;
      return bytes;
    }
  }
  if (auto read = bytes.read_all(fd, limit, static_cast<std::size_t>(file_size), regular); !read) {
    return std::unexpected(read.error());
  }
  return bytes;
}

// Reads from offset 0 (from where it stands, for a pipe) until the end or until limit + 1 bytes are in,
// growing the memory when the file turns out longer than fstat said.
std::expected<void, int> JsonFileBytes::read_all(int fd, std::uint64_t limit, std::size_t expected_size,
                                                bool seekable) {
  // Reading one byte past limit proves the file too long. With limit 100, a 100-byte file fills
  // 100 of 101 bytes and then meets end of file, while a longer one fills all 101 and is flagged.
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::size_t capacity = expected_size > 0 ? expected_size + 1 : kFirstReadCapacity;
  // The max keeps a limit of 0 from giving an empty mapping.
  capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, std::max<std::uint64_t>(most, 1)));
  data_ = map_memory(capacity);
  if (data_ == nullptr) return std::unexpected(errno);
  capacity_ = capacity;
  for (;;) {
    if (size_ == capacity_) {
      if (size_ >= most) {
        over_limit_ = true;
        return {};
      }
      // Doubling is capped at most, so a pipe grows 64 KiB, 128 KiB and so on, but never beyond
      // limit + 1.
      const std::size_t grown =
          static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(capacity_) * 2, most));
      void* moved = ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) return std::unexpected(errno);
      data_ = static_cast<char*>(moved);
      capacity_ = grown;
    }
    // pread at offset size_ reads from the file's start whatever the descriptor's position.
    const ssize_t n = seekable ? ::pread(fd, data_ + size_, capacity_ - size_, static_cast<off_t>(size_))
                               : ::read(fd, data_ + size_, capacity_ - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    size_ += static_cast<std::size_t>(n);
  }
}

void JsonFileBytes::release_before(const char* end) noexcept {
  if (!mapped_file_ || end <= data_) return;
  // Rounds down to a page boundary. With 4096-byte pages, an end 10000 bytes in releases up to
  // 8192.
  const std::size_t upto = std::min(static_cast<std::size_t>(end - data_), size_) / page_size() * page_size();
  if (upto <= released_) return;
  // Failure only leaves the pages where they are.
  ::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

}  // namespace calvisk
