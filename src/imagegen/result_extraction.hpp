#pragma once
// From a successful route result to saved files and the page's answer. Every image the reply carries is
// found, as an address or as inline base64; addresses are downloaded one after another (three attempts,
// with waits of 2 s and 5 s between them), inline data is decoded only when no address gave an image;
// duplicates are dropped, at most the requested number (1 to 4) is kept, and the history subsystem
// saves them. The client never asks again: the provider has already charged for the reply.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/provider_response_parsing.hpp"
#include "history/inline_image.hpp"
#include "imagegen/imagegen_services.hpp"
#include "net/http_client.hpp"

namespace calvisk {

inline constexpr std::string_view kRemoteUrlSource = "remote-url";
inline constexpr std::string_view kInlineDataSource = "inlineData.data";

// How a walk over a reply went: the JSON values it entered (each at most once) and whether the task's
// stop condition ended it early.
struct ImageResultWalk {
  std::size_t visits = 0;
  bool stopped = false;
};

// Walks a reply value and appends what it finds, in the order it finds it. An object's "image_url" is
// walked once, where an object's nested value goes; a text one is read by its name only. A long walk
// polls the stop condition of the calling task, if any, every so many values and ends once it is set.
ImageResultWalk extract_image_results(const nlohmann::json& value, std::vector<Base64ImageCandidate>& candidates,
                                      std::vector<std::string>& urls);

// The positions of the candidates worth decoding, in order: a candidate whose text equals an earlier
// one's, under the same source or with the same type hint, is a repeat and left out.
std::vector<std::size_t> unrepeated_candidates(const std::vector<Base64ImageCandidate>& candidates);

// The number of images kept for a requested count: 1 for 0, the count up to 4, 4 above.
std::size_t image_result_limit(std::uint64_t requested);

// Cut to the limit: only when there are more, largest first (stable), then the first `limit`.
std::vector<GeneratedImageData> limit_image_results(std::vector<GeneratedImageData> images, std::uint64_t requested);

// "<mime>:<byte length>:<SipHash-1-3 with zero keys of the length (8 bytes, little-endian) and the bytes>".
std::string image_fingerprint_key(const GeneratedImageData& image);

// {success, generatedImages, the route members the reply has, saveWarnings when not empty}.
nlohmann::json build_image_generation_answer(const nlohmann::json& reply, nlohmann::json rows,
                                             const nlohmann::json& warnings);

struct ImageSaveTarget {
  std::optional<std::string> output_dir;
  std::string display_name;
  std::optional<std::string> project_name;
  std::optional<nlohmann::json> history_metadata;
};

std::expected<nlohmann::json, std::string> extract_and_save_images(const ImageGenServices& services,
                                                                   const HttpClient& client,
                                                                   const nlohmann::json& reply,
                                                                   const ImageSaveTarget& target,
                                                                   std::uint64_t requested);

}  // namespace calvisk
