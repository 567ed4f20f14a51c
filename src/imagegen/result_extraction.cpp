#include "imagegen/result_extraction.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "core/runtime.hpp"
#include "core/task_context.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "history/generated_image_save.hpp"
#include "imagegen/generation_timing.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/result_download.hpp"
#include "imagegen/sip_hash.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 12> kAddressMembers{
    "url",    "uri",     "image_url", "imageUrl", "download_url", "downloadUrl",
    "asset_url", "assetUrl", "file_url", "fileUrl", "fileUri",   "file_uri"};
constexpr std::array<std::string_view, 10> kDataMembers{"data",         "b64_json",    "base64", "b64",    "image",
                                                        "images",       "image_base64", "imageBase64", "result", "output"};
constexpr std::array<std::string_view, 7> kAnswerMembers{"endpoint",        "providerModel",     "requestMode",
                                                         "multipartImageField", "requestedImages", "completedRequests",
                                                         "generationWarnings"};

void collect_member_texts(const json& object, std::span<const std::string_view> names,
                          const std::optional<std::string>& hint, std::vector<Base64ImageCandidate>& candidates,
                          std::vector<std::string>& urls) {
  for (const std::string_view name : names) {
    const auto found = object.find(name);
    if (found != object.end() && found->is_string()) {
      collect_image_refs_from_text(found->get_ref<const std::string&>(), hint, name, candidates, urls);
    }
  }
}

// Polls the calling task's stop condition once every kStopPollEvery calls. A reply of ordinary size is
// handled whole once it is here (the provider has charged for it, and a session that ended meanwhile is
// told after the save); a walk long enough to matter sees a stop within that many steps.
class StopPoll {
 public:
  StopPoll() : task_(TaskContext::current()) {}

  bool stopped() {
    if (stopped_ || task_ == nullptr) return stopped_;
    if (++calls_ % kStopPollEvery == 0) stopped_ = task_->stop_requested();
    return stopped_;
  }

 private:
  static constexpr std::size_t kStopPollEvery = 1024;
  TaskContext* task_;
  std::size_t calls_ = 0;
  bool stopped_ = false;
};

class ResultWalk {
 public:
  ResultWalk(std::vector<Base64ImageCandidate>& candidates, std::vector<std::string>& urls)
      : candidates_(candidates), urls_(urls) {}

  void walk(const json& value);
  ImageResultWalk outcome() const { return {visits_, stopped_}; }

 private:
  void walk_object(const json& value);

  std::vector<Base64ImageCandidate>& candidates_;
  std::vector<std::string>& urls_;
  StopPoll poll_;
  std::size_t visits_ = 0;
  bool stopped_ = false;
};

void ResultWalk::walk(const json& value) {
  if (stopped_) return;
  if (poll_.stopped()) {
    stopped_ = true;
    return;
  }
  ++visits_;
  if (value.is_string()) {
    collect_image_refs_from_text(value.get_ref<const std::string&>(), std::nullopt, "string", candidates_, urls_);
  } else if (value.is_array()) {
    for (const json& element : value) walk(element);
  } else if (value.is_object()) {
    walk_object(value);
  }
}

void ResultWalk::walk_object(const json& value) {
  const std::optional<std::string> hint = read_mime_type_field(value);
  collect_member_texts(value, kAddressMembers, hint, candidates_, urls_);
  collect_member_texts(value, kDataMembers, hint, candidates_, urls_);
  // "image_url" is walked here and nowhere else: walking it again with the other members doubled the
  // work at every level of nesting. A text one has just been read by its name.
  const auto nested = value.find("image_url");
  if (nested != value.end() && !nested->is_string()) walk(*nested);
  auto inline_part = value.find("inlineData");
  if (inline_part == value.end()) inline_part = value.find("inline_data");
  if (inline_part != value.end()) {
    std::optional<std::string> mime = read_mime_type_field(*inline_part);
    if (!mime) mime = hint;
    if (inline_part->is_object()) {
      const auto data = inline_part->find("data");
      if (data != inline_part->end() && data->is_string()) {
        candidates_.push_back({data->get<std::string>(), std::move(mime), std::string(kInlineDataSource)});
      }
    }
  }
  // Members in ascending byte order of their names, as the value keeps them.
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (member != nested) walk(*member);
  }
}

// A candidate's text with what makes two equal texts a repeat: the source, or the type hint.
struct RepeatKey {
  enum class Tag : std::uint8_t { Source, Mime, NoMime };
  Tag tag;
  std::string_view label;
  std::string_view text;
  bool operator==(const RepeatKey&) const = default;
};

struct RepeatKeyHash {
  std::size_t operator()(const RepeatKey& key) const noexcept {
    const std::size_t text = std::hash<std::string_view>{}(key.text);
    const std::size_t label = std::hash<std::string_view>{}(key.label) * 31 + static_cast<std::size_t>(key.tag);
    return text ^ (label + 0x9e3779b97f4a7c15ULL + (text << 6) + (text >> 2));
  }
};

struct Collected {
  std::vector<GeneratedImageData> images;
  std::set<std::string> fingerprints;

