#pragma once
// The timing log of image commands: "timings.jsonl" in the context's folder, one compact JSON line per
// record, rotated to "timings.previous.jsonl" once it has reached 4 MiB. One process-wide lock makes
// each line's folder creation, rotation check, open, write and close one step, so lines of concurrent
// generations interleave only whole. A broken lock disables the log for the rest of the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvisk {

inline constexpr std::string_view kTimingLogFile = "timings.jsonl";
inline constexpr std::string_view kTimingLogPreviousFile = "timings.previous.jsonl";
inline constexpr std::uint64_t kTimingLogRotateBytes = 4'194'304;

// Appends the record as one line; the error is a short description of what failed.
std::expected<void, std::string> append_timing_log(const std::filesystem::path& folder, const nlohmann::json& record);

}  // namespace calvisk
