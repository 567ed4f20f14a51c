#pragma once
// The temporary files of the file layer carry the id of the process that writes them:
// "<prefix>.<pid>.<n><suffix>", <n> a counter of that process. A crash (a kill, a power cut) leaves such
// a file behind; the next writer of the same kind that works in that folder removes the ones whose
// process is gone. A temporary of a live process, another user's file and anything not named by the
// writer's own pattern are never touched.
//
// "Gone" means kill(pid, 0) answers ESRCH. A pid that has been reused by another live process keeps its
// leftovers until that process ends too: a late clean-up is safe, a wrong one is not.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

// One writer's temporary names.
struct TempNames {
  std::string_view suffix;                 // ".part", ".tmp", ".mp4.part": never cut
  bool (*owns)(std::string_view prefix);   // true for the prefixes this writer gives
};

// Prefixes that start with "." (hidden files): the layer's own temporaries beside their targets.
bool is_hidden_prefix(std::string_view prefix) noexcept;
inline constexpr TempNames kHiddenTempNames{".tmp", is_hidden_prefix};
inline constexpr TempNames kHiddenPartNames{".part", is_hidden_prefix};

// "<prefix>.<pid>.<n><suffix>", the prefix cut at a character boundary so that the name fits 255 bytes.
std::string temp_file_name(std::string_view prefix, pid_t pid, std::uint64_t n, std::string_view suffix);

struct TempNameParts {
  std::string_view prefix;
  pid_t pid = 0;
};
// The parts of a name made by temp_file_name with this suffix; none for any other name.
std::optional<TempNameParts> parse_temp_file_name(std::string_view name, std::string_view suffix) noexcept;

// True when no process has this id any more.
bool process_gone(pid_t pid) noexcept;

// Removes the leftovers of dead processes named by `names` in the folder open as `folder_fd` (`folder` is
// its path, for the file-step hook). Regular files of this user only; every failure is ignored.
void remove_dead_leftovers(int folder_fd, const std::filesystem::path& folder, const TempNames& names) noexcept;

}  // namespace calvisk
