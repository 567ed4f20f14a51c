#pragma once
// Opt-in copies of failed multipart image requests, for examining them afterwards: with
// OV_IMAGE_DIAGNOSTICS set to exactly "1", each failure gets a folder "failure-<UTC stamp>-<pid>-<n>"
// in the diagnostics folder holding the exact request body, every reference image, a JSON description
// (no request header: neither the credential nor the proof) and a completion marker written last.
// Only the 10 newest complete folders stay; a folder that a failed write left incomplete stays for
// examining. Nothing here changes the failure the page sees: it reports on standard error only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/request_image.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

inline constexpr std::string_view kDiagnosticsSwitch = "OV_IMAGE_DIAGNOSTICS";
inline constexpr std::string_view kDiagnosticFolderPrefix = "failure-";
inline constexpr std::string_view kDiagnosticMarkerFile = ".complete";
inline constexpr std::string_view kDiagnosticMarker = "image-request-diagnostic-v1";
inline constexpr std::string_view kDiagnosticBodyFile = "request-body.multipart";
inline constexpr std::string_view kDiagnosticDescriptionFile = "request.json";
inline constexpr std::uint64_t kDiagnosticMaxBodyBytes = 134'217'728;  // exactly this much is kept
inline constexpr std::size_t kDiagnosticKeptFolders = 10;

struct DiagnosticRequest {
  std::string url;
  std::string content_type;
  std::string_view body;
  nlohmann::json parameters;
  std::span<const RequestImage> references;  // the first ten are kept
  std::string client_error;                  // already redacted
};

// `base` is the diagnostics folder, empty when it cannot be resolved. Returns the new folder's path
// when one was written completely (for tests); every outcome is also one line on standard error.
std::optional<std::filesystem::path> save_image_request_diagnostic(const std::filesystem::path& base,
                                                                   const DiagnosticRequest& request,
                                                                   WallTime now = std::chrono::system_clock::now());

// Keeps the 10 newest complete "failure-" folders of `base` and removes older complete ones, each only when
// it still lies directly in `base` at its removal (the file-step hook's Remove step runs just before that
// check). Incomplete folders are left alone.
std::expected<void, std::string> prune_image_request_diagnostics(const std::filesystem::path& base);

std::expected<void, std::string> write_diagnostic_complete_marker(const std::filesystem::path& marker);

}  // namespace calvisk
