// The history's readers over arbitrary stored bytes, against their rules: the sidecar is read from its
// folder, from its ".bak" while it is missing, or from the legacy file beside the media (which alone is
// moved into the folder, with the media's name and path added); the metadata merge copies the row's nine
// keys and makes "generation"."storage" from the row; a record key is the SHA-256 of the path lower-cased
// with "\\?\" and backslashes gone; the pending listing lists a record only under its own key.
//
// Input: texts separated by NUL bytes: the sidecar, ".bak" and legacy bytes, a row and a base (JSON), a
// path text, and a pending record. The first byte says which of the three sidecar places hold a file.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "history/history_sidecar.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/save_folders.hpp"
#include "platform/fake/fake_folders.hpp"

using namespace calvisk;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::optional<json> parses(const std::optional<std::string_view>& bytes) {
  if (!bytes || bytes->size() > kSidecarReadLimit) return std::nullopt;
  auto value = json_parse(*bytes);
  return value ? std::optional<json>(std::move(*value)) : std::nullopt;
}

void place(const fs::path& file, std::optional<std::string_view> bytes) {
  if (!bytes) return;
  ::mkdir(file.parent_path().c_str(), 0777);  // the sidecars' folder; every other one is there
  fuzz::write_bytes(file, *bytes);
}

fs::path check_sidecar(std::uint8_t flags, std::string_view sidecar_bytes, std::string_view backup_bytes,
                       std::string_view legacy_bytes) {
  const fs::path media = fuzz::fresh_folder("media") / "img.final.PNG";
  if (flags & 8) fuzz::write_bytes(media, "image");
  const fs::path sidecar = history_sidecar_path(media), backup = history_sidecar_backup_path(media),
                 legacy = legacy_history_sidecar_path(media);
  FUZZ_CHECK(sidecar == media.parent_path() / ".history-metadata" / "img.final.PNG.history.json" &&
                 backup == media.parent_path() / ".history-metadata" / "img.final.PNG.history.json.bak" &&
                 legacy == media.parent_path() / "img.final.PNG.history.json",
             "sidecar places");
  const std::optional<std::string_view> in_folder = flags & 1 ? std::optional(sidecar_bytes) : std::nullopt;
  const std::optional<std::string_view> in_backup = flags & 2 ? std::optional(backup_bytes) : std::nullopt;
  const std::optional<std::string_view> beside = flags & 4 ? std::optional(legacy_bytes) : std::nullopt;
  place(sidecar, in_folder);
  place(backup, in_backup);
  place(legacy, beside);

  std::optional<json> expected = parses(in_folder);
  bool migrate = false;
  if (!expected && !in_folder) expected = parses(in_backup);
  if (!expected) {
    expected = parses(beside);
    migrate = expected.has_value() && !in_folder;
  }
  const auto read = read_history_sidecar(media);
  FUZZ_CHECK(read == expected, "the sidecar read is not the first readable place's document");

  if (migrate) {
    json stored = *expected;
    if (stored.is_object()) {
      stored["imageFileName"] = "img.final.PNG";
      stored["imageFilePath"] = media.string();
    }
    const auto moved = fuzz::read_bytes(sidecar);
    FUZZ_CHECK(moved && *moved == json_pretty(stored), "a legacy document was not moved into the folder");
    FUZZ_CHECK(!fs::exists(legacy) && !fs::exists(backup), "a moved document left its legacy file or a .bak");
  } else {
    FUZZ_CHECK(fuzz::read_bytes(sidecar) == in_folder && fuzz::read_bytes(backup) == in_backup &&
                   fuzz::read_bytes(legacy) == beside,
               "reading changed the sidecar's files");
  }
  return media;
}

void check_merge(const json& row, const json& base) {
  json expected = base.is_object() ? base : json::object();
  for (const char* key : {"id", "fileName", "filePath", "targetPath", "pendingSave", "historyIndexPending", "mime",
                          "size", "createdAt"}) {
    if (const json* value = json_member(row, key)) expected[key] = *value;
  }
  if (!expected["generation"].is_object()) expected["generation"] = json::object();
  if (!expected["generation"]["storage"].is_object()) expected["generation"]["storage"] = json::object();
  for (const char* key : {"fileName", "filePath", "targetPath", "pendingSave"}) {
    const json* value = json_member(row, key);
    expected["generation"]["storage"][key] = value ? *value : json(nullptr);
  }
  FUZZ_CHECK(merge_history_metadata(row, base) == expected, "the metadata merge breaks its rules");
}

