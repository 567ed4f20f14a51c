/*
 * Keeps one process-wide slot for the history image being dragged. The set command checks the
 * page's payload and stores a record with two members, the get command reads it back and the clear
 * command empties it. All three reach the slot only through its guarded lock, and each answers its
 * own fixed text when the lock cannot be taken.
 */
#include "shell/history_drag_payload.hpp"

#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace calvisk {

namespace {

// The member as text when it is a string that is not blank.
const std::string* non_blank_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  // Blankness is judged on a trimmed copy, but the caller gets the untrimmed original; for
  // example, "  " gives null.
  return trim_unicode_white_space(text).empty() ? nullptr : &text;
}

}  // namespace

HistoryDragPayloadSlot& history_drag_payload_slot() {
  static HistoryDragPayloadSlot slot;
  return slot;
}

CommandResult set_history_drag_payload(HistoryDragPayloadSlot& slot, const nlohmann::json& payload) {
  const std::string* path = payload.is_object() ? non_blank_text(payload, "filePath") : nullptr;
  if (!path) return std::unexpected(std::string(kDragPathBlank));

  // The path as sent, blanks included: trimming served the blank test only.
  std::error_code ec;
  const std::filesystem::path file(*path);
  // A missing path, a directory, and an extension that mime_from_extension does not know are all
  // refused; passing the error code keeps is_regular_file from throwing.
  if (!std::filesystem::is_regular_file(file, ec) || !mime_from_extension(*path)) {
    return std::unexpected(std::string(kDragFileUnusable));
  }

  std::string file_name;
  // The name falls back from the page's fileName to the path's last component, then to
  // kDragDefaultFileName.
  if (const std::string* given = non_blank_text(payload, "fileName")) {
    file_name = *given;
  } else if (file.has_filename()) {
    file_name = file.filename().string();
  } else {
    file_name = std::string(kDragDefaultFileName);
  }
  nlohmann::json stored = {{"fileName", std::move(file_name)}, {"filePath", *path}};

  auto value = slot.value().lock();
  if (!value) return std::unexpected(std::string(kDragLockFailed));
  **value = stored;
  return stored;
}

CommandResult get_history_drag_payload(HistoryDragPayloadSlot& slot) {
  auto value = slot.value().lock();
  if (!value) return std::unexpected(std::string(kDragReadFailed));
  // An empty slot answers JSON null, not an error.
  return (**value).value_or(nlohmann::json());
}

CommandResult clear_history_drag_payload(HistoryDragPayloadSlot& slot) {
  auto value = slot.value().lock();
  if (!value) return std::unexpected(std::string(kDragClearFailed));
  (**value).reset();
  return nullptr;
}

}  // namespace calvisk
