#pragma once
// Saving the images of one generation: each is written first as a cached copy in the pending folder and
// recorded as a pending save, and only then into the project folder. An image whose project copy cannot
// be written is never lost: it stays cached with a record that says where it was meant to go.
//
// File names are "<stem>-<T>-<i>.<ext>" (T: milliseconds since 1970, taken once per call and never the
// same for two calls of this process; i: the position from 1). The client never overwrites a file it
// names itself: a name already taken in the pending or the project folder moves the image to the next
// free one, "<stem>-<T>-<i>-<k>.<ext>" with k from 2, claimed by an exclusive publish.
//
// A record too large for the record bound keeps what fits of the history metadata (write_pending_record):
// the image is saved and listed all the same, and the save answers a warning with the phase
// "history_index" whose "error" names the members left out (record_members_left_out_text).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/generation_response.hpp"
#include "history/inline_image.hpp"
#include "platform/folders.hpp"

namespace calvisk {

inline constexpr std::string_view kLocalSaveFailed = "LOCAL_SAVE_FAILED:";
inline constexpr std::string_view kCreateCacheFolderFailed = "创建图片缓存目录失败 ";
inline constexpr std::string_view kCacheImageFailed = "缓存生成图片失败 ";
inline constexpr std::string_view kCreateSaveFolderFailed = "创建图片保存目录失败 ";
inline constexpr std::string_view kHistoryIndexPhase = "history_index";

// The largest image the save writes into the pending folder, for the retry that reads it back: every image
// comes from one gateway reply, which is at most kReceiveSizeLimit (a result downloaded from an address is
// bounded lower, imagegen/imagegen_services.hpp), and is saved whole.
inline constexpr std::uint64_t kPendingImageByteLimit = kReceiveSizeLimit;

struct SavedImages {
  nlohmann::json rows = nlohmann::json::array();      // SavedImageRow objects, in the images' order
  nlohmann::json warnings = nlohmann::json::array();  // SaveWarning objects, in the order they arose
};

// Milliseconds since 1970; tests pass a fixed clock.
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t system_clock_ms();

std::expected<SavedImages, std::string> save_generated_image(const Folders& folders,
                                                             std::span<const DecodedImage> images,
                                                             const std::optional<std::string>& output_dir,
                                                             std::string_view name_text,
                                                             const std::optional<std::string>& project_name,
                                                             const std::optional<nlohmann::json>& history_metadata,
                                                             const WallClockMs& clock = system_clock_ms);

}  // namespace calvisk
