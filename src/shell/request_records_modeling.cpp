/*
 * Defines the argument readers of the modeling commands. Each reader forwards to read_record_arg
 * with its record type and adds nothing of its own. The keys and field order a reader accepts are
 * declared by the RecordSpec tables in request_records_modeling.hpp. The names of two readers end
 * in _request rather than _request_arg and must be called as they stand.
 */
#include "shell/request_records_modeling.hpp"

namespace calvisk {

std::expected<ZendurChatRequest, std::string> read_zendur_chat_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ZendurChatRequest>(command, key, payload);
}

std::expected<AnalyzeCadRequest, std::string> read_analyze_cad_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<AnalyzeCadRequest>(command, key, payload);
}

std::expected<LoadCadDocumentRequest, std::string> read_load_cad_document_request(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<LoadCadDocumentRequest>(command, key, payload);
}

std::expected<WriteGlbRequest, std::string> read_write_glb_request(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<WriteGlbRequest>(command, key, payload);
}

std::expected<ZendurSaveProjectRequest, std::string> read_zendur_save_project_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ZendurSaveProjectRequest>(command, key, payload);
}

std::expected<ZendurLoadProjectRequest, std::string> read_zendur_load_project_request_arg(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_record_arg<ZendurLoadProjectRequest>(command, key, payload);
}

}  // namespace calvisk
