/*
 * Serves fixed images and failure cases from a TestServer, plain or TLS depending on the
 * constructor, so download code can be tested against known bytes. Both constructors register
 * every fixed route up front; serve and flaky add routes afterwards, and requests filters what the
 * server recorded by path.
 */
#include "support/image_host.hpp"

#include <atomic>
#include <memory>

#include "support/account_service.hpp"
#include "support/image_fixtures.hpp"

namespace calvisk::test {
namespace {

struct Fixed {
  std::string_view path;
  ImageKind kind;
};
constexpr Fixed kFixed[] = {
    {"/png", ImageKind::Png}, {"/jpeg", ImageKind::Jpeg}, {"/webp", ImageKind::Webp}, {"/gif", ImageKind::Gif}};

Reply image_reply(std::string bytes, std::string_view mime) {
  return Reply{.status = 200, .body = std::move(bytes), .content_type = std::string(mime)};
}

}  // namespace

ImageHost::ImageHost() { add_fixed_routes(); }

ImageHost::ImageHost(TestServer::TlsTag tls) : server_(tls) { add_fixed_routes(); }

std::string ImageHost::image_of(std::string_view path) {
  for (const auto& fixed : kFixed) {
    // The seed is the kind's enum value plus one, so the four fixed images differ from each other
    // and from the seeds 7, 8 and 9 used below; an unknown path yields an empty string.
    if (fixed.path == path) return test_image(fixed.kind, kImageBytes, static_cast<std::uint32_t>(fixed.kind) + 1);
  }
  return {};
}

void ImageHost::add_fixed_routes() {
  for (const auto& fixed : kFixed) {
    server_.reply("GET", std::string(fixed.path), image_reply(image_of(fixed.path), image_mime(fixed.kind)));
  }
  // Two PNGs one byte apart in size, at 255 and 256 bytes.
  server_.reply("GET", "/short", image_reply(png_image(255, 7), "image/png"));
  server_.reply("GET", "/exact", image_reply(png_image(256, 8), "image/png"));
  server_.reply("GET", "/svg", image_reply(svg_image(kSvgBytes), "image/svg+xml"));
  Reply html = html_error(200);
  html.body += std::string(512, ' ');  // long enough to pass any size check on its own
  server_.reply("GET", "/html", html);
  server_.reply("GET", "/json", json_reply(200, {{"error", {{"message", std::string(400, 'x')}}}}));
  server_.reply("GET", "/missing", html_error(404));
  const std::string slow = png_image(kImageBytes, 9);
  // Same size as the fixed images but delivered as a Stream with a piece of 64 and a pause of 80
  // ms.
  server_.reply("GET", "/slow",
                Reply{.content_type = "image/png",
                      .stream = Stream{.size = slow.size(), .piece = 64, .pause = std::chrono::milliseconds(80),
                                       .content = slow}});
  server_.redirect_chain("/hop", 3, "/png");
  // A redirect whose Location uses the file scheme rather than HTTP.
  server_.reply("GET", "/to-file", Reply{.status = 302, .body = "moved", .headers = {{"Location", "file:///etc/passwd"}}});
}

void ImageHost::serve(const std::string& path, Reply reply) { server_.reply("GET", path, std::move(reply)); }

void ImageHost::flaky(const std::string& path, int failures, Reply failure, Reply success) {
  // The counter is shared so every copy of the route handler counts the same requests; fetch_add
  // returns the previous value, so with failures 2 the first two requests get failure and later
  // ones success.
  auto count = std::make_shared<std::atomic<int>>(0);
  server_.route("GET", path, [count, failures, failure = std::move(failure), success = std::move(success)](
                                 const RecordedRequest&) { return count->fetch_add(1) < failures ? failure : success; });
}

std::vector<RecordedRequest> ImageHost::requests(std::string_view path) const {
  std::vector<RecordedRequest> found;
  for (auto& request : server_.requests()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

}  // namespace calvisk::test
