#pragma once
// A loopback host of result images for the download tests, on TestServer (plain HTTP, or TLS with its
// own certificate authority). Its fixed routes:
//   /png /jpeg /webp /gif   an image of that kind (4 KiB), its own Content-Type
//   /short                  255 bytes with a PNG signature (one byte under the smallest image)
//   /exact                  256 bytes with a PNG signature
//   /svg                    an SVG document (kSvgBytes), image/svg+xml
//   /html                   an HTML page with status 200
//   /json                   a JSON error document with status 200
//   /missing                404
//   /slow                   a PNG whose body trickles for about 5 s
//   /hop -> /hop/1 -> /hop/2 -> /png                  a redirect chain
//   /to-file                302 to file:///etc/passwd
// and whatever a test adds. Every request is recorded.
#include <string>
#include <string_view>

#include "support/test_server.hpp"

namespace calvisk::test {

class ImageHost {
 public:
  static constexpr std::size_t kImageBytes = 4096;
  static constexpr std::size_t kSvgBytes = 1701;

  ImageHost();
  explicit ImageHost(TestServer::TlsTag);
  ImageHost(const ImageHost&) = delete;
  ImageHost& operator=(const ImageHost&) = delete;

  std::string url(std::string_view path) const { return server_.url(path); }
  std::string ca_file() const { return server_.ca_file(); }
  TestServer& server() { return server_; }

  // The bytes a fixed image route serves ("/png", "/jpeg", "/webp", "/gif").
  static std::string image_of(std::string_view path);

  void serve(const std::string& path, Reply reply);
  // The first `failures` requests of `path` get `failure`, every later one `success`.
  void flaky(const std::string& path, int failures, Reply failure, Reply success);

  // Requests of one path, in arrival order.
  std::vector<RecordedRequest> requests(std::string_view path) const;

 private:
  void add_fixed_routes();
  TestServer server_;
};

}  // namespace calvisk::test
