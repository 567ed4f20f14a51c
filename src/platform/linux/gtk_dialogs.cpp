#include "platform/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace calvisk::gtk {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // GTK matches patterns case-sensitively; accept both cases of an ASCII extension.
      std::string pattern = "*.";
      for (char c : ext) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alpha) {
          pattern += '[';
          pattern += static_cast<char>(c | 0x20);
          pattern += static_cast<char>(c & ~0x20);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(f, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
}

void set_start_folder(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& folder) {
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
}

const char* title_or_null(const std::string& title) { return title.empty() ? nullptr : title.c_str(); }

// Gives a closed dialog its empty answer from the main loop.
template <class Run>
void answer_closed_later(std::shared_ptr<Run> run) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto run = *static_cast<std::shared_ptr<Run>*>(data);
        run->finish(GTK_RESPONSE_NONE);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Run>(std::move(run)), [](gpointer data) { delete static_cast<std::shared_ptr<Run>*>(data); });
}

// Takes a dialog down once its close is requested. The request comes on the main thread from inside the
// shell ending a page, so the dialog goes at once and its (empty) answer follows from the loop.
template <class Run>
struct CloseDialog {
  std::weak_ptr<Run> run;
  void operator()() const {
    const auto r = run.lock();
    if (!r || r->answered || r->closing) return;
    r->closing = true;
    r->take_down();
    answer_closed_later(r);
  }
};

// Connects the dialog's response to its run; the connection holds the run until it is disconnected.
template <class Run>
gulong connect_response(gpointer instance, const std::shared_ptr<Run>& run) {
  return g_signal_connect_data(
      instance, "response", G_CALLBACK(+[](gpointer, gint response, gpointer data) {
        const auto keep = *static_cast<std::shared_ptr<Run>*>(data);  // the disconnect drops the connection's own
        keep->finish(response);
      }),
      new std::shared_ptr<Run>(run), [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Run>*>(data); },
      GConnectFlags(0));
}

// A chooser on screen: answered once, with the user's choice or unanswered once closed.
struct ChooserRun {
  GtkFileChooserNative* native = nullptr;
  gulong response = 0;
  Dialogs::Chosen done;
  bool answered = false;
  bool closing = false;
  std::optional<std::stop_callback<CloseDialog<ChooserRun>>> close;

  void take_down() {
    if (!native) return;
    g_signal_handler_disconnect(native, response);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
    native = nullptr;
  }

  void finish(gint result) {
    if (answered) return;
    answered = true;
    std::optional<std::filesystem::path> chosen;
    if (native && !closing && result == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    take_down();
    close.reset();
    std::exchange(done, nullptr)(std::move(chosen));
  }
};

// Shows the chooser and returns; its answer comes through `done`.
void show_chooser(GtkFileChooserNative* native, std::stop_token close, Dialogs::Chosen done) {
  auto run = std::make_shared<ChooserRun>();
  run->native = native;
  run->done = std::move(done);
  run->response = connect_response(native, run);
  // A close requested already takes the chooser down here, before it was ever shown.
  run->close.emplace(std::move(close), CloseDialog<ChooserRun>{run});
  if (run->closing) return;
  // Modal over the application, as a chooser run on its own would be, without a loop of its own.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// An OK/Cancel message on screen: answered once, OK or not.
struct MessageRun {
  GtkWidget* dialog = nullptr;
  gulong response = 0;
  std::function<void(bool)> done;
  bool answered = false;
  bool closing = false;
  std::optional<std::stop_callback<CloseDialog<MessageRun>>> close;

  void take_down() {
    if (!dialog) return;
    g_signal_handler_disconnect(dialog, response);
    gtk_widget_destroy(dialog);
    dialog = nullptr;
  }

  void finish(gint result) {
    if (answered) return;
    answered = true;
    const bool ok = !closing && result == GTK_RESPONSE_OK;
    take_down();
    close.reset();
    std::exchange(done, nullptr)(ok);
  }
};

struct PendingMessage {
  ConfirmDialogRequest request;
  std::stop_token close;
  std::function<void(bool)> done;
};

// On the main thread: shows the message, unless its close came first.
void show_message(PendingMessage& pending) {
  if (pending.close.stop_requested()) {
    pending.done(false);
    return;
  }
  const GtkMessageType type = pending.request.level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                              : pending.request.level == MessageLevel::Error ? GTK_MESSAGE_ERROR
                                                                             : GTK_MESSAGE_INFO;
  auto run = std::make_shared<MessageRun>();
  run->done = std::move(pending.done);
  run->dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK_CANCEL, "%s",
                                       pending.request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(run->dialog), pending.request.title.c_str());
  run->response = connect_response(run->dialog, run);
  run->close.emplace(std::move(pending.close), CloseDialog<MessageRun>{run});
  gtk_widget_show(run->dialog);
}

}  // namespace

void GtkDialogs::ask_save_file(const SaveDialogRequest& request, std::stop_token close, Chosen done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title_or_null(request.title), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  add_filters(chooser, request.filters);
  set_start_folder(chooser, request.start_folder);
  if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  show_chooser(native, std::move(close), std::move(done));
}

void GtkDialogs::ask_open_file(const OpenDialogRequest& request, std::stop_token close, Chosen done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title_or_null(request.title), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  add_filters(chooser, request.filters);
  set_start_folder(chooser, request.start_folder);
  show_chooser(native, std::move(close), std::move(done));
}

void GtkDialogs::ask_folder(const FolderDialogRequest& request, std::stop_token close, Chosen done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title_or_null(request.title), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  set_start_folder(GTK_FILE_CHOOSER(native), request.start_folder);
  show_chooser(native, std::move(close), std::move(done));
}

void GtkDialogs::confirm(const ConfirmDialogRequest& request, std::stop_token close, std::function<void(bool ok)> done) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        show_message(*static_cast<PendingMessage*>(data));
        return G_SOURCE_REMOVE;
      },
      new PendingMessage{request, std::move(close), std::move(done)},
      [](gpointer data) { delete static_cast<PendingMessage*>(data); });
}

}  // namespace calvisk::gtk
