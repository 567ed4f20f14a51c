// The generation history and project media.
// Rows to add (kind; arguments in reading order):
//   read_local_image                       Sync   path
//   read_local_images                      Sync   paths (array)
//   list_project_images                    Async  app; projectName; outputDir?; limit?
//   list_pending_history                   Async  app
//   retry_history_save                     Async  app; filePath; outputDir?; metadata (json)
//   resolve_generated_image_output         Sync   outputDir?; projectName?; mode
//   persist_generation_history_metadata    Sync   imagePath; metadata (json); referenceImages (json?)
//   resolve_history_reference_images       Sync   references (array)
//   prepare_generation_history_references  Sync   referenceImages (json); outputDir?; projectName?; generationId
//   save_3d_captures_to_history            Sync   captures (json); outputDir?; projectName?
//   save_history_image_as                  Sync   sourcePath; suggestedName?
//   delete_project_media                   Sync   filePath; outputDir?; projectName
//   select_save_directory                  Sync   -
//   ensure_project_directory               Sync   projectName; outputDir?
#include "shell/command_rows.hpp"

namespace calvisk {

std::vector<CommandRow> history_command_rows() { return {}; }

}  // namespace calvisk
