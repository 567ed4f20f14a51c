/*
 * File steps shared by chunked upload sessions. A session creates its temporary file with
 * create_empty_file and writes each decoded chunk at its running count with write_chunk_at. It
 * ends with replace_with or move_to_free_name, or is dropped with its file. Every open goes
 * through UniqueFd, and errno is read right after the failing call.
 */
#include "modeling/chunk_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base64.hpp"
#include "modeling/unique_fd.hpp"

namespace calvisk {

namespace {

std::string system_text(int error) { return std::strerror(error); }

int sync_path(const std::filesystem::path& path, int flags) {
  const UniqueFd fd = UniqueFd::open(path, flags);
  // errno is read while building the result, before the descriptor closes on return.
  if (!fd.ok()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Best effort: the file is in place under its name whatever this gives.
void sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (folder.empty()) folder = ".";
  (void)sync_path(folder, O_RDONLY | O_DIRECTORY);
}

constexpr int kMaxNameNumber = 9999;

std::filesystem::path numbered(const std::filesystem::path& target, int n) {
  // Example: "model.glb" with n 2 gives "model-2.glb"; "a.tar.gz" with n 1 gives "a.tar-1.gz", as
  // only the last extension is kept.
  std::string name = target.stem().string() + "-" + std::to_string(n) + target.extension().string();
  return target.parent_path() / name;
}

}  // namespace

std::expected<void, std::string> validate_session_id(std::string_view id) {
  if (id.empty() || id.size() > kSessionIdMaxBytes) return std::unexpected(std::string(kSessionIdInvalid));
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(std::string(kSessionIdInvalid));
  }
  return {};
}

std::expected<std::string, std::string> decode_chunk(std::string_view base64) {
  return base64_decode(base64, Base64Alphabet::Standard, Base64Padding::Required);
}

std::expected<void, std::string> create_empty_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component; O_TRUNC empties a file that already
  // exists.
  const UniqueFd fd = UniqueFd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd.ok()) return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, ChunkWriteError> write_chunk_at(const std::filesystem::path& file, std::uint64_t offset,
                                                    ByteView bytes) {
  const UniqueFd fd = UniqueFd::open(file, O_WRONLY | O_NOFOLLOW);
  if (!fd.ok()) return std::unexpected(ChunkWriteError{ChunkWriteError::Kind::Open, system_text(errno)});
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  auto at = static_cast<off_t>(offset);
  while (left > 0) {
    const ssize_t n = ::pwrite(fd.get(), p, left, at);
    // An interrupted write is retried at the same position, as nothing was written.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as EIO, so the loop cannot spin without progress.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      int restore = 0;
      // Cut back to `offset`, retrying when interrupted. restore stays 0 only when the cut
      // succeeded. The cause given is always the write's error, not the cut's.
      while (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
        if (errno != EINTR) {
          restore = errno;
          break;
        }
      }
      const auto kind = restore == 0 ? ChunkWriteError::Kind::Write : ChunkWriteError::Kind::Restore;
      return std::unexpected(ChunkWriteError{kind, system_text(error)});
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

std::expected<void, std::string> replace_with(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target) {
  // The temporary file is flushed before the rename, so the target name is given only to data
  // already on disk.
  if (const int error = sync_path(temporary, O_RDONLY); error != 0) return std::unexpected(system_text(error));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(system_text(errno));
  sync_folder_of(target);
  return {};
}

std::expected<std::filesystem::path, std::string> move_to_free_name(const std::filesystem::path& temporary,
                                                                    const std::filesystem::path& target) {
  if (const int error = sync_path(temporary, O_RDONLY); error != 0) return std::unexpected(system_text(error));
  // Tries the target itself, then "-1" up to "-9999": 10,000 names in all.
  for (int n = 0; n <= kMaxNameNumber; ++n) {
    const std::filesystem::path candidate = n == 0 ? target : numbered(target, n);
    // A hard link fails on a taken name, so no moment exists in which an existing file is replaced.
    if (::link(temporary.c_str(), candidate.c_str()) == 0) {
      ::unlink(temporary.c_str());
      // The content now lives under the candidate name alone.
      sync_folder_of(candidate);
      return candidate;
    }
    const int error = errno;
    if (error == EEXIST) continue;
    // Only errors that mean hard links are unsupported lead to the rename path; any other error
    // ends the search.
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) {
      return std::unexpected(system_text(error));
    }
    // A file system without hard links: check, then rename (a race with another writer remains there).
    std::error_code ec;
    // symlink_status, so a dangling link also counts as a taken name.
    if (std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found) continue;
    if (::rename(temporary.c_str(), candidate.c_str()) != 0) return std::unexpected(system_text(errno));
    sync_folder_of(candidate);
    return candidate;
  }
  // Every name from the target to "-9999" was taken.
  return std::unexpected(system_text(EEXIST));
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  // The error_code overload keeps this from throwing, as noexcept requires.
  std::filesystem::remove(path, ec);
}

}  // namespace calvisk
