// The modeling tools: model export, walkthrough recording, CAD analysis, CAD documents, GLB models,
// the modeling project file and the modeling chat.
//   start_model_export_save                Sync   sessionId; format; suggestedName; outputDir?; projectName
//   append_model_export_chunk              Sync   sessionId; chunkBase64
//   finish_model_export_save               Sync   sessionId
//   cancel_model_export_save               Sync   sessionId
//   start_roam_video_save                  Sync   sessionId; fileName; mime; projectName; outputDir?
//   append_roam_video_chunk                Sync   sessionId; chunkBase64
//   finish_roam_video_save                 Sync   sessionId; metadata (json)
//   cancel_roam_video_save                 Sync   sessionId
//   zendur_chat_completion                 Async  request (ZendurChatRequest)
//   zendur_analyze_cad                     Async  app; request (AnalyzeCadRequest)
//   zendur_cancel_cad_job                  Sync   jobId
//   zendur_pick_cad                        Sync   -
//   zendur_load_cad_document               Sync   request (LoadCadDocumentRequest)
//   zendur_write_glb                       Sync   request (WriteGlbRequest)
//   zendur_pick_glb_export_path            Sync   outputDir?; projectName
//   zendur_save_project                    Sync   request (ZendurSaveProjectRequest)
//   zendur_load_project                    Sync   request (ZendurLoadProjectRequest)
// Every sync command here that touches a file runs on the keyed lanes. An export or a recording keeps the
// order of its own session's start, chunks and finish or cancel; saves and loads of one project file keep
// theirs, as do writes of one GLB target; the rest (the CAD document load, the pickers) waits for nothing.
// The pickers ask their dialog on the main thread between their file steps. The CAD cancel answers on the
// main thread (it asks the analysis to stop and does not wait for its normalizer).
#include <stdexcept>

#include "modeling/cad_analysis.hpp"
#include "modeling/cad_document.hpp"
#include "modeling/cad_files.hpp"
#include "modeling/cad_jobs.hpp"
#include "modeling/glb_export.hpp"
#include "modeling/model_export.hpp"
#include "modeling/modeling_chat.hpp"
#include "modeling/modeling_project.hpp"
#include "modeling/modeling_state.hpp"
#include "modeling/roam_recording.hpp"
#include "shell/command_rows.hpp"
#include "shell/order_keys.hpp"
#include "shell/request_records_modeling.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

template <class T>
T& installed(T* service, const char* what) {
  if (!service) throw std::logic_error(std::string("the client was started without ") + what);
  return *service;
}

ModelingState& modeling(const CommandContext& c) { return installed(c.services.modeling, "the modeling state"); }
const Folders& folders(const CommandContext& c) { return installed(c.services.folders, "its folders"); }

using Answer = CommandResult::value_type;

template <class T>
CommandResult answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Answer(std::move(*result));
}

CommandResult null_answer(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Answer(nullptr);
}

// --- model export ---

CommandStep start_model_export_save_row(const CommandContext& c, const Args& args) {
  StartModelExportArgs a;
  return then_ask(read_text_arg(c.command, "sessionId", args), [&](std::string id) {
    a.session_id = std::move(id);
    return then_ask(read_text_arg(c.command, "format", args), [&](std::string format) {
      a.format = std::move(format);
      return then_ask(read_text_arg(c.command, "suggestedName", args), [&](std::string name) {
        a.suggested_name = std::move(name);
        return then_ask(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> dir) {
          a.output_dir = std::move(dir);
          return then_ask(read_text_arg(c.command, "projectName", args), [&](std::string project) {
            a.project_name = std::move(project);
            return then_ask(ask_model_export(folders(c), a), [&](ModelExportQuestion asked) -> CommandStep {
              SaveDialogRequest request = asked.request;
              return UserQuestion{std::move(request), [&table = modeling(c).exports, asked = std::move(asked)](
                                                          std::optional<std::filesystem::path> chosen) {
                                    return answer(start_model_export(table, asked, chosen));
                                  }};
            });
          });
        });
      });
    });
  });
}

CommandResult append_model_export_chunk_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "sessionId", args), [&](const std::string& id) {
    return then(read_text_arg(c.command, "chunkBase64", args), [&](const std::string& chunk) {
      return answer(append_model_export_chunk_impl(modeling(c).exports, id, chunk));
    });
  });
}

