#pragma once
// The image generation subsystem's fixed texts: the answers the pages branch on, the failure texts of
// its own steps and the lines it writes to standard error.
#include <string_view>

namespace calvisk {

// Reading the request.
inline constexpr std::string_view kGenerationBodyMissing = "生成参数不能为空";
inline constexpr std::string_view kGenerationModelMissing = "生成模型不能为空";
inline constexpr std::string_view kDefaultGenerationPrompt = "根据输入图片生成高质量家装效果图";
inline constexpr std::string_view kReferenceTotalTooLarge = "参考图总大小不能超过 128 MB";

// The command.
inline constexpr std::string_view kGenerationQueueUnavailable = "图片生成队列不可用";
inline constexpr std::string_view kCommandDeadlinePrefix = "GENERATION_UNKNOWN:生成任务达到";
inline constexpr std::string_view kCommandDeadlineSuffix = "秒总时限，结果状态未知；为避免重复计费不会自动重新生成。";
// A generation stopped by something other than its session or its deadline (the task itself cancelled).
inline constexpr std::string_view kGenerationAbandoned = "GENERATION_UNKNOWN:生成任务已中止，结果状态未知";

// The multipart edit of the gpt-image route.
inline constexpr std::string_view kMultipartDeadlinePrefix = "GENERATION_UNKNOWN:生成任务超过";
inline constexpr std::string_view kMultipartDeadlineSuffix = "秒总时限，结果状态未知；endpoint=";
inline constexpr std::string_view kMultipartInterrupted =
    "GENERATION_UNKNOWN:NewAPI multipart 请求连接中断，结果状态未知；endpoint=";
inline constexpr std::string_view kMultipartRequestFailedPrefix = "NewAPI multipart 请求失败: ";

// Result extraction.
inline constexpr std::string_view kNoExtractableImage =
    "RESULT_RECEIVE_FAILED:生成接口返回成功，但响应中没有可提取的图片；为避免重复计费，不会自动重新生成。";
inline constexpr std::string_view kImageFieldsUnusable =
    "RESULT_RECEIVE_FAILED:生成接口已返回图片字段，但图片数据下载、解码或格式校验失败。";

// Style analysis.
inline constexpr std::string_view kStyleModelMissing = "风格分析模型不能为空";
inline constexpr std::string_view kStylePromptMissing = "风格分析提示词不能为空";
inline constexpr std::string_view kStyleImageMissing = "请先上传装修风格参考图";

// What stands in a failure text wherever the session's access token stood.
inline constexpr std::string_view kRedactedSecret = "[REDACTED]";

// Standard error.
inline constexpr std::string_view kTimingLogUnavailable = "Image timing log unavailable; generation continues";
inline constexpr std::string_view kTimingMarkerUnavailable = "Image generation marker unavailable";
inline constexpr std::string_view kTimingLockUnavailable = "Timing log lock unavailable";
inline constexpr std::string_view kDiagnosticNoFolder =
    "Image request diagnostic unavailable: application data directory";
inline constexpr std::string_view kDiagnosticSavedPrefix = "Image request diagnostic saved: ";
inline constexpr std::string_view kDiagnosticNotSaved =
    "Image request diagnostic could not be saved; original failure retained";
inline constexpr std::string_view kDiagnosticTooLarge = "Diagnostic request exceeds size limit";

}  // namespace calvisk
