#pragma once
// The two ways the file layer makes a new temporary, for tests that look at the moment between its making
// and its lock: unnamed and named once locked (where the file system makes unnamed files, as every one
// these tests run on does), or by its name and locked right after (a file system without unnamed files,
// or one that refuses to link them, shown to the writer through the file-step hook).
#include <cerrno>
#include <filesystem>
#include <string>

#include "core/file_steps.hpp"

namespace calvisk::test {

enum class Making {
  LockedThenNamed,
  NamedThenLocked,  // no unnamed files
  LinkRefused,      // unnamed files, but no link of one (a security rule on links): made by name as well
};

inline constexpr Making kBothMakings[] = {Making::LockedThenNamed, Making::NamedThenLocked};
inline constexpr Making kEveryMaking[] = {Making::LockedThenNamed, Making::NamedThenLocked, Making::LinkRefused};

inline std::string making_name(Making how) {
  switch (how) {
    case Making::LockedThenNamed:
      return "locked, then named";
    case Making::NamedThenLocked:
      return "named, then locked";
    case Making::LinkRefused:
      return "named, then locked, as links are refused";
  }
  return "";
}

// True where the temporaries are made by their name.
inline bool made_by_name(Making how) { return how != Making::LockedThenNamed; }

// `hook` for the writers of this process, with no unnamed files to be had under NamedThenLocked and no
// link of one under LinkRefused.
inline FileStepHook making(Making how, FileStepHook hook = {}) {
  return [how, hook = std::move(hook)](FileOp op, const std::filesystem::path& path) {
    if (how == Making::NamedThenLocked && op == FileOp::MakeUnnamed) return EOPNOTSUPP;
    if (how == Making::LinkRefused && op == FileOp::NameUnnamed) return EPERM;
    return hook ? hook(op, path) : 0;
  };
}

}  // namespace calvisk::test
