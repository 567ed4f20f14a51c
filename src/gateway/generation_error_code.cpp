/*
 * Turns each failure class into its text head and back. coded_error_text writes "<CODE>:<detail>",
 * and generation_error_code_of reads the head before the first colon and compares it with the text
 * of each code in kCodes.
 */
#include "gateway/generation_error_code.hpp"

#include <array>

namespace calvisk {
namespace {

// Must list every enumerator; a class missing here is never recognized by
// generation_error_code_of.
constexpr std::array kCodes{GenerationErrorCode::Retryable, GenerationErrorCode::Fatal, GenerationErrorCode::Unknown,
                            GenerationErrorCode::ResultReceiveFailed, GenerationErrorCode::LocalSaveFailed};

}  // namespace

std::string_view generation_error_code_text(GenerationErrorCode code) {
  switch (code) {
    case GenerationErrorCode::Retryable: return "GENERATION_RETRYABLE";
    case GenerationErrorCode::Fatal: return "GENERATION_FATAL";
    case GenerationErrorCode::Unknown: return "GENERATION_UNKNOWN";
    case GenerationErrorCode::ResultReceiveFailed: return "RESULT_RECEIVE_FAILED";
    case GenerationErrorCode::LocalSaveFailed: return "LOCAL_SAVE_FAILED";
  }
  // Reached only for a value outside the enumerators, which is reported as fatal.
  return "GENERATION_FATAL";
}

std::string coded_error_text(GenerationErrorCode code, std::string_view detail) {
  std::string text(generation_error_code_text(code));
  text += ':';
  text += detail;
  return text;
}

std::optional<GenerationErrorCode> generation_error_code_of(std::string_view error_text) {
  // The first colon is used because details may hold colons: "GENERATION_FATAL:HTTP 400: bad"
  // gives the head GENERATION_FATAL.
  const std::size_t colon = error_text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = error_text.substr(0, colon);
  for (const GenerationErrorCode code : kCodes) {
    if (generation_error_code_text(code) == head) return code;
  }
  return std::nullopt;
}

}  // namespace calvisk
