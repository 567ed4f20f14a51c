#pragma once
// The two ways the file layer makes a new temporary, for tests that look at the moment between its making
// and its lock: unnamed and named once locked (where the file system makes unnamed files, as every one
// these tests run on does), or by its name and locked right after (a file system without unnamed files,
// shown to the writer through the file-step hook).
#include <cerrno>
#include <filesystem>
#include <string>

#include "core/file_steps.hpp"

namespace calvisk::test {

enum class Making { LockedThenNamed, NamedThenLocked };

inline constexpr Making kBothMakings[] = {Making::LockedThenNamed, Making::NamedThenLocked};

inline std::string making_name(Making how) {
  return how == Making::LockedThenNamed ? "locked, then named" : "named, then locked";
}

// `hook` for the writers of this process, with no unnamed files to be had under NamedThenLocked.
inline FileStepHook making(Making how, FileStepHook hook = {}) {
  return [how, hook = std::move(hook)](FileOp op, const std::filesystem::path& path) {
    if (how == Making::NamedThenLocked && op == FileOp::MakeUnnamed) return EOPNOTSUPP;
    return hook ? hook(op, path) : 0;
  };
}

}  // namespace calvisk::test
