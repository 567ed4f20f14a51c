/*
 * Runs one CAD analysis from an accepted call to its answer. accept_cad_analysis parks a reserved
 * job in the task's AcceptedCadJob. analyze_cad_file takes that job or reserves its own, checks
 * the drawing against the approved paths, hashes it and makes the source, cache and report
 * folders. Under a per-drawing lock it then copies the drawing and runs the normalizer. A
 * JobRegistration holds the job's registry entry until the normalizer ends or the analysis
 * returns, so a cancel by job id reaches the work until then. run_cad_analysis turns escaping
 * exceptions into an answer.
 */
#include "modeling/cad_analysis.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/json_large.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "core/task_context.hpp"
#include "core/text.hpp"
#include "modeling/cad_files.hpp"
#include "modeling/cad_sidecar.hpp"
#include "modeling/local_stamp.hpp"
#include "modeling/modeling_state.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"
#include "platform/process.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr CadFileTexts kAnalysisTexts{"CAD_FILE_INVALID: ", "CAD_FILE_INVALID: "};
constexpr std::string_view kOpenFailedPrefix = "打开CAD文件失败: ";
constexpr std::string_view kReadFailedPrefix = "读取CAD文件失败: ";
constexpr std::string_view kSourceFolderFailedPrefix = "创建CAD源文件目录失败: ";
constexpr std::string_view kCacheFolderFailedPrefix = "创建CAD缓存目录失败: ";
constexpr std::string_view kReportFolderFailedPrefix = "创建CAD报告目录失败: ";
constexpr std::string_view kCopyFailedPrefix = "复制CAD源文件失败: ";
constexpr std::string_view kCopySaveFailedPrefix = "保存CAD源文件失败: ";
constexpr std::string_view kStartFailedPrefix = "CAD_SIDECAR_START_FAILED: ";
constexpr std::string_view kFailedPrefix = "CAD_ANALYSIS_FAILED(";
constexpr std::string_view kReportReadFailedPrefix = "读取CAD识别报告失败: ";
constexpr std::string_view kReportNotJsonPrefix = "CAD识别报告JSON无效: ";
constexpr std::string_view kReportSaveFailedPrefix = "保存CAD识别报告失败: ";
constexpr std::string_view kOldOutputFailedPrefix = "清理CAD旧分析结果失败: ";

constexpr std::string_view kDocumentName = "cad-document.json";
constexpr std::string_view kReportName = "recognition-report.json";
// Hashing reads 1 MiB at a time, so a stop is noticed within one block.
constexpr std::size_t kHashBlock = 1'048'576;
// A forced stop leaves the exit status a shell shows for a killed program.
constexpr int kStoppedExitCode = 128 + 9;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail(std::string_view prefix, std::string_view cause) {
  return std::unexpected(std::string(prefix) + std::string(cause));
}

// For example, failed_text(137, "") gives "CAD_ANALYSIS_FAILED(137): ".
std::string failed_text(int code, std::string_view detail) {
  return std::string(kFailedPrefix) + std::to_string(code) + "): " + std::string(detail);
}

// The task's stop condition, or never outside a task.
CancelCheck task_stop() {
  // The check keeps a raw pointer, so it must not outlive the task it was made on.
  TaskContext* ctx = TaskContext::current();
  if (!ctx) return [] { return false; };
  return [ctx] { return ctx->stop_requested(); };
}

std::expected<std::string, std::string> hash_file(const std::filesystem::path& path, const CancelCheck& stop) {
  auto file = open_for_reading(path);
  if (!file) return fail(kOpenFailedPrefix, file.error().system_text());
  std::vector<std::uint8_t> block(kHashBlock);
  Sha256 digest;
  for (std::uint64_t offset = 0;;) {
    const long long n = file->view().read_some(offset, block);
    // A failed read is answered with errno's text.
    if (n < 0) return fail(kReadFailedPrefix, std::strerror(errno));
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    digest.update(ByteView(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n))));
    // A stop is checked after each block and answered as the forced-stop code, the same text a
    // killed normalizer gives.
    if (stop()) return fail(failed_text(kStoppedExitCode, ""));
  }
  std::string hex;
  append_hex_lower(digest.finish(), hex);
  return hex;
}

// A folder below the modeling folder, made beneath the project folder and never through a link.
std::expected<Folder, std::string> make_folder(const Folders& folders, const AnalyzeCadRequest& request,
                                               const std::filesystem::path& below, std::string_view prefix) {
  auto made = make_module_folder(folders, request.output_dir, request.project_name, below);
  if (!made) return fail(prefix, made.error().system_text());
  return std::move(*made);
}

