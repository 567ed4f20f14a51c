#pragma once
// The dialogs as a body off the main thread sees them: each chooser opens on the main thread, through the
// shell's post, while the calling worker waits for the user's choice. The window keeps turning meanwhile;
// only the body waits.
#include "platform/dialogs.hpp"

namespace calvisk {

class Shell;

class MainThreadDialogs final : public Dialogs {
 public:
  MainThreadDialogs(Shell& shell, Dialogs& inner) : shell_(shell), inner_(inner) {}

  std::optional<std::filesystem::path> save_file(const SaveDialogRequest& request) override;
  std::optional<std::filesystem::path> open_file(const OpenDialogRequest& request) override;
  std::optional<std::filesystem::path> pick_folder(const FolderDialogRequest& request) override;
  // Already safe from any thread.
  void confirm(const ConfirmDialogRequest& request, std::function<void(bool ok)> done) override {
    inner_.confirm(request, std::move(done));
  }

 private:
  Shell& shell_;
  Dialogs& inner_;
};

}  // namespace calvisk
