#pragma once
// The installer download: the chosen route's file is streamed into "update-downloads" in the cache
// folder, hashed as it arrives, checked against the published checksum and as a Windows executable,
// and recorded in the update state for installation. Progress goes to the main window as
// "client-update-download" events at least `event_interval` apart (the last piece of a body of known
// length always reports). A cancel ends any wait within 100 ms.
//
// Files of one download: "package-<random u64>.calvisk-tmp-<random>.part" (a temporary of the file layer)
// while it arrives, renamed to "package-<random u64>.exe" once checked; whatever way the download ends,
// its guard deletes both unless the installer was recorded, and frees the update state's download slot
// before the answer leaves. The client claims its files while it may want them (updates/package_claim.hpp),
// and a starting download removes the part files of killed downloads, which carry the layer's mark and
// lock; a second client's download, any installer and any file that merely looks like a package stay.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updates/update_state.hpp"

namespace calvisk {

class Folders;

inline constexpr std::string_view kUpdateDownloadsFolder = "update-downloads";
inline constexpr std::size_t kMaxOperationIdChars = 80;

struct UpdateDownloadLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds response{15'000};  // from the start of the wait for the response
  std::chrono::milliseconds piece_gap{15'000};  // counted afresh for each body piece
  std::chrono::milliseconds total{1'800'000};  // from the connection to the last body byte
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  std::chrono::milliseconds event_interval{150};
};

struct UpdateDownloadServices {
  const Folders* folders = nullptr;
  // Delivers one progress payload to the main window; must not block.
  std::function<void(const nlohmann::json& payload)> emit_progress;
  UpdateDownloadLimits limits;
  std::optional<std::filesystem::path> ca_file;  // trusted instead of the system's store (tests)
  // Runs after the last file check, just before the installer is recorded (tests change the world here).
  std::function<void()> before_record;
};

// {"hashVerified": bool, "size": bytes}, or "UPDATE_CANCELLED", or an "UPDATE_FAILED: " text.
std::expected<nlohmann::json, std::string> client_update_download(UpdateState& state,
                                                                  const UpdateDownloadServices& services,
                                                                  const std::string& route,
                                                                  const std::string& operation_id);

}  // namespace calvisk
