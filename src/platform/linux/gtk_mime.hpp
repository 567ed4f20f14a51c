// Content types by file extension, for the bundled pages and the local files the pages load.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace calvisk::gtk {

// Maps a path's extension to a content type, falling back to application/octet-stream; for example
// "assets/App.JS" has its last slash at 6 and its dot after it, giving "JS", lowercased to "js",
// so "text/javascript; charset=utf-8".
inline std::string_view content_type_for(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // No dot, or a last dot that sits in a directory name (in "a.b/c" the dot is at 1 and the slash
  // at 3), means there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Takes everything after the last dot and lowercases it byte by byte, so the match ignores ASCII
  // case; a trailing dot leaves an empty extension that no entry matches.
  std::string ext(path.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"json", "application/json"},
      {"map", "application/json"},          {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},             {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"webp", "image/webp"},
      {"bmp", "image/bmp"},                 {"ico", "image/x-icon"},
      {"avif", "image/avif"},               {"tif", "image/tiff"},
      {"tiff", "image/tiff"},               {"woff", "font/woff"},
      {"woff2", "font/woff2"},              {"ttf", "font/ttf"},
      {"otf", "font/otf"},                  {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},                 {"webm", "video/webm"},
      {"mov", "video/quicktime"},           {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                 {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},          {"obj", "text/plain; charset=utf-8"},
  };
  // The table is scanned in order and the first equal entry wins.
  for (const auto& e : table) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace calvisk::gtk
