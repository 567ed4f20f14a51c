#pragma once
// Every disk operation of the history's writers passes through file_step() first. In the client the hook
// is empty and costs one atomic load. Tests install a hook to fail a step with an error number (a full
// disk, a read-only folder) or to stop the process at a chosen step, which is how the crash-safety of each
// write sequence is tested: kill the writer at every step and look at what a reader finds.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace calvisk {

enum class FileOp {
  MakeFolder,  // creating one folder
  CreateTemp,  // creating a temporary file (exclusively)
  Write,       // writing bytes into a file
  Sync,        // flushing a file to the device (and closing it)
  Publish,     // renaming (or linking) a finished temporary file to its final name
  SyncFolder,  // flushing the folder entry after a publish
  Remove,      // deleting a file
  Read,        // reading a whole file
};

std::string_view file_op_name(FileOp op) noexcept;

// Called before the operation on `path` (for Publish: the final name). 0 lets it run; any other value
// fails it with that error number, as if the system had.
using FileStepHook = std::function<int(FileOp op, const std::filesystem::path& path)>;

// Process-wide; an empty function removes the hook. Install it before the writers run.
void set_file_step_hook(FileStepHook hook);

// 0, or the error number the hook chose for this step.
int file_step(FileOp op, const std::filesystem::path& path);

// A failed disk operation: which, on what, and errno.
struct FileFailure {
  FileOp op = FileOp::Write;
  std::filesystem::path path;
  int error_number = 0;

  // The system's text for the error number.
  std::string system_text() const;
};

}  // namespace calvisk
