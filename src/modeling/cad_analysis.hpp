#pragma once
// The analysis of a picked CAD drawing: the drawing is hashed, copied into the modeling folder under its
// digest, and handed to the CAD normalizer, which writes a standard document and a recognition report
// into the digest's cache folder. The normalizer runs in a process group of its own, its output drained
// as it runs, and the whole group is killed when the time limit passes or the job is cancelled.
//
// Layout under the modeling folder: "source/<sha>.<ext>", "cache/<sha>/cad-document.json",
// "cache/<sha>/recognition-report.json", "reports/<stamp>-<sha12>.json".
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modeling/modeling_requests.hpp"

namespace calvisk {

class Folders;
class ModelingState;
class CadJobRegistry;
class TaskContext;

inline constexpr std::string_view kCadJobIdRequired = "CAD_JOB_ID_REQUIRED: 缺少分析任务ID";
inline constexpr std::string_view kCadPathNotSelected = "CAD_PATH_NOT_SELECTED: 请通过“选择CAD文件”按钮重新选择文件";
inline constexpr std::string_view kCadAnalysisTimeout = "CAD_ANALYSIS_TIMEOUT: CAD分析超过120秒，已停止";
inline constexpr std::string_view kCadOutputMissing = "CAD_OUTPUT_MISSING: 侧车未生成标准化文档或识别报告";
inline constexpr std::string_view kCadTaskEndedAbnormallyPrefix = "CAD分析任务异常结束: ";

// Blocks its thread for up to the time limit. The answer is {"jobId", "sha256", "sourceRef",
// "documentRef", "reportRef", "documentPath", "reportPath", "summary"} in that order. A stop of the
// calling task (TaskContext::current) stops the normalizer too.
std::expected<nlohmann::ordered_json, std::string> analyze_cad_file(ModelingState& state, const Folders& folders,
                                                                    const AnalyzeCadRequest& request);

// Registers the analysis of a call just accepted under its job id, on the call's task, so that a cancel
// reaches it before its body starts; the analysis takes that registration before its first check and lets
// it go as it ends, whichever way, and a cancelled one ends as any cancelled analysis does. A blank or
// busy id registers nothing (the analysis answers for it). The registration goes with the task if no
// analysis runs on it.
void accept_cad_analysis(CadJobRegistry& registry, TaskContext& task, std::string_view job_id);
// Lets go of the registration the calling task took at accept, for a call refused before any analysis ran
// (its request could not be read), so that its id is free by the time it is answered.
void release_accepted_cad_analysis();

// The command: the analysis on the calling task's own thread (it waits on a child for up to the time
// limit, so it stays off the blocking pool), with what escapes it answered as the task's failure.
std::expected<nlohmann::ordered_json, std::string> run_cad_analysis(ModelingState& state, const Folders& folders,
                                                                    AnalyzeCadRequest request);

}  // namespace calvisk