// The content-addressed copy: written under a temporary name, flushed, then renamed, so a copy under the
// final name is always whole (later analyses trust it without looking). Only a regular file of its own
// counts as the copy; anything else at its name is replaced.
std::expected<void, std::string> ensure_source_copy(const std::filesystem::path& drawing, const Folder& folder,
                                                    const std::string& name) {
  // A single-linked regular file under the digest name is taken as the existing copy. Because the
  // name is the content's SHA-256, an existing copy is not compared again.
  if (const auto st = folder.status_of(name); st && S_ISREG(st->st_mode) && st->st_nlink == 1) return {};
  auto source = open_for_reading(drawing);
  if (!source) return fail(kCopyFailedPrefix, source.error().system_text());
  auto temporary = TempFile::create_in(folder, "." + name, kHiddenTempNames);
  if (!temporary) return fail(kCopyFailedPrefix, temporary.error().system_text());
  if (auto copied = temporary->copy_from(*source); !copied) return fail(kCopyFailedPrefix, copied.error().system_text());
  // Only a failure of the rename step itself gets the save prefix; earlier steps keep the copy
  // prefix.
  if (auto published = temporary->publish(name, Publish::Replace); !published) {
    return fail(published.error().op == FileOp::Publish ? kCopySaveFailedPrefix : kCopyFailedPrefix,
                published.error().system_text());
  }
  return {};
}

// The registration made as the call was accepted, on the call's task; removed with the task unless the
// analysis took it.
struct AcceptedCadJob {
  // All three fields are empty until accept_cad_analysis fills them; job is the owning handle to
  // the entry.
  CadJobRegistry* registry = nullptr;
  std::string id;
  std::shared_ptr<CadJob> job;

  AcceptedCadJob() = default;
  AcceptedCadJob(const AcceptedCadJob&) = delete;
  AcceptedCadJob& operator=(const AcceptedCadJob&) = delete;
  // Runs when the task's locals go. It releases the entry only if no analysis took the job and
  // nothing released it first.
  ~AcceptedCadJob() {
    if (job) registry->release(id, job);
  }
};

// The job registered for this analysis when its call was accepted, if any.
std::shared_ptr<CadJob> take_accepted_job(const CadJobRegistry& registry, const std::string& id) {
  TaskContext* task = TaskContext::current();
  if (!task) return nullptr;
  auto& accepted = task->local<AcceptedCadJob>();
  // Only a job accepted on the same registry under the same trimmed id is taken. Any other stays
  // parked for the destructor.
  if (!accepted.job || accepted.registry != &registry || accepted.id != id) return nullptr;
  return std::exchange(accepted.job, nullptr);
}

// Removes the job's registry entry when the analysis ends, whichever way.
class JobRegistration {
 public:
  JobRegistration(CadJobRegistry& registry, std::string id, std::shared_ptr<CadJob> job)
      : registry_(registry), id_(std::move(id)), job_(std::move(job)) {}
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;
  ~JobRegistration() { release(); }
  // Idempotent: the exchange empties job_, so the destructor after an early release does nothing.
  void release() {
    if (job_) registry_.release(id_, std::exchange(job_, nullptr));
  }

 private:
  CadJobRegistry& registry_;
  std::string id_;
  std::shared_ptr<CadJob> job_;
};

// Runs the normalizer to its end, a time-out or a cancel; the registry entry goes before the group is
// killed, and the group is dead before this returns.
std::expected<ProcessExit, std::string> run_normalizer(ModelingState& state, const std::filesystem::path& program,
                                                       std::vector<std::string> args, CadJob& job,
                                                       JobRegistration& registration) {
  // A job that will not begin a process is answered as a stop.
  if (!job.begin_process()) return fail(failed_text(kStoppedExitCode, ""));
  // end_process runs on every return path below, including a failed start.
  struct EndProcess {
    CadJob& job;
    ~EndProcess() { job.end_process(); }
  } end_process{job};

  ProcessSpec spec;
  spec.program = program.string();
  spec.args = std::move(args);
  auto child = state.config.launcher->start(spec);
  if (!child) return fail(std::string(kStartFailedPrefix) + spec.program + " (" + child.error() + ")");

  const CancelCheck stop = task_stop();
  // The predicate is polled during the wait, so a cancel by job id and a stop of the task both end
  // it early.
  const ProcessWait outcome =
      (*child)->wait(state.config.limits.cad_time_limit, [&] { return job.cancel_requested() || stop(); });
  if (outcome == ProcessWait::Exited) {
    // Released before the exit is read, so the id is free as soon as the child has exited.
    registration.release();
    return *(*child)->result();
  }
  registration.release();
  (*child)->stop();
  if (outcome == ProcessWait::TimedOut) return fail(kCadAnalysisTimeout);
  auto exit = (*child)->result();
  // A stopped child that yields no exit status is answered as a forced stop.
  if (!exit) return fail(failed_text(kStoppedExitCode, ""));
  return *exit;
}

}  // namespace

