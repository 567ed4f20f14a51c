/*
 * Registers GET replies on the wrapped TestServer that imitate a video host's faults, each method
 * filling in a Stream or Reply and passing it to TestServer::reply. gets reads the server's
 * recorded requests back to count fetches.
 */
#include "support/video_host.hpp"

namespace calvisk::test {

std::string VideoHost::video_bytes(std::size_t size) {
  // A 24-byte "ftyp" box ("isom" brand), then the pattern of generated bodies.
  static const std::string box("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24);
  // Sizes under 24 get only a prefix of the box; size 30 gives the box plus stream_byte(24)
  // through stream_byte(29), so each byte past the box matches a generated body at the same
  // offset.
  std::string bytes = box.substr(0, std::min(size, box.size()));
  for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(stream_byte(i));
  return bytes;
}

void VideoHost::video(const std::string& path, std::size_t size, std::size_t piece, std::chrono::milliseconds pause) {
  // Neither chunked nor a declared length, so the reply announces the true size.
  Stream stream{.size = size, .piece = piece, .pause = pause, .content = video_bytes(size)};
  server_.reply("GET", path, {.content_type = "video/mp4", .stream = std::move(stream)});
}

void VideoHost::generated(const std::string& path, std::uint64_t size, std::optional<std::uint64_t> declared) {
  Stream stream{.size = size, .piece = 256 * 1024};
  // A declared length that differs from size is the lie, such as size 1000 announced as 2000;
  // without one the body goes chunked.
  if (declared) {
    stream.declared_length = *declared;
  } else {
    stream.chunked = true;
  }
  server_.reply("GET", path, {.content_type = "video/mp4", .stream = std::move(stream)});
}

void VideoHost::stall_after_headers(const std::string& path, std::optional<std::uint64_t> declared) {
  // stall_after 0 sends nothing past the headers; with no declared length the 1 MiB size is only
  // nominal for a chunked body.
  Stream stream{.size = declared.value_or(1 << 20), .stall_after = 0};
  if (declared) {
    stream.declared_length = *declared;
  } else {
    stream.chunked = true;
  }
  server_.reply("GET", path, {.content_type = "video/mp4", .stream = std::move(stream)});
}

void VideoHost::stall_mid_body(const std::string& path, std::uint64_t sent, std::uint64_t declared, bool drop) {
  // size equals declared, so the announced length is honest and the stop at `sent` is the only
  // fault.
  Stream stream{.size = declared, .piece = 16 * 1024, .declared_length = declared};
  if (drop) {
    stream.drop_after = sent;
  } else {
    stream.stall_after = sent;
  }
  server_.reply("GET", path, {.content_type = "video/mp4", .stream = std::move(stream)});
}

void VideoHost::endless(const std::string& path) {
  server_.reply("GET", path, {.content_type = "video/mp4", .stream = Stream::endless(64 * 1024, std::chrono::milliseconds(0))});
}

void VideoHost::empty(const std::string& path) {
  server_.reply("GET", path, {.status = 200, .body = "", .content_type = "video/mp4"});
}

void VideoHost::html_page(const std::string& path, bool as_video) {
  Reply page = html_error(200);
  page.status = 200;
  if (as_video) page.content_type = "video/mp4";
  server_.reply("GET", path, std::move(page));
}

void VideoHost::serve(const std::string& path, Reply reply) { server_.reply("GET", path, std::move(reply)); }

void VideoHost::redirect(const std::string& path, const std::string& to) {
  server_.reply("GET", path, {.status = 302, .body = "", .headers = {{"Location", to}}});
}

int VideoHost::gets(std::string_view path) const {
  int count = 0;
  // Paths are recorded without the query, so "/v.mp4?a=1" counts for "/v.mp4"; HEAD requests are
  // not counted.
  for (const auto& request : server_.requests()) {
    if (request.method == "GET" && request.path == path) ++count;
  }
  return count;
}

}  // namespace calvisk::test
