// The native dialogs the commands show: save, open and folder choosers, and an OK/Cancel message.
// platform/linux/gtk_dialogs.* shows GTK's native choosers; platform/fake/fake_dialogs.* answers from a
// script for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace calvisk {

// One named filter, e.g. {"PNG 图片", {"png"}}; extensions without the dot.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialogRequest {
  std::string title;  // empty: the platform's own
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;
  std::string default_name;
};

struct OpenDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;
};

struct FolderDialogRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
};

enum class MessageLevel { Info, Warning, Error };

struct ConfirmDialogRequest {
  MessageLevel level = MessageLevel::Info;
  std::string title;
  std::string text;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Modal choosers: main thread only; they return when the user closes them. nullopt when dismissed.
  // The path is what the user chose, as the platform gives it (not made canonical). A save or open
  // chooser also closes, unanswered, once `close` is requested (from the main thread: the page that
  // asked went away meanwhile).
  virtual std::optional<std::filesystem::path> save_file(const SaveDialogRequest& request,
                                                         std::stop_token close = {}) = 0;
  virtual std::optional<std::filesystem::path> open_file(const OpenDialogRequest& request,
                                                         std::stop_token close = {}) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const FolderDialogRequest& request) = 0;

  // An OK/Cancel message, from any thread and without blocking it: `done` runs once, on the main
  // thread, with true for OK and false for Cancel or a closed dialog.
  virtual void confirm(const ConfirmDialogRequest& request, std::function<void(bool ok)> done) = 0;
};

}  // namespace calvisk
