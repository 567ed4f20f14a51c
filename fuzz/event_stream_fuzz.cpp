// Reply bodies of the gateway, read back from their file as an event stream or one document. Reading
// never crashes, whatever comes back serialises, and no failure text quotes the API key that the
// address carried.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "gateway/chat_stream_reader.hpp"

using namespace calvisk;

namespace {

constexpr std::string_view kSecret = "fuzzSecretKey0123";
const std::string kEndpoint = "https://gateway.test/v1beta/models/m:generateContent?alt=sse&key=" + std::string(kSecret);

// One file per process, removed again as the process ends.
struct BodyFile {
  std::filesystem::path path;
  BodyFile() {
    const char* shm = "/dev/shm";
    const std::filesystem::path folder =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    path = folder / ("calvisk-fuzz-body-" + std::to_string(::getpid()));
  }
  ~BodyFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& body_file() {
  static const BodyFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the status and how the body is labelled.
  const std::uint16_t statuses[] = {200, 201, 299, 400, 429, 500, 502, 504};
  const std::uint16_t status = statuses[data[0] & 7];
  const nlohmann::json headers = (data[0] & 8) ? nlohmann::json{{"content-type", "text/event-stream"}}
                                               : nlohmann::json{{"content-type", "application/json"}};
  {
    std::ofstream out(body_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto value = read_chat_event_stream(kEndpoint, status, headers, body_file());
  if (value) {
    const std::string text = json_compact(*value);
    FUZZ_CHECK(is_valid_utf8(text), "a read body does not serialise as UTF-8");
  } else {
    // A preview quotes the body, so only a body without the key shows whether the address leaked it.
    const bool in_body = fuzz::as_text(data, size).find(kSecret) != std::string_view::npos;
    FUZZ_CHECK(in_body || value.error().find(kSecret) == std::string::npos, "a failure text quotes the API key");
    if (!is_valid_utf8(value.error())) std::fprintf(stderr, "%s\n", value.error().c_str());
    FUZZ_CHECK(is_valid_utf8(value.error()), "a failure text is not UTF-8");
  }
  return 0;
}
