#pragma once
// The history image being dragged between windows: set when a drag starts, read by the page that gets
// the drop, cleared when the drag ends. Holds exactly {"fileName", "filePath"} of an existing image.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "shell/dispatcher.hpp"

namespace calvisk {

inline constexpr std::string_view kDragPathBlank = "生成历史图片路径不能为空";
inline constexpr std::string_view kDragFileUnusable = "生成历史图片文件不存在或格式不受支持";
inline constexpr std::string_view kDragLockFailed = "生成历史拖拽状态锁定失败";
inline constexpr std::string_view kDragReadFailed = "生成历史拖拽状态读取失败";
inline constexpr std::string_view kDragClearFailed = "生成历史拖拽状态清理失败";
inline constexpr std::string_view kDragDefaultFileName = "生成图片";

class HistoryDragPayloadSlot {
 public:
  Guarded<std::optional<nlohmann::json>>& value() { return value_; }

 private:
  Guarded<std::optional<nlohmann::json>> value_;
};

// The process's slot, empty at first use.
HistoryDragPayloadSlot& history_drag_payload_slot();

CommandResult set_history_drag_payload(HistoryDragPayloadSlot& slot, const nlohmann::json& payload);
CommandResult get_history_drag_payload(HistoryDragPayloadSlot& slot);
CommandResult clear_history_drag_payload(HistoryDragPayloadSlot& slot);

}  // namespace calvisk
