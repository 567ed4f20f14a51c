#pragma once
// A loopback image relay of the PictShare kind, for the reference uploads: POST "/api/upload" with an
// application/x-www-form-urlencoded body, which it decodes itself (percent escapes, "+" as a space). A
// form of exactly the fields base64, format and uploadcode, in that order, whose base64 field is a data
// URL (or bare base64) of valid base64 is stored and answered
//   {"status":"ok","url":"/<first 16 hex of the content's SHA-256>.<format>","hash":..,"delete_url":..}
// with a relative address, as some relays answer. Anything else is refused with status "err" and a
// reason. A script replaces the next answers. Uploads are recorded with their decoded fields. Its HTTP
// server takes forms of at most 8 KiB; a larger upload needs a RawServer.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.hpp"

namespace calvisk::test {

struct RelayUpload {
  std::vector<std::pair<std::string, std::string>> fields;  // decoded, in the order sent
  std::string content;                                       // the decoded asset, when the form was good
  std::string content_type;                                  // the request's Content-Type
  bool had_authorization = false;
};

class ImageRelayPeer {
 public:
  ImageRelayPeer();
  explicit ImageRelayPeer(TestServer::TlsTag tls);
  ImageRelayPeer(const ImageRelayPeer&) = delete;
  ImageRelayPeer& operator=(const ImageRelayPeer&) = delete;

  std::string base_url() const { return server_.base_url(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::string ca_file() const { return server_.ca_file(); }
  TestServer& server() { return server_; }

  // The next `times` uploads are answered with `reply` (after being recorded).
  void script(Reply reply, int times = 1);
  std::vector<RelayUpload> uploads() const;

  // application/x-www-form-urlencoded decoding of one name or value.
  static std::string form_decode(std::string_view text);

 private:
  void install();
  Reply answer(const RecordedRequest& request);

  TestServer server_;
  mutable std::mutex mutex_;
  std::vector<Reply> scripts_;
  std::vector<RelayUpload> uploads_;
};

}  // namespace calvisk::test
