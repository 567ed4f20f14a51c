#include "imagegen/reference_images.hpp"

#include "gateway/gateway_text.hpp"
#include "imagegen/imagegen_texts.hpp"

namespace calvisk {

using nlohmann::json;

std::expected<std::vector<RequestImage>, std::string> parse_request_images(const json& request, ReferenceUse use, std::uint64_t total_limit) {
  std::vector<RequestImage> images;
  if (!request.is_object()) return images;
  const auto list = request.find("images");
  if (list == request.end() || !list->is_array()) return images;

  std::uint64_t total = 0;
  const std::size_t count = std::min(list->size(), kMaxReferenceImages);
  for (std::size_t i = 0; i < count; ++i) {
    const json& element = (*list)[i];
    if (!element.is_object()) continue;
    std::string name = "input_" + std::to_string(i + 1) + ".png";
    if (const auto given = element.find("name"); given != element.end() && given->is_string() &&
                                                  !gateway_text::is_blank(given->get_ref<const std::string&>())) {
      name = given->get<std::string>();
    }
    const auto data_member = element.contains("dataUrl") ? element.find("dataUrl") : element.find("data_url");
    if (data_member == element.end() || !data_member->is_string()) continue;
    const std::string& data = data_member->get_ref<const std::string&>();
    if (gateway_text::is_blank(data)) continue;

    auto decoded = decode_image_data_url(data, name);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    total += decoded->bytes.size();
    if (!use.bytes) std::string().swap(decoded->bytes);
    if (!use.base64) decoded->base64 = {};
    images.push_back(std::move(*decoded));
    if (total > total_limit) return std::unexpected(std::string(kReferenceTotalTooLarge));
  }
  return images;
}

}  // namespace calvisk
