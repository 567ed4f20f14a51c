/*
 * Builds and performs the upload of one data URL to the image relay, with no credential sent.
 * relay_payload_size checks the base64 text and computes its decoded size without decoding it.
 * relay_upload_format takes the extension from the file name, and relay_upload_body lays out the
 * form as pieces that encode the data URL as it is sent. upload_reference_to_relay cuts the base
 * address down to its root and checks the size against kReferenceMaxBytes. It then posts the form
 * under one time limit and turns the JSON reply into url, hash and deleteUrl.
 */
#include "video/reference_relay.hpp"

#include <array>
#include <utility>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

constexpr std::string_view kUploadPath = "/api/upload";

// Value of a standard base64 character, a space standing for "+"; -1 for anything else.
constexpr std::array<int, 256> kBase64Values = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  values[static_cast<unsigned char>(' ')] = 62;
  return values;
}();

int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

std::expected<std::uint64_t, std::string> relay_payload_size(std::string_view data_url) {
  const auto comma = data_url.find(',');
  const std::string_view payload = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  const std::size_t n = payload.size();
  // Example: 8 characters ending in "==" give pad 2 and 8 / 4 * 3 - 2 = 4 bytes, while 7
  // characters fail here. An empty payload passes every check and gives 0, which the caller
  // refuses.
  if (n % 4 != 0) return std::unexpected(std::string(kRelayPayloadInvalid));
  std::size_t pad = 0;
  while (pad < 2 && pad < n && payload[n - 1 - pad] == '=') ++pad;
  // '=' maps to -1 in the table, so an '=' anywhere but the last two places fails this loop, and
  // so does a third trailing '='.
  for (std::size_t i = 0; i < n - pad; ++i) {
    if (base64_value(payload[i]) < 0) return std::unexpected(std::string(kRelayPayloadInvalid));
  }
  // The bits the padding leaves unused must be zero, so that each byte string has one accepted text.
  if (pad == 1 && (base64_value(payload[n - 2]) & 0x03) != 0) return std::unexpected(std::string(kRelayPayloadInvalid));
  // With two '=', the third-to-last character's 6 bits give only 2 bits to the last byte, hence
  // the 0x0F mask. With one '=', the second-to-last character has 2 unused bits, hence 0x03.
  if (pad == 2 && (base64_value(payload[n - 3]) & 0x0F) != 0) return std::unexpected(std::string(kRelayPayloadInvalid));
  return static_cast<std::uint64_t>(n / 4) * 3 - pad;
}

std::string relay_upload_format(std::string_view file_name) {
  const auto slash = file_name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (last == "..") return {};
  // Example: "Clip.MP4" gives "mp4"; "archive" and ".hidden" give "", because a dot at the start
  // does not count as an extension.
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string format(last.substr(dot + 1));
  // Only ASCII letters are lowered; other bytes pass through unchanged.
  for (char& c : format) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return format;
}

PiecesBody relay_upload_body(std::string_view data_url, std::string_view format, std::string_view upload_code) {
  PiecesBody body;
  body.content_type = "application/x-www-form-urlencoded";
  body.add("base64=");
  // The data URL may be some 70 MB of text: it is encoded as it goes out, never into a copy.
  body.add_form_encoded(data_url);
  // The two short fields are encoded into one string and sent as the last piece, after the
  // streamed data URL.
  std::string rest = "&format=";
  percent_encode(format, rest, EncodeSet::form_urlencoded, true);
  rest += "&uploadcode=";
  percent_encode(upload_code, rest, EncodeSet::form_urlencoded, true);
  body.add(std::move(rest));
  return body;
}

std::string relay_upload_form(std::string_view data_url, std::string_view format, std::string_view upload_code) {
  // Unlike the body above, this holds the whole encoded form in memory at once.
  return relay_upload_body(data_url, format, upload_code).joined();
}