void check_keys(std::string text) {
  if (text.starts_with("\x01repeat")) {  // the worst case of the prefix removal: many "\\?\" in a row
    std::string many;
    for (int i = 0; i < 400'000; ++i) many += "\\\\?\\";
    text = many + text.substr(7);
  }
  const fs::path path(text);
  const std::string normal = normalize_history_path(path);
  FUZZ_CHECK(is_valid_utf8(normal) && normal.find('\\') == std::string::npos, "a normalised path keeps a backslash");
  FUZZ_CHECK(normalize_history_path(fs::path(normal)) == normal, "normalising twice changes the text");
  const std::string key = history_record_key(path);
  FUZZ_CHECK(key == sha256_hex(normal), "a record key is not the SHA-256 of the normalised path");
  FUZZ_CHECK(history_record_key(fs::path("\\\\?\\" + text)) == key, "the verbatim prefix changes the key");
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  FUZZ_CHECK(history_record_key(fs::path(upper)) == key, "letter case changes the key");
  if (text.find('?') == std::string::npos) {  // else a slash could spell the verbatim prefix
    std::string slashes = text;
    std::ranges::replace(slashes, '/', '\\');
    FUZZ_CHECK(history_record_key(fs::path(slashes)) == key, "backslashes and slashes give different keys");
  }
}

// A record in the pending folder is listed under its own key only, with "missingFile" added.
void check_pending(std::string_view record_bytes, const fs::path& media) {
  const fs::path root = fuzz::PrivateFolder::path() / "pending-root";
  FakeFolders folders(root);
  const fs::path pending = pending_generated_dir(folders);
  // As a fresh tree would be once the records below are placed: the folders that hold them kept, all
  // else removed.
  static const std::string below = pending.lexically_relative(root).native();
  fuzz::clear_folder(root, {below + "/.records", below + "/.locations"});
  auto value = json_parse(record_bytes);
  std::string stored(record_bytes);
  if (value && value->is_object()) {
    (*value)["filePath"] = media.string();  // only ever a file of this harness
    stored = json_compact(*value);
  }
  const std::string key = value && value->is_object() ? history_record_key(media) : history_record_key(fs::path());
  place(pending / ".records" / (key + ".json"), stored);
  place(pending / ".records" / (key + ".JSON"), stored);
  place(pending / ".records" / "0000000000000000000000000000000000000000000000000000000000000000.json", stored);
  place(pending / ".locations" / (key + ".json"), stored);

  json expected = json::array();
  if (value && value->is_object()) {
    json row = *value;
    row["missingFile"] = !fs::is_regular_file(media);
    expected.push_back(row);
    if (fs::is_regular_file(media)) {
      if (auto sidecar = read_history_sidecar(media)) {
        json located = *value;
        located["metadata"] = *sidecar;
        located["recoveredLocation"] = true;
        expected.push_back(located);
      }
    }
  }
  for (int round = 0; round < 2; ++round) {  // a second listing: the save lock is still there
    auto rows = list_pending_history_body(folders);
    FUZZ_CHECK(rows.has_value(), "the pending listing failed");
    if (value && !value->is_object()) continue;  // the one case the rules leave open
    FUZZ_CHECK(*rows == expected, "the pending listing breaks its rules");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::string_view> parts;
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  for (;;) {
    const auto [head, tail] = fuzz::split_at_nul(rest);
    parts.push_back(head);
    if (tail.data() == nullptr || parts.size() == 7) break;
    rest = tail;
  }
  parts.resize(7);
  const fs::path media = check_sidecar(data[0], parts[0], parts[1], parts[2]);
  auto row = json_parse(parts[3]);
  auto base = json_parse(parts[4]);
  if (row && base) check_merge(*row, *base);
  check_keys(std::string(parts[5]));
  check_pending(parts[6], media);
  return 0;
}
