// Base64 decoding is strict: every accepted text is the one encoding of its bytes, and every byte
// string encodes to a text that decodes back to it.
#include "core/base64.hpp"
#include "fuzz_check.hpp"

using namespace calvisk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
    for (auto padding : {Base64Padding::Required, Base64Padding::Forbidden, Base64Padding::Optional}) {
      // The input as bytes: encode, then decode.
      const std::string encoded = base64_encode(text, alphabet, padding);
      FUZZ_CHECK(encoded.size() % 4 == 0 || padding == Base64Padding::Forbidden, "padded text of odd length");
      auto back = base64_decode(encoded, alphabet, padding);
      FUZZ_CHECK(back && *back == text, "encoded bytes do not decode back");
      // The input as text: what decodes must be the canonical encoding of what it decodes to.
      auto decoded = base64_decode(text, alphabet, padding);
      if (!decoded) continue;
      const Base64Padding written = padding == Base64Padding::Forbidden ? Base64Padding::Forbidden
                                                                         : Base64Padding::Required;
      const std::string canonical = base64_encode(*decoded, alphabet, written);
      if (padding == Base64Padding::Optional) {
        const std::string unpadded = base64_encode(*decoded, alphabet, Base64Padding::Forbidden);
        FUZZ_CHECK(text == canonical || text == unpadded, "two texts decode to the same bytes");
      } else {
        FUZZ_CHECK(text == canonical, "two texts decode to the same bytes");
      }
    }
  }
  return 0;
}