std::expected<json, std::string> upload_reference_to_relay(VideoReferenceUploadRequest request,
                                                           const VideoProviderSettings& settings) {
  auto base = Url::parse(trim_unicode_white_space(request.base_url));
  if (!base) return std::unexpected(std::string(kRelayBaseInvalidPrefix) + base.error());
  // Plain http is allowed: nothing secret goes to the relay, and deployments may run it without TLS.
  if (base->scheme() != "http" && base->scheme() != "https") return std::unexpected(std::string(kRelaySchemeInvalid));
  // Query, fragment and path of the configured address are dropped. Any path it had is therefore
  // ignored: the upload always goes to kUploadPath at the host's root, and relative answers
  // resolve against that root.
  Url root = *base;
  root.set_query(std::nullopt);
  root.set_fragment(std::nullopt);
  root.set_path("/");
  Url upload = root;
  upload.set_path(kUploadPath);

  auto size = relay_payload_size(request.data_url);
  if (!size) return std::unexpected(std::move(size.error()));
  // This is checked before any connection, so a payload that decodes to nothing or to more than
  // kReferenceMaxBytes is refused without being sent.
  if (*size == 0 || *size > kReferenceMaxBytes) return std::unexpected(std::string(kRelayPayloadSizeInvalid));

  HttpRequest post;
  post.method = "POST";
  post.url = upload.href();
  // The body views the data URL, which `request` keeps until the exchange is over.
  post.body = relay_upload_body(request.data_url, relay_upload_format(request.file_name), request.upload_code);

  HttpOptions options = settings.http;
  // One limit for the whole exchange: connecting, sending and reading the reply.
  options.connect_timeout = settings.relay_total_limit;
  options.deadline = settings.relay_total_limit;
  options.redirects = RedirectPolicy{};
  bool headers_seen = false;
  HttpSink sink = HttpSink::memory(settings.reply_max_bytes);
  // The assignment's value is true, so the hook accepts the headers while recording that they
  // came; this decides below which prefix a failure gets.
  sink.on_headers = [&](int, const HttpHeaders&) { return headers_seen = true; };

  AmbientTask task;
  HttpResult reply = HttpClient{}.perform(post, options, sink, task.context().cancel_check());
  // Drops the pieces that view request.data_url once the exchange is over.
  post.body = NoBody{};
  if (!reply) {
    // Once headers arrived, or the reply ran past reply_max_bytes, the failure is reported as a
    // bad reply; otherwise it is reported as a failed upload.
    const bool read_failure = headers_seen || reply.error().kind == HttpErrorKind::TooLarge;
    return std::unexpected(std::string(read_failure ? kRelayReplyInvalidPrefix : kRelayUploadFailedPrefix) +
                           reply.error().message);
  }
  auto parsed = json_parse(reply->body);
  if (!parsed) return std::unexpected(std::string(kRelayReplyInvalidPrefix) + parsed.error());
  const json& value = *parsed;

  const auto member = [&](const char* key) -> const json* {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const json* status = member("status");
  const json* url = member("url");
  // Stored only on a 2xx status with status "ok" and a non-empty url string. Any other reply gives
  // the relay's own reason text when it has one.
  const bool stored = reply->status >= 200 && reply->status <= 299 && status && status->is_string() &&
                      status->get_ref<const std::string&>() == "ok" && url && url->is_string() &&
                      !url->get_ref<const std::string&>().empty();
  if (!stored) {
    const json* reason = member("reason");
    if (reason && reason->is_string()) return std::unexpected(reason->get<std::string>());
    return std::unexpected(std::string(kRelayUploadFailed));
  }
  auto address = Url::parse(url->get_ref<const std::string&>(), &root);
  if (!address) return std::unexpected(std::string(kRelayAddressInvalidPrefix) + address.error());
  const json* hash = member("hash");
  const json* delete_url = member("delete_url");
  // hash defaults to "" and deleteUrl to null when the relay leaves them out; values that are
  // present are passed on with whatever JSON type they have.
  return json{{"url", address->href()},
              {"hash", hash ? *hash : json("")},
              {"deleteUrl", delete_url ? *delete_url : json(nullptr)}};
}

}  // namespace calvisk
