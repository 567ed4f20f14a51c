/*
 * Lists the provider's asset groups and assets by paging signed POSTs and flattening each element
 * into a row of fixed shape. list_cloud_assets checks the stored keys and the wanted group type,
 * then for each type runs page_through for groups and then for assets. page_through builds each
 * page body with cloud_list_body and sends it through call_cloud_asset_api. It reads items and
 * total with read_page and asks cloud_catalog_wants_next_page whether to go on. Every read tries
 * both the Pascal-case and camel-case spelling of a key, and any failed call ends the whole
 * listing with its text.
 */
#include "video/cloud_catalog.hpp"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "gateway/gateway_address.hpp"
#include "gateway/provider_response_parsing.hpp"
#include "net/http_client.hpp"
#include "session/session_scope.hpp"
#include "video/ark_signing.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The first of `keys` whose value is a text, even an empty one; other types are skipped.
std::string first_text(const json& element, std::initializer_list<std::string_view> keys) {
  // A non-object element, null included, gives an empty text for every key, which is how
  // cloud_asset_row handles a missing error object.
  if (!element.is_object()) return {};
  for (const std::string_view key : keys) {
    const auto it = element.find(std::string(key));
    if (it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// The value under `key` when present, else under `fallback`; null when neither is.
const json* member_or(const json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return nullptr;
  // A present key wins even when its value is null or of the wrong type; the fallback is tried
  // only when the key is absent.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  if (auto it = object.find(std::string(fallback)); it != object.end()) return &*it;
  return nullptr;
}

struct PageData {
  const json* items = nullptr;  // an array, or null when the page has none
  std::uint64_t total = 0;      // 0: not given
};

PageData read_page(const json& data) {
  PageData page;
  // A negative or non-integer total is ignored and leaves 0, which cloud_catalog_wants_next_page
  // treats as no total given.
  if (const json* total = member_or(data, "TotalCount", "totalCount")) {
    if (total->is_number_unsigned()) page.total = total->get<std::uint64_t>();
    else if (total->is_number_integer() && total->get<std::int64_t>() >= 0) page.total = total->get<std::uint64_t>();
  }
  if (const json* items = member_or(data, "Items", "items"); items && items->is_array()) page.items = items;
  return page;
}

std::string http_failure_cause(const HttpError& error) { return error.message; }

template <class Row>
std::expected<void, std::string> page_through(const VideoProviderSettings& settings,
                                              const VideoMasterCredentials& credentials, std::string_view action,
                                              std::string_view group_type, ordered_json& rows, Row make_row) {
  // Pages are numbered from 1. Rows are appended as each page arrives; if a later page fails, the
  // caller answers only the error and not the partly filled array.
  for (std::uint64_t page = 1;; ++page) {
    auto data = call_cloud_asset_api(settings, credentials, action,
                                     cloud_list_body(action, group_type, page, credentials.project_name));
    if (!data) return std::unexpected(std::move(data.error()));
    const PageData read = read_page(*data);
    const std::size_t count = read.items ? read.items->size() : 0;
    if (read.items) {
      for (const json& element : *read.items) rows.push_back(make_row(element, group_type));
    }
    if (!cloud_catalog_wants_next_page(count, page, read.total)) return {};
  }
}

}  // namespace

json cloud_list_body(std::string_view action, std::string_view group_type, std::uint64_t page,
                     std::string_view project_name) {
  // Built as an unordered json, whose members are written in key order, so the signed bytes do not
  // depend on insertion order. Only ListAssets filters by status.
  json filter = {{"GroupType", group_type}};
  if (action == kCloudListAssetsAction) filter["Statuses"] = json::array({"Active", "Processing", "Failed"});
  return json{{"Filter", std::move(filter)},
              {"PageNumber", page},
              {"PageSize", kCloudPageSize},
              {"ProjectName", project_name},
              {"SortBy", "CreateTime"},
              {"SortOrder", "Desc"}};
}

ordered_json cloud_group_row(const json& element, std::string_view group_type) {
  std::string type = first_text(element, {"GroupType", "groupType"});
  // An element without a text group type, or with an empty one, keeps the requested type.
  if (type.empty()) type = group_type;
  ordered_json row = ordered_json::object();
  row["id"] = first_text(element, {"Id", "id"});
  row["name"] = first_text(element, {"Name", "name", "Title", "title"});
  row["description"] = first_text(element, {"Description", "description"});
  row["groupType"] = std::move(type);
  row["projectName"] = first_text(element, {"ProjectName", "projectName"});
  return row;
}

ordered_json cloud_asset_row(const json& element, std::string_view group_type) {
  static const json kNone;
  const json* error = member_or(element, "Error", "error");
  // A missing or non-object error falls back to a null value, for which first_text gives an empty
  // code and message.
  const json& error_object = error && error->is_object() ? *error : kNone;
  ordered_json row = ordered_json::object();
  row["id"] = first_text(element, {"Id", "id"});
  row["name"] = first_text(element, {"Name", "name"});
  row["groupId"] = first_text(element, {"GroupId", "groupId"});
  row["groupType"] = group_type;
  row["assetType"] = first_text(element, {"AssetType", "assetType"});
  row["status"] = first_text(element, {"Status", "status"});
  row["previewUrl"] = first_text(element, {"URL", "Url", "url"});
  row["projectName"] = first_text(element, {"ProjectName", "projectName"});
  row["errorCode"] = first_text(error_object, {"Code", "code"});
  row["errorMessage"] = first_text(error_object, {"Message", "message"});
  return row;
}

// With a total of 250, the first two pages of 100 each go on, since 100 and 200 are below 250, and
// the third page, holding 50, stops. With a total of 200, the second page stops at once because 2
// × 100 ≥ 200, which saves a call. With no total, only a short page or page 100 ends the paging.
bool cloud_catalog_wants_next_page(std::size_t items, std::uint64_t page, std::uint64_t total) {
  if (items < kCloudPageSize) return false;
  if (page >= kCloudMaxPages) return false;
  return !(total > 0 && page * kCloudPageSize >= total);
}

std::expected<json, std::string> call_cloud_asset_api(const VideoProviderSettings& settings,
                                                       const VideoMasterCredentials& credentials,
                                                       std::string_view action, const json& body) {
  // These exact bytes are both signed and sent, so the body must not be written out again between
  // the two steps.
  std::string bytes = json_compact(body);
  const ArkSignature signature =
      sign_ark_request(credentials, settings.cloud_asset_host, action, bytes, std::chrono::system_clock::now());

  HttpRequest request;
  request.method = "POST";
  // The query repeats the canonical request's Action and Version, encoded the same way, so what is
  // sent matches what was signed.
  request.url = "https://" + settings.cloud_asset_host + "/?Action=";
  percent_encode_into(action, request.url, false);
  request.url += "&Version=";
  percent_encode_into(kArkApiVersion, request.url, false);
  request.headers = {
      {"content-type", std::string(kArkContentType)},
      {"host", settings.cloud_asset_host},
      {"x-date", signature.x_date},
      {"x-content-sha256", signature.x_content_sha256},
      {"authorization", signature.authorization, true},
  };
  // The content type is among the headers above, in the signed order.
  request.body = BytesBody{std::move(bytes), {}};

  HttpOptions options = settings.http;
  options.connect_timeout = settings.catalog_connect_limit;
  options.deadline = settings.catalog_request_limit;
  options.redirects = RedirectPolicy{};
  // Exactly the signed headers: an unsigned one of the library's own could fail the provider's check.
  options.only_request_headers = true;
  // Set once the reply's headers arrive. A failure after that point, or a reply that is too large,
  // is reported as a read failure rather than a call failure.
  bool headers_seen = false;
  HttpSink sink = HttpSink::memory(settings.reply_max_bytes);
  sink.on_headers = [&](int, const HttpHeaders&) { return headers_seen = true; };

  AmbientTask task;
  HttpResult reply = HttpClient{}.perform(request, options, sink, task.context().cancel_check());
  if (!reply) {
    const bool read_failure = headers_seen || reply.error().kind == HttpErrorKind::TooLarge;
    return std::unexpected(std::string(read_failure ? kCloudReadFailedPrefix : kCloudCallFailedPrefix) +
                           http_failure_cause(reply.error()));
  }
  const auto status = static_cast<std::uint16_t>(reply->status);
  auto parsed = json_parse(replace_invalid_utf8(reply->body));
  // An unparsable body reports the HTTP status in the failure text, whatever that status was.
  if (!parsed) {
    return std::unexpected(std::string(kCloudInvalidJsonPrefix) + std::to_string(status) +
                           std::string(kCloudInvalidJsonSuffix));
  }
  const json& value = *parsed;
  // A provider error is recognised in the body at any status, even 2xx. Success also needs no
  // lower-case "error" member and a 2xx status.
  const bool provider_error =
      value.contains(json::json_pointer("/ResponseMetadata/Error")) || (value.is_object() && value.contains("Error"));
  const bool success = !provider_error && !(value.is_object() && value.contains("error")) && status >= 200 &&
                       status <= 299;
  if (!success) return std::unexpected(extract_provider_error(action, status, value));
  if (value.is_object()) {
    if (auto it = value.find("Result"); it != value.end()) return *it;
  }
  return std::move(*parsed);
}

std::expected<ordered_json, std::string> list_cloud_assets(const VideoCredentialsStore& store,
                                                           const VideoProviderSettings& settings,
                                                           const VideoMasterCloudCatalogRequest& request) {
  auto credentials = read_video_credentials_file(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // The keys are checked only after trimming, but the untrimmed values are what get signed.
  if (trim_unicode_white_space(credentials->access_key_id).empty() ||
      trim_unicode_white_space(credentials->secret_access_key).empty()) {
    return std::unexpected(std::string(kCloudAccessKeysMissing));
  }

  std::vector<std::string_view> group_types;
  // An absent group type, or one that is only white space, lists both types in a fixed order.
  // Anything else must match one type exactly after trimming.
  const std::string_view wanted = request.group_type ? trim_unicode_white_space(*request.group_type) : "";
  if (wanted.empty()) {
    group_types = {kCloudGroupLivenessFace, kCloudGroupAigc};
  } else if (wanted == kCloudGroupLivenessFace || wanted == kCloudGroupAigc) {
    group_types = {wanted};
  } else {
    return std::unexpected(std::string(kCloudGroupTypeInvalid));
  }

  // Every call of one listing goes to the same host, one after another: they share a connection.
  VideoProviderSettings listing = settings;
  // A fresh pool belongs to this listing only and replaces any pool in the passed settings, so the
  // listing's calls share connections with each other.
  listing.http.connections = std::make_shared<HttpConnectionPool>();
  ordered_json groups = ordered_json::array();
  ordered_json assets = ordered_json::array();
  // For each type, groups are listed before assets, so with both types the calls run LivenessFace
  // groups, LivenessFace assets, AIGC groups, then AIGC assets.
  for (const std::string_view type : group_types) {
    if (auto listed = page_through(listing, *credentials, kCloudListGroupsAction, type, groups, cloud_group_row);
        !listed) {
      return std::unexpected(std::move(listed.error()));
    }
    if (auto listed = page_through(listing, *credentials, kCloudListAssetsAction, type, assets, cloud_asset_row);
        !listed) {
      return std::unexpected(std::move(listed.error()));
    }
  }
  ordered_json catalog = ordered_json::object();
  catalog["groups"] = std::move(groups);
  catalog["assets"] = std::move(assets);
  catalog["projectName"] = credentials->project_name;
  return catalog;
}

}  // namespace calvisk
