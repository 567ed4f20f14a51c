/*
 * Implements the relay's one route. install() binds POST /api/upload to answer(), which splits and
 * decodes the form, checks it, records the upload, and then returns the oldest queued script or
 * else its own verdict. Scripts and recorded uploads are shared with test threads under mutex_:
 * script() appends to the queue and uploads() returns a copy of the record.
 */
#include "support/image_relay_peer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace calvisk::test {
namespace {

using nlohmann::json;

// Gives the value of one hexadecimal digit in either case, or -1, which form_decode takes as "not
// an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict padded standard base64 through OpenSSL; false for anything else.
bool decode_base64(const std::string& text, std::string& out) {
  // Only whole 4-character groups made of base64 alphabet characters reach OpenSSL. An empty text
  // passes and decodes to nothing, and answer() refuses that case.
  if (text.size() % 4 != 0) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  }
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts 3 bytes for every group, padding included, so the '=' signs are taken
  // off: "QQ==" gives n = 3 and pad = 2, leaving one byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

Reply json_reply(int status, const json& body) {
  return Reply{.status = status, .body = body.dump(), .content_type = "application/json"};
}

}  // namespace

ImageRelayPeer::ImageRelayPeer() { install(); }
ImageRelayPeer::ImageRelayPeer(TestServer::TlsTag tls) : server_(tls) { install(); }

void ImageRelayPeer::install() {
  server_.route("POST", "/api/upload", [this](const RecordedRequest& request) { return answer(request); });
}

void ImageRelayPeer::script(Reply reply, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_.push_back(reply);
}

std::vector<RelayUpload> ImageRelayPeer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

// A "+" becomes a space and a "%" followed by two hex digits becomes that byte. A "%" without two
// hex digits after it is copied as is, so "a%2Bb+c%zz" gives "a+b c%zz".
std::string ImageRelayPeer::form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Reply ImageRelayPeer::answer(const RecordedRequest& request) {
  RelayUpload upload;
  upload.content_type = request.header("content-type").value_or("");
  upload.had_authorization = request.header("authorization").has_value();
  std::size_t start = 0;
  const std::string& body = request.body;
  // Splits on "&" without skipping empty pairs: a trailing "&" adds a field with an empty name and
  // value, a pair with no "=" gets an empty value, and an empty body yields no fields.
  while (start <= body.size() && !body.empty()) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view pair(body.data() + start, end - start);
    const auto eq = pair.find('=');
    upload.fields.emplace_back(form_decode(pair.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    start = end + 1;
  }

  std::string reason;
  std::string format;
  // The Content-Type must match exactly, so one carrying a charset parameter is refused as not a
  // form.
  if (upload.content_type != "application/x-www-form-urlencoded") {
    reason = "not a form";
  } else if (upload.fields.size() != 3 || upload.fields[0].first != "base64" || upload.fields[1].first != "format" ||
             upload.fields[2].first != "uploadcode") {
    reason = "fields must be base64, format, uploadcode";
  } else {
    const std::string& data = upload.fields[0].second;
    const auto comma = data.find(',');
    // Everything up to the first comma (a data URL's header) is dropped; bare base64 has no comma
    // and is taken whole.
    const std::string payload = comma == std::string::npos ? data : data.substr(comma + 1);
    if (!decode_base64(payload, upload.content) || upload.content.empty()) reason = "invalid base64";
    format = upload.fields[1].second;
  }

  Reply scripted;
  bool has_script = false;
  {
    std::lock_guard lock(mutex_);
    uploads_.push_back(upload);
    if (!scripts_.empty()) {
      scripted = scripts_.front();
      scripts_.erase(scripts_.begin());
      has_script = true;
    }
  }
  if (has_script) return scripted;
  if (!reason.empty()) return json_reply(200, {{"status", "err"}, {"reason", reason}});

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(upload.content.data()), upload.content.size(), digest);
  std::string hash;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hash += two;
  }
  // The name is the first 16 hex digits of the content's SHA-256, with the format as its extension
  // (none when the format is empty); the delete address uses the first 24 digits.
  const std::string name = hash.substr(0, 16) + (format.empty() ? "" : "." + format);
  return json_reply(200, {{"status", "ok"},
                          {"url", "/" + name},
                          {"hash", hash.substr(0, 16)},
                          {"delete_url", "/delete_" + hash.substr(0, 24) + "/" + name}});
}

}  // namespace calvisk::test
