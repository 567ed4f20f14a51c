// Client updates.
// Rows to add (kind; arguments in reading order):
//   client_update_download                 Async  app; route; operationId
//   client_update_install                  Async  app; operationId
//   client_update_cancel                   Sync   operationId
#include "shell/command_rows.hpp"

namespace calvisk {

std::vector<CommandRow> update_command_rows() { return {}; }

}  // namespace calvisk
