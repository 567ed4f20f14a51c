#pragma once
// For the test build of the client only: the test pages, and a shell that answers three commands of the
// test's own before the client's dispatcher sees a call:
//   e2e_config    the JSON of $CALVISK_E2E_CONFIG (addresses and paths the driver prepared)
//   e2e_report    writes "CLIENT-E2E-REPORT <args>" as one line on standard output for the driver
//   e2e_snapshot  saves a PNG of the main window as $CALVISK_E2E_ARTIFACTS/client_e2e.png
//   e2e_dialogs   {"choosers": [number], "windows", "depth"}: the file choosers on screen, each numbered
//                 once in the order they were first seen, the windows on screen, and how deep the main
//                 loop runs (1: not nested)
//   e2e_choose    {"chooser": number, "folder": path or null}: answers that chooser as a user would, with
//                 the folder or dismissed; false when it is not on screen
// and dialogs that answer from the config's "dialogs" member instead of waiting for a user (the platform's
// own, answered through e2e_choose, when "nativeDialogs" is true), each window's bound on pending calls from
// its "pendingCalls" member and the process's from "processCalls", and the idle limit of messages posted in
// parts from "messageIdleMs" (the defaults without them).
#include <chrono>
#include <memory>
#include <span>

#include "platform/dialogs.hpp"
#include "platform/pending_calls.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace calvisk::gtk {
std::span<const PackedFile> client_e2e_bundle();
}

namespace calvisk::e2e {

std::unique_ptr<Shell> wrap_client_e2e_shell(std::unique_ptr<gtk::GtkShell> shell);

// Save dialogs answer the paths of "dialogs"."save" in order (then: dismissed); or the platform's own.
Dialogs& client_e2e_dialogs();

PendingCalls& client_e2e_pending_calls();

std::chrono::milliseconds client_e2e_message_idle_limit();

}  // namespace calvisk::e2e
