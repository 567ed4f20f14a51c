#include "core/file_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "core/file_names.hpp"
#include "core/file_steps.hpp"

namespace calvisk {

namespace {

// The decimal number after the last "." of `text`, which is cut off; none when there is no such part.
std::optional<std::uint64_t> take_number(std::string_view& text) noexcept {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(dot + 1);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  text = text.substr(0, dot);
  return value;
}

}  // namespace

bool is_hidden_prefix(std::string_view prefix) noexcept { return prefix.size() > 1 && prefix.front() == '.'; }

std::string temp_file_name(std::string_view prefix, pid_t pid, std::uint64_t n, std::string_view suffix) {
  return fit_file_name(prefix, "." + std::to_string(pid) + "." + std::to_string(n) + std::string(suffix));
}

std::optional<TempNameParts> parse_temp_file_name(std::string_view name, std::string_view suffix) noexcept {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (!take_number(name)) return std::nullopt;
  const auto pid = take_number(name);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return TempNameParts{name, static_cast<pid_t>(*pid)};
}

bool process_gone(pid_t pid) noexcept { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_dead_leftovers(int folder_fd, const std::filesystem::path& folder, const TempNames& names) noexcept {
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const auto parts = parse_temp_file_name(name, names.suffix);
    if (!parts || parts->pid == self || !names.owns(parts->prefix)) continue;
    struct stat info {};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != user) {
      continue;
    }
    if (!process_gone(parts->pid)) continue;
    try {
      if (file_step(FileOp::Remove, folder / entry->d_name) != 0) continue;
    } catch (...) {
      continue;
    }
    (void)::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace calvisk
