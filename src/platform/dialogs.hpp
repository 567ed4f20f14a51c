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
  // What a chooser hands back, once: the path the user chose, as the platform gives it (not made
  // canonical), or nullopt when it was dismissed or closed.
  using Chosen = std::function<void(std::optional<std::filesystem::path> chosen)>;

  virtual ~Dialogs() = default;

  // Choosers: main thread only. Each shows its dialog and returns at once, running no loop of its own;
  // `done` runs once, on the main thread, when the dialog closes. A dialog never waits for another: its
  // answer comes back whatever dialogs were opened after it and are still up. Once `close` is requested
  // (from the main thread: the page that asked went away) the dialog closes unanswered; one whose `close`
  // was requested before it was asked is never shown.
  virtual void ask_save_file(const SaveDialogRequest& request, std::stop_token close, Chosen done) = 0;
  virtual void ask_open_file(const OpenDialogRequest& request, std::stop_token close, Chosen done) = 0;
  virtual void ask_folder(const FolderDialogRequest& request, std::stop_token close, Chosen done) = 0;

  // An OK/Cancel message, from any thread and without blocking it: `done` runs once, on the main
  // thread, with true for OK and false for Cancel or a closed dialog. Once `close` is requested (from the
  // main thread) the message is taken down unanswered; one whose `close` was requested before it could be
  // shown never is.
  virtual void confirm(const ConfirmDialogRequest& request, std::stop_token close, std::function<void(bool ok)> done) = 0;
};

}  // namespace calvisk