  void keep(GeneratedImageData image) {
    std::string fingerprint = image_fingerprint_key(image);
    keep(std::move(image), std::move(fingerprint));
  }
  void keep(GeneratedImageData image, std::string fingerprint) {
    if (fingerprints.insert(std::move(fingerprint)).second) images.push_back(std::move(image));
  }
};

std::chrono::milliseconds retry_wait(const ImageGenLimits& limits, int after_attempt) {
  return after_attempt == 1 ? limits.first_retry_wait : limits.second_retry_wait;
}

constexpr int kDownloadAttempts = 3;

// Downloads every address once (three attempts at most); false when the task was stopped.
bool download_phase(const ImageGenServices& services, const HttpClient& client, const std::vector<std::string>& urls,
                    Collected& collected) {
  std::set<std::string> seen;
  AmbientTask task;
  DownloadSettings settings;
  settings.base = services.http;
  settings.limit = services.limits.download_attempt;
  settings.max_bytes = services.limits.download_max_bytes;
  settings.max_redirects = services.limits.download_redirects;
  const CancelCheck cancel = task.context().cancel_check();

  for (const std::string& url : urls) {
    if (!seen.insert(url).second) continue;
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
      GenerationStageTimer stage = start_generation_stage(kStageImageDownload);
      auto image = download_result_image(client, url, settings, cancel);
      if (image) {
        stage.set_bytes(image->bytes.size());
        stage.finish(kOutcomeCompleted, json{{"attempt", attempt}});
        collected.keep(GeneratedImageData{std::move(image->bytes), std::move(image->mime), std::string(kRemoteUrlSource)});
        break;
      }
      // An attempt cut off by a stop was not a failure of the address: its stage ends "interrupted".
      if (task.context().stop_requested()) return false;
      stage.set_bytes(0);
      stage.finish(kOutcomeFailed, json{{"attempt", attempt}});
      if (attempt == kDownloadAttempts) break;  // given up silently; the next address follows
      GenerationStageTimer wait = start_generation_stage(kStageDownloadRetryWait);
      if (services.clock->sleep(task.context(), retry_wait(services.limits, attempt)) == WaitResult::Stopped) {
        return false;
      }
      wait.finish(kOutcomeCompleted, json{{"attempt", attempt}});
    }
  }
  return true;
}

// A decoded candidate with its fingerprint, both made on the blocking pool.
struct DecodedCandidate {
  std::optional<GeneratedImageData> image;
  std::string fingerprint;
};

DecodedCandidate decode_candidate(const Base64ImageCandidate& candidate) {
  std::optional<std::string_view> hint;
  if (candidate.mime) hint = *candidate.mime;
  DecodedCandidate out;
  out.image = decode_inline_image(candidate.data, hint, candidate.source);
  if (out.image) out.fingerprint = image_fingerprint_key(*out.image);
  return out;
}

// At most this many decodings run at once: a reply carries up to four images of any size.
constexpr std::size_t kParallelDecodes = 4;

// Decodes every candidate that is not a repeat; false when the task was stopped (the stage is then
// left open and recorded "interrupted"). The candidates are decoded side by side on the blocking pool,
// each share in its own task, and kept in their order. As before, a reply of ordinary size is decoded
// whole once it is here: each share polls the stop condition only every so many candidates, and the
// wait for the shares is not cut short by a stop.
bool decode_phase(std::vector<Base64ImageCandidate> found, Collected& collected) {
  GenerationStageTimer stage = start_generation_stage(kStageBase64Decode);
  AmbientTask task;
  const auto candidates = std::make_shared<const std::vector<Base64ImageCandidate>>(std::move(found));
  const auto order = std::make_shared<const std::vector<std::size_t>>(unrepeated_candidates(*candidates));
  const std::size_t shares = std::min(kParallelDecodes, order->size());
  struct Share {
    std::vector<DecodedCandidate> decoded;
    bool stopped = false;
  };
  std::vector<TaskHandle<Share>> handles;
  for (std::size_t share = 0; share < shares; ++share) {
    handles.push_back(Runtime::instance().spawn_blocking(task.context(), [candidates, order, share, shares] {
      Share out;
      StopPoll poll;
      for (std::size_t k = share; k < order->size(); k += shares) {
        if (poll.stopped()) {
          out.stopped = true;
          break;
        }
        out.decoded.push_back(decode_candidate((*candidates)[(*order)[k]]));
      }
      return out;
    }));
  }
  std::vector<std::vector<DecodedCandidate>> decoded(shares);
  bool stopped = false;
  for (std::size_t share = 0; share < shares; ++share) {
    auto joined = handles[share].join();
    // A decoding that threw has been reported by the pool; its images count as undecodable.
    if (!joined) continue;
    stopped = stopped || joined->stopped;
    decoded[share] = std::move(joined->decoded);
  }
  if (stopped) return false;
  for (std::size_t k = 0; k < order->size(); ++k) {
    const std::size_t share = k % shares;
    const std::size_t at = k / shares;
    if (at >= decoded[share].size()) continue;
    DecodedCandidate& one = decoded[share][at];
    if (one.image) collected.keep(std::move(*one.image), std::move(one.fingerprint));
  }
  stage.finish(collected.images.empty() ? kOutcomeFailed : kOutcomeCompleted,
               json{{"images", collected.images.size()}, {"source", "base64"}});
  return true;
}

}  // namespace

