#pragma once
// The CAD normalizer, a separate program shipped beside the client: where it is looked for, and how its
// end is told to the page.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

struct ProcessExit;

inline constexpr std::string_view kCadSidecarEnv = "ZENDUR_CAD_SIDECAR";
inline constexpr std::string_view kCadSidecarMissing = "CAD_SIDECAR_MISSING: CAD解析组件未安装，请重新构建或安装桌面版";

// Where the search looks, in this order: the environment variable's value (relative to the current
// folder), the resource folder, the folder of the running executable. A folder that could not be
// resolved is absent and drops its candidates.
struct CadSidecarSearch {
  std::optional<std::string> env_value;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
};

// The first candidate that is an existing regular file, or kCadSidecarMissing.
std::expected<std::filesystem::path, std::string> locate_cad_sidecar(const CadSidecarSearch& search);

// The exit code as the page sees it: the status of a normal exit, 128 + the signal for a killed child.
int cad_exit_code(const ProcessExit& exit);

// The error detail of a failed run: standard error as UTF-8 (empty when it is not), white space trimmed,
// then one leading byte-order mark removed. A stream cut at the capture limit loses its cut character.
std::string cad_error_detail(const ProcessExit& exit);

}  // namespace calvisk
