#include "platform/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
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

// Hides a chooser whose run must end; a request to close comes on the main thread, from inside the run.
struct HideChooser {
  GtkNativeDialog* dialog;
  void operator()() const { gtk_native_dialog_hide(dialog); }
};

// Runs the chooser modally; the chosen path, or nullopt when dismissed or closed through `close`.
std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* native, std::stop_token close = {}) {
  std::optional<std::filesystem::path> chosen;
  if (close.stop_requested()) {
    g_object_unref(native);
    return chosen;
  }
  const std::stop_callback hide(close, HideChooser{GTK_NATIVE_DIALOG(native)});
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT && !close.stop_requested()) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(native);
  return chosen;
}

const char* title_or_null(const std::string& title) { return title.empty() ? nullptr : title.c_str(); }

}  // namespace

std::optional<std::filesystem::path> GtkDialogs::save_file(const SaveDialogRequest& request, std::stop_token close) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title_or_null(request.title), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  add_filters(chooser, request.filters);
  set_start_folder(chooser, request.start_folder);
  if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  return run_chooser(native, close);
}

std::optional<std::filesystem::path> GtkDialogs::open_file(const OpenDialogRequest& request, std::stop_token close) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title_or_null(request.title), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  add_filters(chooser, request.filters);
  set_start_folder(chooser, request.start_folder);
  return run_chooser(native, close);
}

std::optional<std::filesystem::path> GtkDialogs::pick_folder(const FolderDialogRequest& request) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title_or_null(request.title), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  set_start_folder(GTK_FILE_CHOOSER(native), request.start_folder);
  return run_chooser(native);
}

void GtkDialogs::confirm(const ConfirmDialogRequest& request, std::function<void(bool ok)> done) {
  struct Pending {
    ConfirmDialogRequest request;
    std::function<void(bool)> done;
  };
  auto* pending = new Pending{request, std::move(done)};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        const GtkMessageType type = p->request.level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                                    : p->request.level == MessageLevel::Error ? GTK_MESSAGE_ERROR
                                                                              : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK_CANCEL, "%s",
                                                   p->request.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), p->request.title.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                           std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
                           gtk_widget_destroy(GTK_WIDGET(d));
                           owned->done(response == GTK_RESPONSE_OK);
                         }),
                         p);
        gtk_widget_show(dialog);
        return G_SOURCE_REMOVE;
      },
      pending);
}

}  // namespace calvisk::gtk