CommandResult finish_model_export_save_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "sessionId", args),
              [&](const std::string& id) { return answer(finish_model_export(modeling(c).exports, id)); });
}

CommandResult cancel_model_export_save_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "sessionId", args),
              [&](const std::string& id) { return null_answer(cancel_model_export(modeling(c).exports, id)); });
}

// --- walkthrough recording ---

CommandResult start_roam_video_save_row(const CommandContext& c, const Args& args) {
  StartRoamRecordingArgs a;
  return then(read_text_arg(c.command, "sessionId", args), [&](std::string id) {
    a.session_id = std::move(id);
    return then(read_text_arg(c.command, "fileName", args), [&](std::string name) {
      a.file_name = std::move(name);
      return then(read_text_arg(c.command, "mime", args), [&](std::string mime) {
        a.mime = std::move(mime);
        return then(read_text_arg(c.command, "projectName", args), [&](std::string project) {
          a.project_name = std::move(project);
          return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> dir) {
            a.output_dir = std::move(dir);
            return answer(start_roam_recording(modeling(c).recordings, folders(c), a));
          });
        });
      });
    });
  });
}

CommandResult append_roam_video_chunk_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "sessionId", args), [&](const std::string& id) {
    return then(read_text_arg(c.command, "chunkBase64", args), [&](const std::string& chunk) {
      return answer(append_roam_recording_chunk(modeling(c).recordings, id, chunk));
    });
  });
}

CommandResult finish_roam_video_save_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "sessionId", args), [&](const std::string& id) {
    return then(read_json_arg(c.command, "metadata", args), [&](const json& metadata) {
      return answer(finish_roam_recording(modeling(c).recordings, id, metadata));
    });
  });
}

CommandResult cancel_roam_video_save_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "sessionId", args),
              [&](const std::string& id) { return null_answer(cancel_roam_recording(modeling(c).recordings, id)); });
}

// --- CAD, GLB and the project file ---

CommandResult zendur_chat_completion_row(const CommandContext& c, const Args& args) {
  return then(read_zendur_chat_request_arg(c.command, "request", args), [&](ZendurChatRequest request) {
    const auto& limits = modeling(c).config.limits;
    const ChatContext context{session(c), folders(c), {limits.chat_connect_timeout, limits.chat_total_timeout}};
    return answer(run_zendur_chat_completion_in_session(context, std::move(request.body)));
  });
}

CommandResult zendur_analyze_cad_row(const CommandContext& c, const Args& args) {
  auto request = read_analyze_cad_request_arg(c.command, "request", args);
  if (!request) {
    release_accepted_cad_analysis();
    return std::unexpected(std::move(request.error()));
  }
  return answer(run_cad_analysis(modeling(c), folders(c), std::move(*request)));
}

// The job id is registered as the call is accepted, so that a cancel reaches an analysis yet to start.
void zendur_analyze_cad_accept(const CommandContext& c, const Args& args, TaskContext& task) {
  if (!c.services.modeling) return;  // the body answers for that
  const json* request = nullptr;
  if (const auto* value = std::get_if<json>(&args)) {
    auto it = value->find("request");
    if (it != value->end()) request = &*it;
  } else if (const auto* text = std::get_if<JsonArgsText>(&args)) {
    request = text->member_json("request");
  }
  if (!request || !request->is_object()) return;  // the body answers what is wrong with it
  auto job_id = request->find("jobId");
  if (job_id == request->end() || !job_id->is_string()) return;
  accept_cad_analysis(c.services.modeling->cad_jobs, task, job_id->get_ref<const std::string&>());
}

CommandResult zendur_cancel_cad_job_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "jobId", args),
              [&](const std::string& job_id) { return answer(cancel_cad_job(modeling(c).cad_jobs, job_id)); });
}

// The dialog first, on the main thread; the chosen path is looked at off it.
CommandStep zendur_pick_cad_row(const CommandContext& c, const Args&) {
  return UserQuestion{cad_open_request(), [&approved = modeling(c).cad_paths](std::optional<std::filesystem::path> chosen) {
                        return answer(pick_cad_file(approved, chosen));
                      }};
}

