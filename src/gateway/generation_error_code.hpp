#pragma once
// Class codes of generation failure texts: "<CODE>:<detail>". Callers and pages find the class by the
// text before the first colon; only the retryable class is resubmitted.
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

enum class GenerationErrorCode {
  Retryable,            // "GENERATION_RETRYABLE": 429, 5xx, or a reply whose "success" is false
  Fatal,                // "GENERATION_FATAL": any other failing status, or an unreadable failing reply
  Unknown,              // "GENERATION_UNKNOWN": handed over, outcome undetermined
  ResultReceiveFailed,  // "RESULT_RECEIVE_FAILED": the reply arrived but its body was not taken in
  LocalSaveFailed,      // "LOCAL_SAVE_FAILED": a local file was not written
};

std::string_view generation_error_code_text(GenerationErrorCode code);

// The code, ":" and the detail.
std::string coded_error_text(GenerationErrorCode code, std::string_view detail);

// The class of a failure text, by the text before its first colon; none for an uncoded text.
std::optional<GenerationErrorCode> generation_error_code_of(std::string_view error_text);

}  // namespace calvisk
