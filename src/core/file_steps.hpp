#pragma once
// Every step of the file layer (core/file_reading.hpp, core/file_writing.hpp) passes through file_step()
// first. In the client the hook is empty and costs one atomic load. Tests install a hook to fail a step
// with an error number (a full disk, a read-only folder), to stop the process at a chosen step (which is
// how the crash safety of every writer is tested: kill it at each step and look at what a reader finds),
// or to change the disk between two steps.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace calvisk {

enum class FileOp {
  MakeFolder,  // creating one folder
  CreateTemp,  // creating a temporary file (exclusively), or a new file in place
  Write,       // writing bytes into a file
  Sync,        // flushing a file to the device (and closing it)
  Publish,     // renaming (or linking) a finished temporary file to its final name; where a placeholder
               // claims the name first (core/file_writing.cpp), once more for the rename onto it
  SyncFolder,  // flushing the folder entry after a publish
  Remove,      // deleting a file or a folder
  Open,        // opening a file to read it
  Read,        // reading a whole file (once it is open and its size is known)
  Lock,        // taking the lock that marks a temporary as in use (core/file_leftovers.hpp)
  Look,        // looking a page's path up (its canonical form, its status) before a command uses it
  MakeUnnamed, // making a temporary without a name, to name it once it is locked (core/file_leftovers.hpp)
  NameUnnamed, // linking a locked temporary without a name under its name (core/file_leftovers.hpp)
};

std::string_view file_op_name(FileOp op) noexcept;

// Called before the operation on `path` (for Publish: the final name). 0 lets it run; any other value
// fails it with that error number, as if the system had.
using FileStepHook = std::function<int(FileOp op, const std::filesystem::path& path)>;

// Process-wide; an empty function removes the hook. Install it before the writers run.
void set_file_step_hook(FileStepHook hook);

// Changes whenever a hook is installed or removed: what the layer learns of the system while one hook
// answers (a file system that refuses links) does not hold under another.
unsigned file_step_hook_generation() noexcept;

// 0, or the error number the hook chose for this step.
int file_step(FileOp op, const std::filesystem::path& path);

// The error number of a file that is there but is no regular file (a folder, a FIFO, a device, a socket):
// the layer reads and writes regular files only. No system call gives it.
inline constexpr int kNotRegularFile = -1;
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// A failed file operation: which, on what, and errno (or kNotRegularFile).
struct FileFailure {
  FileOp op = FileOp::Write;
  std::filesystem::path path;
  int error_number = 0;

  bool not_regular() const noexcept { return error_number == kNotRegularFile; }
  // The process (or the system) is out of descriptors or memory: nothing is known of the file itself.
  bool out_of_resources() const noexcept {
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
  }
  bool already_exists() const noexcept { return error_number == EEXIST; }
  // The system's text for the error number.
  std::string system_text() const;
  // "<step> <path>: <system text>".
  std::string message() const;
};

}  // namespace calvisk
