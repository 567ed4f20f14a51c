// Image-generation replies, whatever their shape: the result walk enters every JSON value once and
// collects each text at most three times (by its name, as inline data of its grandparent, as a text of
// its own), the hash-set de-duplication agrees with the plain pairwise rule, decoded images are what
// they say, the result limit keeps the largest images in their order, fingerprints hash the length and
// the bytes however they are fed, and the answer copies exactly the route members the reply has.
//
// Besides a JSON reply as it is, an input can describe a large hostile reply in a few bytes:
//   'N' <depth: 2 bytes LE> <innermost JSON>   {"image_url": ... <innermost> ...} nested <depth> deep
//   'D' <count: 2 bytes LE> <template>         {"data": [<count> distinct 88-byte texts]}
// so that the corpus keeps a worst case of each walk: the replay's time limit fails a walk that turns
// exponential or quadratic again. The fuzzing engine leaves out a 'D' input of more than 256 texts:
// more take it down no other path, and at seconds apiece such inputs would take most of its time.
#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "gateway/image_mime_sniffing.hpp"
#include "imagegen/result_extraction.hpp"
#include "imagegen/sip_hash.hpp"

using namespace calvisk;
using nlohmann::json;

namespace {

#ifdef CALVISK_FUZZ_ENGINE
constexpr std::size_t kEngineMaxTexts = 256;
#endif

std::size_t read_u16(std::string_view text) {
  if (text.size() < 3) return 0;
  return static_cast<unsigned char>(text[1]) | static_cast<std::size_t>(static_cast<unsigned char>(text[2])) << 8;
}

// The reply an 'N' or 'D' input describes, built as a value (its text would only be parsed back).
json expand(std::string_view text) {
  const std::size_t n = read_u16(text);
  const std::string_view rest = text.size() > 3 ? text.substr(3) : std::string_view();
  if (text[0] == 'N') {
    auto innermost = json_parse(rest);
    json value = innermost ? std::move(*innermost) : json(1);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 500); ++i) value = json{{"image_url", std::move(value)}};
    return value;
  }
  const std::string stem(rest.substr(0, std::min<std::size_t>(rest.size(), 60)));
  json data = json::array();
  auto& items = data.get_ref<json::array_t&>();
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string item = stem + std::to_string(i);
    if (item.size() < 88) item.insert(0, 88 - item.size(), 'Q');
    items.emplace_back(std::move(item));
  }
  return json{{"data", std::move(data)}};
}

struct Census {
  std::size_t values = 0;      // values the walk must enter
  std::size_t text_bytes = 0;  // bytes of every text in the value
};

// Every value, but a text "image_url" member, which is read by its name only.
void count(const json& value, Census& census) {
  ++census.values;
  if (value.is_string()) census.text_bytes += value.get_ref<const std::string&>().size();
  if (value.is_array()) {
    for (const json& element : value) count(element, census);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "image_url" && member.is_string()) {
        census.text_bytes += member.get_ref<const std::string&>().size();
      } else {
        count(member, census);
      }
    }
  }
}

bool pairwise_repeat(const std::vector<Base64ImageCandidate>& candidates, std::size_t index) {
  const Base64ImageCandidate& c = candidates[index];
  for (std::size_t i = 0; i < index; ++i) {
    const Base64ImageCandidate& e = candidates[i];
    if (e.data == c.data && (e.source == c.source || e.mime == c.mime)) return true;
  }
  return false;
}

void check_limit(const std::vector<GeneratedImageData>& images, std::uint64_t requested) {
  const std::vector<GeneratedImageData> kept = limit_image_results(images, requested);
  const std::size_t limit = requested == 0 ? 1 : std::min<std::uint64_t>(requested, 4);
  FUZZ_CHECK(image_result_limit(requested) == limit, "the result limit is not 1, the count, or 4");
  if (images.size() <= limit) {
    FUZZ_CHECK(kept.size() == images.size(), "a list within the limit was cut");
    for (std::size_t i = 0; i < kept.size(); ++i) FUZZ_CHECK(kept[i].bytes == images[i].bytes, "a list within the limit was reordered");
    return;
  }
  FUZZ_CHECK(kept.size() == limit, "a cut list does not hold the limit");
  // Largest first; among equal sizes the earlier found first; nothing larger left behind.
  std::vector<std::size_t> order(images.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return images[a].bytes.size() > images[b].bytes.size(); });
  for (std::size_t i = 0; i < limit; ++i) {
    FUZZ_CHECK(kept[i].bytes == images[order[i]].bytes && kept[i].source == images[order[i]].source,
               "the cut list is not the largest images, largest first, stable");
  }
}