ImageResultWalk extract_image_results(const json& value, std::vector<Base64ImageCandidate>& candidates,
                                      std::vector<std::string>& urls) {
  ResultWalk walk(candidates, urls);
  walk.walk(value);
  return walk.outcome();
}

std::vector<std::size_t> unrepeated_candidates(const std::vector<Base64ImageCandidate>& candidates) {
  // Views into the candidates, which outlive the set: each text is hashed once, not compared with
  // every earlier one.
  std::unordered_set<RepeatKey, RepeatKeyHash> seen;
  seen.reserve(2 * candidates.size());
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Base64ImageCandidate& candidate = candidates[i];
    const RepeatKey by_source{RepeatKey::Tag::Source, candidate.source, candidate.data};
    const RepeatKey by_mime = candidate.mime ? RepeatKey{RepeatKey::Tag::Mime, *candidate.mime, candidate.data}
                                             : RepeatKey{RepeatKey::Tag::NoMime, {}, candidate.data};
    const bool new_by_source = seen.insert(by_source).second;
    const bool new_by_mime = seen.insert(by_mime).second;
    if (new_by_source && new_by_mime) kept.push_back(i);
  }
  return kept;
}

std::size_t image_result_limit(std::uint64_t requested) {
  if (requested == 0) return 1;
  return requested > 4 ? 4 : static_cast<std::size_t>(requested);
}

std::vector<GeneratedImageData> limit_image_results(std::vector<GeneratedImageData> images, std::uint64_t requested) {
  const std::size_t limit = image_result_limit(requested);
  if (images.size() <= limit) return images;
  std::ranges::stable_sort(images, [](const GeneratedImageData& a, const GeneratedImageData& b) {
    return a.bytes.size() > b.bytes.size();
  });
  images.resize(limit);
  return images;
}

std::string image_fingerprint_key(const GeneratedImageData& image) {
  SipHasher hasher(0, 0, 1, 3);
  const std::uint64_t length = image.bytes.size();
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  hasher.write(std::string_view(prefix, 8));
  hasher.write(image.bytes);
  return image.mime + ":" + std::to_string(length) + ":" + std::to_string(hasher.finish());
}

json build_image_generation_answer(const json& reply, json rows, const json& warnings) {
  json answer{{"success", true}, {"generatedImages", std::move(rows)}};
  if (reply.is_object()) {
    for (const std::string_view name : kAnswerMembers) {
      if (const auto found = reply.find(name); found != reply.end()) answer[std::string(name)] = *found;
    }
  }
  if (warnings.is_array() && !warnings.empty()) answer["saveWarnings"] = warnings;
  return answer;
}

std::expected<json, std::string> extract_and_save_images(const ImageGenServices& services, const HttpClient& client,
                                                         const json& reply, const ImageSaveTarget& target,
                                                         std::uint64_t requested) {
  std::vector<Base64ImageCandidate> candidates;
  std::vector<std::string> urls;
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  const ImageResultWalk walk =
      extract_image_results(reply.is_object() && data != reply.end() ? *data : reply, candidates, urls);
  if (walk.stopped) return std::unexpected(std::string(kGenerationAbandoned));
  const bool found_candidates = !candidates.empty() || !urls.empty();

  Collected collected;
  if (!download_phase(services, client, urls, collected)) {
    return std::unexpected(std::string(kGenerationAbandoned));
  }
  if (!collected.images.empty()) {
    GenerationStageTimer source = start_generation_stage(kStageImageSource);
    source.finish(kOutcomeCompleted,
                  json{{"base64Skipped", true}, {"images", collected.images.size()}, {"source", "url"}});
  } else if (!decode_phase(std::move(candidates), collected)) {
    return std::unexpected(std::string(kGenerationAbandoned));
  }

  std::vector<GeneratedImageData> images = limit_image_results(std::move(collected.images), requested);
  if (images.empty()) {
    return std::unexpected(std::string(found_candidates ? kImageFieldsUnusable : kNoExtractableImage));
  }

  std::uint64_t total = 0;
  for (const auto& image : images) total += image.bytes.size();
  GenerationStageTimer save = start_generation_stage(kStageFileSave);
  save.set_bytes(total);
  auto saved = save_generated_image(*services.folders, images, target.output_dir, target.display_name,
                                    target.project_name, target.history_metadata,
                                    services.save_clock ? services.save_clock : WallClockMs(system_clock_ms));
  // A failed save leaves the stage open: its drop records it "interrupted".
  if (!saved) return std::unexpected(std::move(saved.error()));
  save.finish(kOutcomeCompleted, json{{"images", saved->rows.size()}, {"saveWarnings", saved->warnings.size()}});
  return build_image_generation_answer(reply, std::move(saved->rows), saved->warnings);
}

}  // namespace calvisk