std::expected<ordered_json, std::string> analyze_cad_file(ModelingState& state, const Folders& folders,
                                                         const AnalyzeCadRequest& request) {
  // The trimmed id keys the registry; a blank one is refused before any registration is taken.
  const std::string job_id = trimmed(request.job_id);
  if (job_id.empty()) return fail(kCadJobIdRequired);
  // The registration made as the call was accepted is this analysis's from here on: it goes as the
  // analysis ends, whichever way, so that a call refused below has left its id free when it is answered.
  std::shared_ptr<CadJob> job = take_accepted_job(state.cad_jobs, job_id);
  std::optional<JobRegistration> registration;
  // The taken job is wrapped at once, so even the path and approval refusals below release it.
  if (job) registration.emplace(state.cad_jobs, job_id, job);

  auto drawing = resolve_cad_file(trimmed(request.path), kAnalysisTexts);
  if (!drawing) return std::unexpected(std::move(drawing.error()));
  auto approved = state.cad_paths.contains(drawing->path);
  if (!approved) return std::unexpected(std::move(approved.error()));
  // A resolved path outside the set the user chose in the client's dialogs is refused.
  if (!*approved) return fail(kCadPathNotSelected);

  const std::filesystem::path root = zendur_module_root(folders, request.output_dir, request.project_name);

  // With no accepted job, the analysis reserves its own. A reserve error, such as for a busy id,
  // is the answer and leaves nothing registered.
  if (!job) {
    job = std::make_shared<CadJob>();
    if (auto reserved = state.cad_jobs.reserve(job_id, job); !reserved) return std::unexpected(std::move(reserved.error()));
    registration.emplace(state.cad_jobs, job_id, job);
  }
  const CancelCheck task = task_stop();
  // One stop for hashing and for waiting on the drawing lock: a job cancel or a task stop.
  const CancelCheck stop = [&] { return job->cancel_requested() || task(); };

  auto sha = hash_file(drawing->path, stop);
  if (!sha) return std::unexpected(std::move(sha.error()));
  const std::string ext = lower_extension(drawing->path);
  const std::filesystem::path source_dir = root / "source";
  // Paths such as this one are used for the normalizer's arguments and the answer. File operations
  // go through the Folder objects made below.
  const std::filesystem::path cache_dir = root / "cache" / *sha;
  const std::filesystem::path reports_dir = root / "reports";
  auto source_folder = make_folder(folders, request, "source", kSourceFolderFailedPrefix);
  if (!source_folder) return std::unexpected(source_folder.error());
  auto cache_folder = make_folder(folders, request, std::filesystem::path("cache") / *sha, kCacheFolderFailedPrefix);
  if (!cache_folder) return std::unexpected(cache_folder.error());
  auto reports_folder = make_folder(folders, request, "reports", kReportFolderFailedPrefix);
  if (!reports_folder) return std::unexpected(reports_folder.error());

  // Analyses of one drawing share its copy and its cache folder: one at a time.
  auto hold = state.drawing_locks.acquire(cache_dir.string(), stop);
  // Failing to get the lock happens when stop fires while waiting, and is answered as a forced
  // stop.
  if (!hold) return fail(failed_text(kStoppedExitCode, ""));

  // For example, digest "ab12…" with extension "dwg" gives "source/ab12….dwg".
  const std::filesystem::path source_copy = source_dir / (*sha + "." + ext);
  if (auto copied = ensure_source_copy(drawing->path, *source_folder, source_copy.filename().native()); !copied) {
    return std::unexpected(copied.error());
  }

  auto program = locate_cad_sidecar(state.config.sidecar);
  if (!program) return std::unexpected(std::move(program.error()));
  // Absent or null options reach the normalizer as "{}".
  const std::string options = request.options && !request.options->is_null() ? json_compact(*request.options) : "{}";

  // Outputs of an earlier run must not pass for this run's.
  const std::filesystem::path document = cache_dir / kDocumentName;
  const std::filesystem::path report = cache_dir / kReportName;
  for (const auto& old : {document, report}) {
    const std::string name = old.filename().native();
    const auto st = cache_folder->status_of(name);
    if (!st) continue;
    // A directory at an output's name is refused with EISDIR's text, not removed.
    if (S_ISDIR(st->st_mode)) return fail(kOldOutputFailedPrefix, std::strerror(EISDIR));
    // An entry already gone when removal runs counts as removed.
    if (auto removed = cache_folder->remove_file(name); !removed && removed.error().error_number != ENOENT) {
      return fail(kOldOutputFailedPrefix, removed.error().system_text());
    }
  }

  auto exit = run_normalizer(state, *program,
                             {"analyze", "--input", source_copy.string(), "--output", cache_dir.string(), "--options",
                              options},
                             *job, *registration);
  if (!exit) return std::unexpected(std::move(exit.error()));
  // A nonzero exit becomes CAD_ANALYSIS_FAILED with the exit code and detail taken from the exit.
  if (!exit->success()) return fail(failed_text(cad_exit_code(*exit), cad_error_detail(*exit)));

  // The normalizer must leave both outputs as regular files; a success without them is still a
  // failure.
  if (!cache_folder->has_regular_file(document.filename().native()) ||
      !cache_folder->has_regular_file(report.filename().native())) {
    return fail(kCadOutputMissing);
  }
  auto report_file = cache_folder->open_file(report.filename().native());
  // Open and read failures share the read prefix.
  auto read_report = report_file ? report_file->read_all() : std::unexpected(report_file.error());
  if (!read_report) return fail(kReportReadFailedPrefix, read_report.error().system_text());
  const std::string& report_bytes = *read_report;
  // The report bytes are parsed for the summary and saved unchanged as the timestamped copy.
  auto summary = json_parse_large(report_bytes);
  if (!summary) return fail(kReportNotJsonPrefix, summary.error());

  // For example, "<local stamp>-ab12cd34ef56.json". The first 12 hex digits of the digest tie the
  // copy to its drawing, and a same-named copy is replaced.
  const std::filesystem::path report_copy = reports_dir / (local_time_stamp() + "-" + sha->substr(0, 12) + ".json");
  auto report_temp = TempFile::create_in(*reports_folder, "." + report_copy.filename().native(), kHiddenTempNames);
  std::expected<void, FileFailure> written =
      report_temp ? report_temp->write(report_bytes) : std::unexpected(report_temp.error());
  // Publish runs only after a successful write; either failure gets the save prefix.
  if (written) written = report_temp->publish(report_copy.filename().native(), Publish::Replace);
  if (!written) return fail(kReportSaveFailedPrefix, written.error().system_text());

  auto source_ref = project_relative_ref(root, source_copy);
  auto document_ref = project_relative_ref(root, document);
  auto report_ref = project_relative_ref(root, report_copy);
  // All three refs are relative to the module root; any one failing fails the answer.
  if (!source_ref || !document_ref || !report_ref) return fail(kRelativeRefFailed);

  ordered_json answer;
  // The id is echoed as the request wrote it, untrimmed, though the registry used the trimmed
  // form.
  answer["jobId"] = request.job_id;
  answer["sha256"] = *sha;
  answer["sourceRef"] = *source_ref;
  answer["documentRef"] = *document_ref;
  answer["reportRef"] = *report_ref;
  // documentPath points into the shared cache folder, while reportPath points at this run's own
  // copy.
  answer["documentPath"] = path_text(document);
  answer["reportPath"] = path_text(report_copy);
  answer["summary"] = std::move(*summary);
  return answer;
}

