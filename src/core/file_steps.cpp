/*
 * Keeps one process-wide hook that every file-layer step consults, and turns a FileFailure into
 * text. set_file_step_hook swaps the hook under a mutex, sets the installed flag and bumps a
 * generation counter. file_step checks the flag first, then copies the hook out under the lock and
 * calls it.
 */
#include "core/file_steps.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace calvisk {

namespace {

// The hook sits in a shared_ptr, so a call already running keeps its copy alive after a reset.
struct HookSlot {
  std::atomic<bool> installed{false};
  std::atomic<unsigned> generation{0};
  std::mutex mutex;
  std::shared_ptr<const FileStepHook> hook;
};

HookSlot& slot() {
  static HookSlot s;
  return s;
}

}  // namespace

std::string_view file_op_name(FileOp op) noexcept {
  switch (op) {
    case FileOp::MakeFolder:
      return "make-folder";
    case FileOp::CreateTemp:
      return "create-temp";
    case FileOp::Write:
      return "write";
    case FileOp::Sync:
      return "sync";
    case FileOp::Publish:
      return "publish";
    case FileOp::SyncFolder:
      return "sync-folder";
    case FileOp::Remove:
      return "remove";
    case FileOp::Open:
      return "open";
    case FileOp::Read:
      return "read";
    case FileOp::Lock:
      return "lock";
    case FileOp::Look:
      return "look";
    case FileOp::MakeUnnamed:
      return "make-unnamed";
    case FileOp::NameUnnamed:
      return "name-unnamed";
  }
  return "write";
}

void set_file_step_hook(FileStepHook hook) {
  HookSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (hook) {
    s.hook = std::make_shared<const FileStepHook>(std::move(hook));
    s.installed.store(true);
  } else {
    s.installed.store(false);
    s.hook.reset();
  }
  // Bumped on removal too, even when no hook was installed.
  s.generation.fetch_add(1);
}

unsigned file_step_hook_generation() noexcept { return slot().generation.load(); }

int file_step(FileOp op, const std::filesystem::path& path) {
  HookSlot& s = slot();
  // With no hook installed, only this load runs and no lock is taken.
  if (!s.installed.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const FileStepHook> hook;
  {
    std::lock_guard lock(s.mutex);
    hook = s.hook;
  }
  // Called outside the lock, so a hook may itself install another hook. A hook removed since the
  // flag check leaves a null pointer, which yields 0.
  return hook ? (*hook)(op, path) : 0;
}

std::string FileFailure::system_text() const {
  // kNotRegularFile is -1, which strerror has no text for.
  if (not_regular()) return std::string(kNotRegularFileText);
  return std::strerror(error_number);
}

std::string FileFailure::message() const {
  return std::string(file_op_name(op)) + " " + path.string() + ": " + system_text();
}

}  // namespace calvisk
