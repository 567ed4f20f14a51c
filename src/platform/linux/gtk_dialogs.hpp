// Dialogs on GTK: GtkFileChooserNative for the choosers and a GtkMessageDialog for the OK/Cancel message,
// each shown from the main loop and answered by its response signal. No dialog runs a loop of its own,
// so none waits for the dialogs opened after it. One asked to close is taken down at once and answers
// unanswered from the loop.
#pragma once

#include "platform/dialogs.hpp"

namespace calvisk::gtk {

class GtkDialogs final : public Dialogs {
 public:
  void ask_save_file(const SaveDialogRequest& request, std::stop_token close, Chosen done) override;
  void ask_open_file(const OpenDialogRequest& request, std::stop_token close, Chosen done) override;
  void ask_folder(const FolderDialogRequest& request, std::stop_token close, Chosen done) override;
  void confirm(const ConfirmDialogRequest& request, std::stop_token close, std::function<void(bool ok)> done) override;
};

}  // namespace calvisk::gtk
