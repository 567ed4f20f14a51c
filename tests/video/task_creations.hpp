#pragma once
// Plain, valid task creations of each provider, for tests that care how the creation goes rather than
// what it asks for.
#include <filesystem>

#include "video/grok_tasks.hpp"
#include "video/h3_tasks.hpp"
#include "video/newdance_tasks.hpp"

namespace calvisk::test {

inline NewdanceVideoGenerationCreateRequest newdance_create() {
  NewdanceVideoGenerationCreateRequest r;
  r.access_token = "t";
  r.user_id = "1024";
  r.model = "doubao-seedance-1-0-pro";
  r.prompt = "p";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 5;
  return r;
}

inline GrokVideoGenerationCreateRequest grok_create() {
  GrokVideoGenerationCreateRequest r;
  r.access_token = "t";
  r.user_id = "1024";
  r.model = "grok-imagine-video";
  r.prompt = "p";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 6;
  r.reference_images = {{"https://oss.example/a.png"}};
  return r;
}

inline H3VideoGenerationCreateRequest h3_create(const std::filesystem::path& folder) {
  H3VideoGenerationCreateRequest r;
  r.model = "MiniMax-H3";
  r.prompt = "p";
  r.mode = "text";
  r.ratio = "16:9";
  r.resolution = "768P";
  r.duration = 5;
  r.output_dir = folder.string();
  return r;
}

}  // namespace calvisk::test
