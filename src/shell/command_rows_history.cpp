// The generation history and project media: reading local images, listing project media and pending
// saves, retrying them, the history metadata and reference copies, 3D captures, save-as, deletion and the
// project folders. The three listing and retry commands run as tasks and do their file work on the
// blocking pool; each widens the asset scope by exactly the files it answers. The sync ones that touch
// files run on the keyed lanes: the reads and the save-as side by side, the commands that write in the
// history folders in the order they were sent (a reference copy before the record that names it, a
// deletion after the save it follows). Which project folder a record lands in is only known from the disk,
// so they share one key. Choosing a save folder is a dialog alone: it asks the user as the save-as does,
// and keeps no order.
#include "history/capture_save.hpp"
#include "history/history_metadata.hpp"
#include "history/local_images.hpp"
#include "history/output_folders.hpp"
#include "history/pending_listing.hpp"
#include "history/project_listing.hpp"
#include "history/project_media.hpp"
#include "history/reference_search.hpp"
#include "history/retry_save.hpp"
#include "shell/command_rows.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using namespace rows;

const Folders& folders(const CommandContext& c) { return *c.services.folders; }

CommandResult read_local_image_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "path", args),
              [](const std::string& path) { return read_local_image(path); });
}

CommandResult read_local_images_row(const CommandContext& c, const Args& args) {
  return then(read_text_list_arg(c.command, "paths", args),
              [](const std::vector<std::string>& paths) { return read_local_images(paths); });
}

CommandResult list_project_images_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "projectName", args), [&](std::string project_name) {
    return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> output_dir) {
      return then(read_optional_u64_arg(c.command, "limit", args), [&](std::optional<std::uint64_t> limit) {
        return list_project_images_task(folders(c), app(c).asset_scope(), output_dir, project_name, limit);
      });
    });
  });
}

CommandResult list_pending_history_row(const CommandContext& c, const Args&) {
  return list_pending_history(folders(c), app(c).asset_scope());
}

CommandResult retry_history_save_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "filePath", args), [&](std::string file_path) {
    return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> output_dir) {
      return then(read_json_arg(c.command, "metadata", args), [&](const json& metadata) {
        return retry_history_save(folders(c), app(c).asset_scope(), file_path, output_dir, metadata);
      });
    });
  });
}

CommandResult resolve_generated_image_output_row(const CommandContext& c, const Args& args) {
  return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> output_dir) {
    return then(read_optional_text_arg(c.command, "projectName", args), [&](std::optional<std::string> project_name) {
      return then(read_text_arg(c.command, "mode", args), [&](const std::string& mode) -> CommandResult {
        return generated_image_output_json(resolve_generated_image_output(folders(c), output_dir, project_name, mode));
      });
    });
  });
}

CommandResult persist_generation_history_metadata_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "imagePath", args), [&](const std::string& image_path) {
    return then(read_json_arg(c.command, "metadata", args), [&](const json& metadata) {
      return then(read_optional_json_arg(c.command, "referenceImages", args),
                  [&](const std::optional<json>& references) {
                    return persist_generation_history_metadata(folders(c), image_path, metadata, references);
                  });
    });
  });
}

CommandResult resolve_history_reference_images_row(const CommandContext& c, const Args& args) {
  return then(read_reference_list_arg(c.command, "references", args),
              [&](const std::vector<json>& references) -> CommandResult {
                return resolve_history_reference_images(folders(c), references);
              });
}

CommandResult prepare_generation_history_references_row(const CommandContext& c, const Args& args) {
  return then(read_json_arg(c.command, "referenceImages", args), [&](const json& references) {
    return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> output_dir) {
      return then(read_optional_text_arg(c.command, "projectName", args), [&](std::optional<std::string> project_name) {
        return then(read_text_arg(c.command, "generationId", args), [&](const std::string& generation_id) {
          return prepare_generation_history_references(folders(c), references, output_dir, project_name,
                                                       generation_id);
        });
      });
    });
  });
}