// Outside a task, or when nothing is parked, it does nothing.
void release_accepted_cad_analysis() {
  TaskContext* task = TaskContext::current();
  if (!task) return;
  auto& accepted = task->local<AcceptedCadJob>();
  if (accepted.job) accepted.registry->release(accepted.id, std::exchange(accepted.job, nullptr));
}

// A blank id or a refused reserve leaves the task's locals untouched, so the analysis meets the
// same id itself and answers for it.
void accept_cad_analysis(CadJobRegistry& registry, TaskContext& task, std::string_view job_id) {
  const std::string id = trimmed(job_id);
  if (id.empty()) return;
  auto job = std::make_shared<CadJob>();
  if (!registry.reserve(id, job)) return;
  auto& accepted = task.local<AcceptedCadJob>();
  // A job parked earlier on the same task is released before it is replaced.
  if (accepted.job) accepted.registry->release(accepted.id, accepted.job);
  accepted.registry = &registry;
  accepted.id = id;
  accepted.job = std::move(job);
}

std::expected<ordered_json, std::string> run_cad_analysis(ModelingState& state, const Folders& folders,
                                                         AnalyzeCadRequest request) {
  // The request is taken by value, so it lives as long as the call. Any exception is reported as a
  // task failure and answered with the abnormal-end prefix.
  try {
    return analyze_cad_file(state, folders, request);
  } catch (const std::exception& e) {
    detail::report_task_failure(e.what());
    return fail(kCadTaskEndedAbnormallyPrefix, e.what());
  } catch (...) {
    detail::report_task_failure("unknown exception");
    return fail(kCadTaskEndedAbnormallyPrefix, "unknown exception");
  }
}

}  // namespace calvisk
