// Image generation and style analysis.
// Rows to add (kind; arguments in reading order):
//   client_generate_image                  Async  request (json)
//   client_analyze_style                   Async  request (json)
#include "shell/command_rows.hpp"

namespace calvisk {

std::vector<CommandRow> imagegen_command_rows() { return {}; }

}  // namespace calvisk