CommandResult save_3d_captures_to_history_row(const CommandContext& c, const Args& args) {
  return then(read_json_arg(c.command, "captures", args), [&](const json& captures) {
    return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> output_dir) {
      return then(read_optional_text_arg(c.command, "projectName", args), [&](std::optional<std::string> project_name) {
        return save_3d_captures_to_history(folders(c), captures, output_dir, project_name);
      });
    });
  });
}

// The source is opened off the main thread, the dialog asked on it, the copy made off it again.
CommandStep save_history_image_as_row(const CommandContext& c, const Args& args) {
  return then_ask(read_text_arg(c.command, "sourcePath", args), [&](const std::string& source_path) {
    return then_ask(read_optional_text_arg(c.command, "suggestedName", args),
                    [&](const std::optional<std::string>& suggested_name) {
                      return then_ask(ask_save_history_image_as(source_path, suggested_name),
                                      [](SaveAsQuestion asked) -> CommandStep {
                                        SaveDialogRequest request = asked.request;
                                        return UserQuestion{std::move(request),
                                                            [asked = std::move(asked)](
                                                                std::optional<std::filesystem::path> chosen) mutable {
                                                              return CommandResult(
                                                                  save_history_image_as(std::move(asked), chosen));
                                                            }};
                                      });
                    });
  });
}

// The history folders' writers keep one order among themselves.
std::string history_folders_order(const Args&) { return "history folders"; }

CommandResult delete_project_media_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "filePath", args), [&](const std::string& file_path) {
    return then(read_optional_text_arg(c.command, "outputDir", args), [&](std::optional<std::string> output_dir) {
      return then(read_text_arg(c.command, "projectName", args), [&](std::string project_name) {
        return delete_project_media(folders(c), file_path, output_dir, project_name);
      });
    });
  });
}

// Nothing but the dialog: the folder chosen, as its path text, is the answer.
CommandStep select_save_directory_row(const CommandContext&, const Args&) {
  return UserQuestion{ask_select_save_directory(), [](std::optional<std::filesystem::path> chosen) {
                        return CommandResult(select_save_directory(chosen));
                      }};
}

CommandResult ensure_project_directory_row(const CommandContext& c, const Args& args) {
  return then(read_text_arg(c.command, "projectName", args), [&](std::string project_name) {
    return then(read_optional_text_arg(c.command, "outputDir", args),
                [&](std::optional<std::string> output_dir) -> CommandResult {
                  return create_project_directory(folders(c), project_name, output_dir);
                });
  });
}

}  // namespace

std::vector<CommandRow> history_command_rows() {
  using enum CommandKind;
  using enum CommandThread;
  using enum CommandSession;
  return {
      answer_only({"read_local_image", Sync, read_local_image_row, Free, Lane}),
      answer_only({"read_local_images", Sync, read_local_images_row, Free, Lane}),
      answer_only({"list_project_images", Async, list_project_images_row}),
      answer_only({"list_pending_history", Async, list_pending_history_row}),
      {"retry_history_save", Async, retry_history_save_row},
      {"resolve_generated_image_output", Sync, resolve_generated_image_output_row, Free, Lane, history_folders_order},
      {"persist_generation_history_metadata", Sync, persist_generation_history_metadata_row, Free, Lane,
       history_folders_order},
      answer_only({"resolve_history_reference_images", Sync, resolve_history_reference_images_row, Free, Lane}),
      {"prepare_generation_history_references", Sync, prepare_generation_history_references_row, Free, Lane,
       history_folders_order},
      {"save_3d_captures_to_history", Sync, save_3d_captures_to_history_row, Free, Lane, history_folders_order},
      {"save_history_image_as", Sync, nullptr, Free, Lane, nullptr, save_history_image_as_row},
      {"delete_project_media", Sync, delete_project_media_row, Free, Lane, history_folders_order},
      answer_only({"select_save_directory", Sync, nullptr, Free, Lane, nullptr, select_save_directory_row}),
      {"ensure_project_directory", Sync, ensure_project_directory_row, Free, Lane, history_folders_order},
  };
}

}  // namespace calvisk