void check_fingerprint(const GeneratedImageData& image, std::size_t split) {
  SipHasher hasher(0, 0, 1, 3);
  std::string length(8, '\0');
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((image.bytes.size() >> (8 * i)) & 0xff);
  hasher.write(length.substr(0, 3));
  hasher.write(length.substr(3) + image.bytes.substr(0, split % (image.bytes.size() + 1)));
  hasher.write(image.bytes.substr(split % (image.bytes.size() + 1)));
  const std::string expected =
      image.mime + ":" + std::to_string(image.bytes.size()) + ":" + std::to_string(hasher.finish());
  FUZZ_CHECK(image_fingerprint_key(image) == expected, "a fingerprint is not mime:length:SipHash-1-3 of length and bytes");
}

void check_answer(const json& reply, const json& rows, const json& warnings) {
  static constexpr std::string_view kMembers[] = {"endpoint",          "providerModel",   "requestMode",
                                                   "multipartImageField", "requestedImages", "completedRequests",
                                                   "generationWarnings"};
  const json answer = build_image_generation_answer(reply, rows, warnings);
  std::size_t expected_size = 2;
  FUZZ_CHECK(answer.value("success", false) == true && answer.at("generatedImages") == rows, "answer head");
  for (const std::string_view name : kMembers) {
    const json* given = json_member(reply, name);
    const json* copied = json_member(answer, name);
    FUZZ_CHECK((given == nullptr) == (copied == nullptr), "a route member is added or lost");
    if (given) {
      FUZZ_CHECK(*given == *copied, "a route member is changed");
      ++expected_size;
    }
  }
  const bool with_warnings = warnings.is_array() && !warnings.empty();
  if (with_warnings) ++expected_size;
  FUZZ_CHECK((json_member(answer, "saveWarnings") != nullptr) == with_warnings, "saveWarnings present or absent wrongly");
  FUZZ_CHECK(answer.size() == expected_size, "the answer has members it should not");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const bool generated = input[0] == 'N' || input[0] == 'D';
#ifdef CALVISK_FUZZ_ENGINE
  if (input[0] == 'D' && read_u16(input) > kEngineMaxTexts) return 0;
#endif
  std::optional<json> parsed;
  if (generated) {
    parsed = expand(input);
  } else if (auto read = json_parse(input)) {
    parsed = std::move(*read);
  } else {
    return 0;
  }
  const json& reply = *parsed;
  const json* data_member = reply.is_object() ? json_member(reply, "data") : nullptr;
  const json& walked = data_member ? *data_member : reply;

  std::vector<Base64ImageCandidate> candidates;
  std::vector<std::string> urls;
  const ImageResultWalk walk = extract_image_results(walked, candidates, urls);
  Census census;
  count(walked, census);
  FUZZ_CHECK(!walk.stopped, "a walk outside any task stopped");
  FUZZ_CHECK(walk.visits == census.values, "the walk did not enter every value exactly once");
  std::size_t collected = 0;
  for (const auto& url : urls) collected += url.size();
  for (const auto& candidate : candidates) collected += candidate.data.size();
  FUZZ_CHECK(collected <= 3 * census.text_bytes, "a text was collected more than three times");

  const std::vector<std::size_t> kept = unrepeated_candidates(candidates);
  if (candidates.size() <= 256) {
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!pairwise_repeat(candidates, i)) expected.push_back(i);
    }
    FUZZ_CHECK(kept == expected, "the de-duplication differs from the pairwise rule");
  }

  std::vector<GeneratedImageData> images;
  for (const std::size_t i : kept) {
    const Base64ImageCandidate& candidate = candidates[i];
    std::optional<std::string_view> hint;
    if (candidate.mime) hint = *candidate.mime;
    auto image = decode_inline_image(candidate.data, hint, candidate.source);
    if (!image) continue;
    FUZZ_CHECK(image->bytes.size() >= kInlineImageMinBytes, "a decoded image is too small");
    FUZZ_CHECK(image->source == candidate.source, "a decoded image lost its source");
    const auto sniffed = sniff_image_mime(image->bytes);
    FUZZ_CHECK(!sniffed || image->mime == *sniffed, "the bytes' own signature did not win");
    FUZZ_CHECK(!image->mime.empty(), "a decoded image has no type");
    check_fingerprint(*image, size);
    images.push_back(std::move(*image));
  }
  check_limit(images, data[size - 1] % 7);

  json rows = json::array();
  for (std::size_t i = 0; i < images.size() && i < 4; ++i) rows.push_back({{"id", i}, {"size", images[i].bytes.size()}});
  check_answer(reply, rows, size % 2 ? json::array({{{"fileName", "a.png"}}}) : json::array());
  check_answer(reply, rows, reply);
  return 0;
}
