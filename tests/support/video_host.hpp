#pragma once
// A loopback host of finished videos, for the video download's tests, with the faults a real file host
// or CDN shows: a Content-Length that lies, none at all, a stall right after the headers or mid-body, a
// connection dropped mid-body, an empty 200, an HTML page with a 200, a 404, a body that never ends, and
// a redirect to another origin.
//
//   VideoHost host;
//   host.video("/v.mp4", 4096);                 // an MP4 ("ftyp" box first) of 4096 bytes
//   host.serve("/odd", {.status = 404});        // any TestServer reply
//   host.gets("/v.mp4");                        // how often it was fetched
#include <cstdint>
#include <string>
#include <string_view>

#include "support/test_server.hpp"

namespace calvisk::test {

class VideoHost {
 public:
  VideoHost() = default;
  explicit VideoHost(TestServer::TlsTag tls) : server_(tls) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::string base_url() const { return server_.base_url(); }
  TestServer& server() { return server_; }

  // The bytes of a video of `size` bytes as this host sends it: an ISO-BMFF "ftyp" box, then a pattern.
  static std::string video_bytes(std::size_t size);

  // A video of `size` bytes, in pieces of `piece` bytes with `pause` between them.
  void video(const std::string& path, std::size_t size, std::size_t piece = 64 * 1024,
             std::chrono::milliseconds pause = {});
  // A generated body of `size` bytes (never held whole), announced as `declared` (none: chunked, no length).
  void generated(const std::string& path, std::uint64_t size, std::optional<std::uint64_t> declared);
  // Headers, then nothing until the client gives up.
  void stall_after_headers(const std::string& path, std::optional<std::uint64_t> declared = 1 << 20);
  // `sent` bytes of a declared larger body, then nothing; or, with `drop`, the connection closed.
  void stall_mid_body(const std::string& path, std::uint64_t sent, std::uint64_t declared, bool drop = false);
  // Small pieces without end (chunked), until the client hangs up.
  void endless(const std::string& path);
  // 200 with an empty body.
  void empty(const std::string& path);
  // 200 with an HTML page; `as_video` announces it as video/mp4 all the same.
  void html_page(const std::string& path, bool as_video = false);
  // Any reply.
  void serve(const std::string& path, Reply reply);
  // A 302 to `to` (an absolute address, on this or another host).
  void redirect(const std::string& path, const std::string& to);

  // GET requests of the path so far.
  int gets(std::string_view path) const;

 private:
  TestServer server_;
};

}  // namespace calvisk::test
