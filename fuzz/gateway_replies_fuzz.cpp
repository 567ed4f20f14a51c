// Replies of the model gateway and the video providers, whatever their shape: reading them never
// throws, no failure text quotes the API key of the address, previews stay UTF-8 and within their
// length, and the receive plan never waits past the total limit.
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "gateway/gateway_post.hpp"
#include "gateway/generation_response.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "gateway/provider_response_parsing.hpp"

using namespace calvisk;

namespace {

constexpr std::string_view kSecret = "fuzzSecretKey0123";
const std::string kEndpoint = "https://gateway.test/v1beta/models/m:generateContent?key=" + std::string(kSecret);

// A preview quotes the body, so only a body without the key shows whether the address leaked it.
void check_text(const std::string& text, std::string_view body, const char* what) {
  FUZZ_CHECK(body.find(kSecret) != std::string_view::npos || text.find(kSecret) == std::string::npos, what);
  if (!is_valid_utf8(text)) std::fprintf(stderr, "%s\n", text.c_str());
  FUZZ_CHECK(is_valid_utf8(text), "a failure text is not UTF-8");
}

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(100 + (data[0] | (data[1] << 8)) % 500);
  const std::string_view body = fuzz::as_text(data + 2, size - 2);
  const nlohmann::json headers = {{"content-type", "application/json"}};

  auto parsed = parse_provider_json_reply(kEndpoint, status, headers, body);
  if (!parsed) {
    check_text(parsed.error(), body, "a reply failure quotes the API key");
  } else {
    const nlohmann::json& reply = *parsed;
    auto classified = classify_received_response(ReceivedResponse{headers, status, reply}, kEndpoint);
    if (!classified) check_text(classified.error(), body, "a classified failure quotes the API key");
    extract_task_id(reply);
    extract_grok_video_url(reply);
    extract_grok_task_status(reply);
    find_newdance_video_url(reply);
    normalize_newdance_task_status(reply);
    read_mime_type_field(reply);
    const std::string message = extract_error_message(reply, "fallback");
    FUZZ_CHECK(is_valid_utf8(message), "an error message is not UTF-8");
    FUZZ_CHECK(is_valid_utf8(extract_provider_error("list", status, reply)), "a provider error is not UTF-8");
    FUZZ_CHECK(is_valid_utf8(compact_json_text(reply)), "compact reply text is not UTF-8");
  }

  // Free text as it may appear inside a reply.
  std::vector<Base64ImageCandidate> candidates;
  std::vector<std::string> urls;
  collect_image_refs_from_text(body, std::nullopt, "string", candidates, urls);

  // Previews: cut to the limit in characters, the marker added only when something was cut.
  if (is_valid_utf8(body)) {
    const std::size_t limit = data[0] % 64;
    const std::string preview = truncate_response_text(body, limit);
    FUZZ_CHECK(is_valid_utf8(preview), "a preview cut a character");
    if (chars(body) <= limit) {
      FUZZ_CHECK(preview == body, "a short text was changed");
    } else {
      FUZZ_CHECK(preview.ends_with(kTruncationMarker), "a cut preview has no marker");
      FUZZ_CHECK(chars(preview) == limit + chars(kTruncationMarker), "a preview is not cut at its limit");
    }
  }

  // An address with the body as its key: the redacted text never shows that key.
  const std::string key(body.substr(0, std::min<std::size_t>(body.size(), 40)));
  const bool in_the_frame = redact_address_key("https://gateway.test/v1/x?alt=sse&key=Z&b=1").find(key) != std::string::npos;
  if (key.size() >= 4 && !in_the_frame && key.find_first_of("&#%=?/ \t\r\n") == std::string::npos &&
      is_valid_utf8(key)) {
    const std::string shown = redact_address_key("https://gateway.test/v1/x?alt=sse&key=" + key + "&b=1");
    FUZZ_CHECK(shown.find(key) == std::string::npos, "a redacted address shows its key");
  }

  // The receive plan for any elapsed time.
  const auto elapsed = std::chrono::nanoseconds(static_cast<std::int64_t>(data[0] | (data[1] << 8)) * 10'000'000'000LL);
  if (auto plan = plan_receive_wait(elapsed)) {
    FUZZ_CHECK(plan->limit > std::chrono::nanoseconds::zero(), "a wait of no time");
    FUZZ_CHECK(plan->limit <= kReceiveIdleLimit, "a wait longer than the idle limit");
    FUZZ_CHECK(elapsed + plan->limit <= kGenerationTotalLimit, "a wait past the total limit");
  } else {
    FUZZ_CHECK(elapsed >= kGenerationTotalLimit, "no wait although time is left");
  }
  return 0;
}
