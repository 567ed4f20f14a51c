/*
 * Opens an asset: the path is checked for form, placed in the scope, and then opened beneath the
 * located base, with each open failure mapped onto a refusal.
 */
#include "platform/asset_resolver.hpp"

namespace calvisk {

std::expected<std::unique_ptr<AssetFile>, AssetRefusal> AssetResolver::open(std::string_view path) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::unexpected(AssetRefusal::BadAddress);
  }
  const auto place = scope_.locate(std::filesystem::path(path));
  if (!place) return std::unexpected(AssetRefusal::OutsideScope);
  // The hook runs between placing and opening the path.
  if (before_open_) before_open_();
  auto file = files_.open_beneath(place->base, place->relative);
  if (file) return std::move(*file);
  // A link met on the way reports OutsideScope; every other failure means NotFound.
  switch (file.error()) {
    case AssetOpenFailure::Link:
      return std::unexpected(AssetRefusal::OutsideScope);
    case AssetOpenFailure::Missing:
    case AssetOpenFailure::NotRegular:
    case AssetOpenFailure::Unreadable:
      break;
  }
  return std::unexpected(AssetRefusal::NotFound);
}

}  // namespace calvisk
