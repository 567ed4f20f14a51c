#pragma once
// The paths the user chose in the client's own dialogs: drawings picked for analysis and GLB targets
// picked for writing. A consuming command accepts only a path in its set. The sets only grow while the
// client runs and are never stored.
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace calvisk {

inline constexpr std::string_view kCadSelectionUnavailable = "CAD文件选择状态不可用";
inline constexpr std::string_view kGlbPathsUnavailable = "模型导出路径状态不可用";

class ApprovedPaths {
 public:
  // `broken_text` is what every operation answers once the set's lock is broken.
  explicit ApprovedPaths(std::string_view broken_text) : broken_text_(broken_text) {}

  std::expected<void, std::string> approve(const std::filesystem::path& path);
  // Compared component by component exactly as written.
  std::expected<bool, std::string> contains(const std::filesystem::path& path);

  void break_for_test() { paths_.break_for_test(); }

 private:
  std::string_view broken_text_;
  Guarded<std::set<std::filesystem::path>> paths_;
};

}  // namespace calvisk
