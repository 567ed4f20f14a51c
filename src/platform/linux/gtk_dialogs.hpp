// Dialogs on GTK: GtkFileChooserNative for the choosers (run modally on the main thread) and a
// GtkMessageDialog for the OK/Cancel message (shown from the main loop, answered by its response signal).
// A chooser asked to close is hidden, which ends its modal run unanswered.
#pragma once

#include "platform/dialogs.hpp"

namespace calvisk::gtk {

class GtkDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> save_file(const SaveDialogRequest& request, std::stop_token close = {}) override;
  std::optional<std::filesystem::path> open_file(const OpenDialogRequest& request, std::stop_token close = {}) override;
  std::optional<std::filesystem::path> pick_folder(const FolderDialogRequest& request) override;
  void confirm(const ConfirmDialogRequest& request, std::function<void(bool ok)> done) override;
};

}  // namespace calvisk::gtk
