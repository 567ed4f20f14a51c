#pragma once
// The temporary files of the file layer are this client's by two marks that no other program gives a file:
// a name part of their own, "<prefix>.calvisk-tmp-<16 random hex digits><suffix>", and an exclusive flock
// that the writer holds on the file for as long as it works on it. A crash (a kill, a power cut) ends the
// lock with the process; the next writer that works in that folder removes the marked files whose lock it
// can take itself. Nothing is judged by a process id: a writer in another pid namespace or on another
// machine sharing the folder holds its lock all the same. A file system where the lock cannot be had at
// all (NFS for some descriptors) keeps every file: nothing is removed that might be in use.
//
// The random part makes the names unguessable, so nothing planted ahead can stand in a writer's way; a
// name that is taken all the same is simply followed by another.
//
// A new file has no lock yet for a moment after its exclusive making. So that no clean-up ever takes that
// moment for a dead writer's leftover, a writer holds the folder's shared flock from before the making until
// the file's own lock is taken, and a clean-up judges the files of a folder only under the folder's
// exclusive flock, which it does not wait for: a folder where some writer is making a file is cleaned by a
// later writer. An unlocked marked file that a clean-up judges therefore belongs to no live writer.
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

// One writer's temporary names: the suffix is kept whole (".part", ".tmp", ".mp4.part").
struct TempNames {
  std::string_view suffix;
};
inline constexpr TempNames kHiddenTempNames{".tmp"};
inline constexpr TempNames kHiddenPartNames{".part"};

// Every suffix a writer may give its temporaries. The clean-up recognises these alone, so a finished
// file that merely carries the mark in its name (a recording named "walk.calvisk-tmp-<16 digits>.x") is
// never taken for one; a temporary with any other suffix is refused when it would be made.
inline constexpr std::array<std::string_view, 3> kTempSuffixes = {".tmp", ".part", ".mp4.part"};

inline constexpr std::string_view kTempMark = ".calvisk-tmp-";
inline constexpr std::size_t kTempRandomDigits = 16;

// "<prefix>.calvisk-tmp-<random><suffix>", the prefix cut at a character boundary so that the name fits
// 255 bytes. `random` is the 16 hex digits.
std::string temp_file_name(std::string_view prefix, std::string_view random, std::string_view suffix);
// 16 fresh random hex digits; none when the system's source fails.
std::optional<std::string> temp_random_part();
// True for a suffix of kTempSuffixes.
bool is_temp_suffix(std::string_view suffix) noexcept;
// True for a name temp_file_name makes with one of kTempSuffixes, whatever the prefix: the mark, the 16
// lower-case hex digits and the suffix end the name.
bool is_marked_temp_name(std::string_view name) noexcept;

enum class FileLock {
  Taken,        // this descriptor holds the lock now
  Held,         // another holder has it
  Unsupported,  // the file system gives no such lock
};

// An exclusive flock without waiting. Passes the file-step hook as a Lock step of `path`: a hook's
// EWOULDBLOCK answers Held, any other error number Unsupported.
FileLock lock_file_now(int fd, const std::filesystem::path& path) noexcept;

// Holds the folder against clean-ups while a new temporary is made and locked: a shared flock on the open
// file description `folder_fd`, which must be the caller's own (a flock belongs to the description, so one
// shared through dup would be released by its other user). Waits while a clean-up judges the folder. False
// where the folder cannot be locked (opened without read access, a file system without such locks); no
// clean-up judges that folder either.
bool hold_folder_for_making(int folder_fd) noexcept;
// Ends the hold, once the new file holds its own lock (or is gone).
void release_folder_after_making(int folder_fd) noexcept;

// Removes the file `name` of the folder open as `folder_fd` (`folder` is its path, for the hook) when it is
// a regular file of this user that no one holds the lock of: it is locked here first, and removed only while
// the name still leads to the locked file. Every failure keeps the file. True when it was removed. The
// caller holds the folder's exclusive flock, else a file just made may be taken for an abandoned one.
bool remove_if_abandoned(int folder_fd, const std::filesystem::path& folder, const char* name) noexcept;

// Removes the abandoned marked temporaries of the folder (any writer's kind: the lock tells who is alive),
// under the folder's exclusive flock; nothing when a writer is making a file there at the moment.
void remove_abandoned_temporaries(int folder_fd, const std::filesystem::path& folder) noexcept;
// The same for the folder at `folder`, opened for the while; a folder that cannot be opened is left alone.
void remove_abandoned_temporaries(const std::filesystem::path& folder) noexcept;

}  // namespace calvisk
