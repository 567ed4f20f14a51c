#pragma once
// What both end-to-end programs check with: a failure counter that keeps going after a failed check (so
// that one run reports every fault), lenient member access on the pages' reports, a temporary HOME and a
// tiny real PNG.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace calvisk::e2e {

// A 3x2 RGBA image.
inline constexpr unsigned char kTinyPng[] = {
    137, 80,  78, 71, 13, 10,  26,  10,  0,   0,   0,   13,  73,  72,  68,  82,  0,   0,   0,
    3,   0,   0,  0,  2,  8,   6,   0,   0,   0,   157, 116, 102, 26,  0,   0,   0,   17,  73,
    68,  65,  84, 120, 156, 99, 248, 207, 192, 240, 31,  134, 25,  144, 57,  0,   155, 126, 11,
    245, 114, 176, 185, 60,  0,   0,   0,   0,   73,  69,  78,  68,  174, 66,  96,  130};

inline int failures = 0;

// Counts and prints a failed check, with what was seen when there is something to show.
inline void check(bool ok, const std::string& what, const nlohmann::json& got = nullptr) {
  if (ok) return;
  ++failures;
  std::cerr << "FAIL: " << what;
  if (!got.is_null()) std::cerr << " (got " << got.dump() << ")";
  std::cerr << "\n";
}

// The member `key`, or null when missing (so that a wrong report fails a check instead of throwing).
inline nlohmann::json get(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nlohmann::json() : *it;
}

// A new private folder "/tmp/<prefix>-XXXXXX"; nullopt, after saying why, when none can be made.
inline std::optional<std::filesystem::path> make_temp_home(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

inline void write_png(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
}

}  // namespace calvisk::e2e
