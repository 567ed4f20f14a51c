// Command arguments come from the page. Decoding a request record from any JSON value never throws,
// gives the same answer every time, and its failure texts stay valid UTF-8 whatever they quote.
#include <functional>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "shell/record_decoding.hpp"
#include "shell/request_records_account.hpp"
#include "shell/request_records_modeling.hpp"
#include "shell/request_records_video.hpp"

using namespace calvisk;

namespace {

template <class R>
std::string decode_text(const nlohmann::json& value) {
  auto decoded = decode_record<R>(value);
  return decoded ? std::string("ok") : "error: " + decoded.error();
}

using Decoder = std::string (*)(const nlohmann::json&);
const Decoder kDecoders[] = {
    decode_text<ClientLoginRequest>,
    decode_text<ClientHeartbeatRequest>,
    decode_text<ClientRegisterRequest>,
    decode_text<ZendurChatRequest>,
    decode_text<AnalyzeCadRequest>,
    decode_text<WriteGlbRequest>,
    decode_text<ZendurSaveProjectRequest>,
    decode_text<NewdanceVideoGenerationCreateRequest>,
    decode_text<GrokVideoGenerationCreateRequest>,
    decode_text<H3VideoGenerationCreateRequest>,
    decode_text<VideoReferenceUploadRequest>,
    decode_text<VideoGenerationCreateRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Decoder decode = kDecoders[data[0] % std::size(kDecoders)];
  auto value = json_parse(fuzz::as_text(data + 1, size - 1));
  if (!value) return 0;
  const std::string first = decode(*value);
  FUZZ_CHECK(is_valid_utf8(first), "a decoding failure text is not UTF-8");
  FUZZ_CHECK(decode(*value) == first, "decoding the same value twice differs");
  // The same value after a round trip through its text decodes the same way.
  auto reparsed = json_parse(json_compact(*value));
  FUZZ_CHECK(reparsed && decode(*reparsed) == first, "decoding differs after a round trip through text");
  return 0;
}
