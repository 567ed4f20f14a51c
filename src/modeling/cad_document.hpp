#pragma once
// Loading the standard document of an analysis by its reference relative to the modeling folder. The
// reference may not leave the folder, neither by its own components nor through a link, and a document
// above 180 MiB is refused by its size on disk before a byte of it is read.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modeling/modeling_requests.hpp"

namespace calvisk {

class Folders;

inline constexpr std::uint64_t kCadDocumentLimit = 188'743'680;  // 180 MiB; the limit itself passes

inline constexpr std::string_view kDocumentRefInvalid = "CAD_DOCUMENT_REF_INVALID: 文档引用必须是项目内相对路径";
inline constexpr std::string_view kDocumentOutsideProject = "CAD_DOCUMENT_REF_OUTSIDE_PROJECT: 文档不在当前项目内";
inline constexpr std::string_view kDocumentTooLarge = "CAD_DOCUMENT_TOO_LARGE: 标准化文档超过180MB";

// The parsed document. `limit` is smaller in tests.
std::expected<nlohmann::json, std::string> load_cad_document(const Folders& folders,
                                                             const LoadCadDocumentRequest& request,
                                                             std::uint64_t limit = kCadDocumentLimit);

}  // namespace calvisk
