#pragma once
// The temporary files of the file layer are this client's by two marks that no other program gives a file:
// a name part of their own, "<prefix>.calvisk-tmp-<16 random hex digits><suffix>", and an exclusive flock
// that the writer holds on the file for as long as it works on it. A crash (a kill, a power cut) ends the
// lock with the process; a later writer that works in that folder removes the marked files whose lock it
// can take itself. Nothing is judged by a process id: a writer in another pid namespace or on another
// machine sharing the folder holds its lock all the same. A file system where the lock cannot be had at
// all (NFS for some descriptors) keeps every file: nothing is removed that might be in use.
//
// The random part makes the names unguessable, so nothing planted ahead can stand in a writer's way; a
// name that is taken all the same is simply followed by another.
//
// A clean-up must never take a live writer's new file for a dead one's, and nothing here waits for anyone
// else (a folder held by another program's flock, another client's long clean-up, writers coming and
// going). So a temporary gets its name only once it is locked: it is made unnamed in its folder
// (O_TMPFILE), opened again read-only for its lock, locked, and then linked under its marked name, which
// never replaces anything. Where the file system makes no unnamed files, or refuses to link them (a
// security rule on links, a FUSE or network file system without hard links), the file is made by its name
// and locked right after; until then it is empty, as its writer writes nothing before it holds the lock.
// A clean-up judges each marked file by its lock, taken without waiting: one it cannot lock is someone's;
// one it locks goes when it has content (its writer had locked it before the first byte and has let go).
// An empty one goes at once in a folder where temporaries are made unnamed (no live writer's file is seen
// there unlocked), and elsewhere once it is older than kEmptyTempGrace by its modification time: a live
// writer holds it unlocked only for the few calls between making it and locking it. A younger one is not
// even locked, as a writer that finds its new file locked starts over with another.
#include <sys/types.h>

#include <array>
#include <chrono>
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

// A new file without a name in the folder open as `folder_fd` (`folder` is its path, for the hook's
// MakeUnnamed step), open for reading and writing; -1 with errno otherwise.
int make_unnamed_file(int folder_fd, const std::filesystem::path& folder, mode_t mode) noexcept;
// True for the error numbers of a folder, or of a process, that makes no unnamed files (a file system
// without them, no /proc to reach them through): its temporaries are made by name.
bool makes_no_unnamed_files(int error_number) noexcept;
// A read-only description of its own of the open file `fd` (through /proc/self/fd, the one way to an
// unnamed file); -1 with errno otherwise.
int reopen_read_only(int fd) noexcept;
// Links the unnamed file `fd` as `name` of the folder open as `folder_fd` (`folder` is its path, for the
// hook's NameUnnamed step); never over anything (EEXIST). 0 or the errno.
int name_unnamed_file(int fd, int folder_fd, const std::filesystem::path& folder, const std::string& name) noexcept;
// True for the error numbers of a link the system refuses to make at all (a security rule, a file system
// without hard links), as against a link that failed (no space, an I/O error, a folder gone).
bool refuses_links(int error_number) noexcept;
// Remembers, for this process, that the device of the folder open as `folder_fd` refuses links of unnamed
// files, so that its temporaries are made by name from now on without a refused link each time. Forgotten
// when the file-step hook changes (core/file_steps.hpp).
void remember_links_refused(int folder_fd) noexcept;
// True when a link of an unnamed file was refused on the device of the folder open as `folder_fd`.
bool links_refused_in(int folder_fd) noexcept;

// How old an unlocked empty temporary must be by its modification time before a clean-up takes it for
// abandoned where temporaries are made by their name. Its writer makes and locks it within a few system
// calls; one held up longer (a stalled network file system) finds its file gone at its lock and takes the
// next name, so the grace only spares it that.
inline constexpr std::chrono::seconds kEmptyTempGrace{60};

// Removes the abandoned marked temporaries of the folder open as `folder_fd` (any writer's kind: the lock
// tells who is alive): those with content, and the empty ones `empty_grace` old (0: every one, where
// temporaries are made unnamed). `own`, the caller's own temporary, is not even looked at. Never waits for
// a lock.
void remove_abandoned_temporaries(int folder_fd, const std::filesystem::path& folder,
                                  std::chrono::seconds empty_grace, std::string_view own = {}) noexcept;
// The same for the folder at `folder`, opened for the while (a folder that cannot be opened is left
// alone), an empty temporary given `empty_grace`.
void remove_abandoned_temporaries(const std::filesystem::path& folder,
                                  std::chrono::seconds empty_grace = kEmptyTempGrace) noexcept;

}  // namespace calvisk