CommandResult zendur_load_cad_document_row(const CommandContext& c, const Args& args) {
  return then(read_load_cad_document_request(c.command, "request", args), [&](const LoadCadDocumentRequest& request) {
    return answer(load_cad_document(folders(c), request));
  });
}

CommandResult zendur_write_glb_row(const CommandContext& c, const Args& args) {
  return then(read_write_glb_request(c.command, "request", args), [&](const WriteGlbRequest& request) {
    return answer(write_glb_file(folders(c), modeling(c).glb_paths, request));
  });
}

CommandStep zendur_pick_glb_export_path_row(const CommandContext& c, const Args& args) {
  return then_ask(read_optional_text_arg(c.command, "outputDir", args), [&](const std::optional<std::string>& dir) {
    return then_ask(read_text_arg(c.command, "projectName", args), [&](const std::string& project) {
      return then_ask(ask_glb_export_path(folders(c), dir, project), [&](SaveDialogRequest request) -> CommandStep {
        return UserQuestion{std::move(request),
                            [&approved = modeling(c).glb_paths](std::optional<std::filesystem::path> chosen) {
                              return answer(pick_glb_export_path(approved, chosen));
                            }};
      });
    });
  });
}

// The order keys: one export or recording session; those of one project file and one GLB target are in
// order_keys.hpp.
std::string model_export_order(const Args& args) { return "model export\n" + arg_text(args, "sessionId"); }
std::string roam_video_order(const Args& args) { return "roam video\n" + arg_text(args, "sessionId"); }

CommandResult zendur_save_project_row(const CommandContext& c, const Args& args) {
  return then(read_zendur_save_project_request_arg(c.command, "request", args),
              [&](ZendurSaveProjectRequest&& request) { return answer(save_zendur_project(folders(c), std::move(request))); });
}

CommandResult zendur_load_project_row(const CommandContext& c, const Args& args) {
  return then(read_zendur_load_project_request_arg(c.command, "request", args),
              [&](const ZendurLoadProjectRequest& request) { return answer(load_zendur_project(folders(c), request)); });
}

}  // namespace

std::vector<CommandRow> modeling_command_rows() {
  using enum CommandKind;
  using enum CommandThread;
  using enum CommandSession;
  return {
      {"start_model_export_save", Sync, nullptr, Free, Lane, model_export_order, start_model_export_save_row},
      {"append_model_export_chunk", Sync, append_model_export_chunk_row, Free, Lane, model_export_order},
      {"finish_model_export_save", Sync, finish_model_export_save_row, Free, Lane, model_export_order},
      {"cancel_model_export_save", Sync, cancel_model_export_save_row, Free, Lane, model_export_order},
      {"start_roam_video_save", Sync, start_roam_video_save_row, Free, Lane, roam_video_order},
      {"append_roam_video_chunk", Sync, append_roam_video_chunk_row, Free, Lane, roam_video_order},
      {"finish_roam_video_save", Sync, finish_roam_video_save_row, Free, Lane, roam_video_order},
      {"cancel_roam_video_save", Sync, cancel_roam_video_save_row, Free, Lane, roam_video_order},
      answer_only({"zendur_chat_completion", Async, zendur_chat_completion_row, Bound}),
      {"zendur_analyze_cad", Async, zendur_analyze_cad_row, Free, Main, nullptr, nullptr, zendur_analyze_cad_accept},
      {"zendur_cancel_cad_job", Sync, zendur_cancel_cad_job_row},
      {"zendur_pick_cad", Sync, nullptr, Free, Lane, nullptr, zendur_pick_cad_row},
      answer_only({"zendur_load_cad_document", Sync, zendur_load_cad_document_row, Free, Lane}),
      {"zendur_write_glb", Sync, zendur_write_glb_row, Free, Lane, glb_target_order},
      {"zendur_pick_glb_export_path", Sync, nullptr, Free, Lane, nullptr, zendur_pick_glb_export_path_row},
      {"zendur_save_project", Sync, zendur_save_project_row, Free, Lane, project_file_order},
      answer_only({"zendur_load_project", Sync, zendur_load_project_row, Free, Lane, project_file_order}),
  };
}

}  // namespace calvisk
