// The modeling tools: model export, walkthrough recording, project folders, CAD and projects.
// Rows to add (kind; arguments in reading order):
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
#include "shell/command_rows.hpp"

namespace calvisk {

std::vector<CommandRow> modeling_command_rows() { return {}; }

}  // namespace calvisk
