#include "imagegen/reference_images.hpp"

#include <memory>

#include "gateway/gateway_text.hpp"
#include "imagegen/imagegen_texts.hpp"

namespace calvisk {

using nlohmann::json;

namespace {

// What one element of "images" offers, however the request was read.
struct ElementImage {
  std::optional<std::string> name;          // a "name" that is a text and not blank
  std::string_view data_url;                // the chosen member's text, decoded
  std::shared_ptr<const void> data_source;  // what `data_url` views when the image must hold it
};

// The rules of both readers, once. `element_at(i)` reads the i-th element: none when it is no object or
// its chosen member is no text.
template <class ElementAt>
std::expected<std::vector<RequestImage>, std::string> collect_images(std::size_t elements, ElementAt&& element_at,
                                                                     ReferenceUse use, std::uint64_t total_limit) {
  std::vector<RequestImage> images;
  std::uint64_t total = 0;
  const std::size_t count = std::min(elements, kMaxReferenceImages);
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<ElementImage> element = element_at(i);
    if (!element || gateway_text::is_blank(element->data_url)) continue;
    const std::string name = element->name ? std::move(*element->name) : "input_" + std::to_string(i + 1) + ".png";

    auto decoded = decode_image_data_url(element->data_url, name);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    total += decoded->bytes.size();
    if (!use.bytes) std::string().swap(decoded->bytes);
    if (use.base64) {
      decoded->base64_source = std::move(element->data_source);
    } else {
      decoded->base64 = {};
    }
    images.push_back(std::move(*decoded));
    if (total > total_limit) return std::unexpected(std::string(kReferenceTotalTooLarge));
  }
  return images;
}

}  // namespace

std::expected<std::vector<RequestImage>, std::string> parse_request_images(const json& request, ReferenceUse use, std::uint64_t total_limit) {
  if (!request.is_object()) return std::vector<RequestImage>{};
  const auto list = request.find("images");
  if (list == request.end() || !list->is_array()) return std::vector<RequestImage>{};

  return collect_images(list->size(), [&](std::size_t i) -> std::optional<ElementImage> {
    const json& element = (*list)[i];
    if (!element.is_object()) return std::nullopt;
    ElementImage out;
    if (const auto given = element.find("name"); given != element.end() && given->is_string() &&
                                                  !gateway_text::is_blank(given->get_ref<const std::string&>())) {
      out.name = given->get<std::string>();
    }
    const auto data_member = element.contains("dataUrl") ? element.find("dataUrl") : element.find("data_url");
    if (data_member == element.end() || !data_member->is_string()) return std::nullopt;
    out.data_url = data_member->get_ref<const std::string&>();
    return out;
  }, use, total_limit);
}

ImageRequestText split_image_request(const JsonArgsText& text, JsonTextValue request) {
  ImageRequestText out{json(), RequestImagesText{text, std::nullopt}};
  if (!request.is_object()) {
    out.rest = request.to_json();
    return out;
  }
  out.rest = json::object();
  auto& members = out.rest.get_ref<json::object_t&>();
  // In the order written, a later repeat replacing an earlier one, as a parse of the whole would.
  for (auto& [key, value] : request.members()) {
    if (key == "images") {
      out.images.images = value;
    } else {
      members.insert_or_assign(std::move(key), value.to_json());
    }
  }
  return out;
}

std::expected<std::vector<RequestImage>, std::string> parse_request_images(const RequestImagesText& request, ReferenceUse use,
                                                                           std::uint64_t total_limit) {
  if (!request.images || !request.images->is_array()) return std::vector<RequestImage>{};
  const std::vector<JsonTextValue> elements = request.images->elements();
  // One holder of the message text for all the images that view it.
  const auto text = std::make_shared<const JsonArgsText>(request.text);

  return collect_images(elements.size(), [&](std::size_t i) -> std::optional<ElementImage> {
    const JsonTextValue element = elements[i];
    if (!element.is_object()) return std::nullopt;
    // The last of a repeated key counts, as in the parsed request.
    std::optional<JsonTextValue> name, camel, snake;
    for (const auto& [key, value] : element.members()) {
      if (key == "name") {
        name = value;
      } else if (key == "dataUrl") {
        camel = value;
      } else if (key == "data_url") {
        snake = value;
      }
    }
    ElementImage out;
    if (name) {
      if (auto given = name->string(); given && !gateway_text::is_blank(*given)) out.name = std::move(*given);
    }
    const std::optional<JsonTextValue>& data = camel ? camel : snake;
    if (!data || data->text().front() != '"') return std::nullopt;
    const std::string_view written = data->text().substr(1, data->text().size() - 2);
    if (written.find('\\') == std::string_view::npos) {
      out.data_url = written;  // the text says exactly what the page sent
      out.data_source = text;
    } else {
      auto decoded = std::make_shared<const std::string>(*data->string());
      out.data_url = *decoded;
      out.data_source = std::move(decoded);
    }
    return out;
  }, use, total_limit);
}

}  // namespace calvisk
