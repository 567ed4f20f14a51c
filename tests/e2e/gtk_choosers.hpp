#pragma once
// The file choosers on screen, for the window tests: GTK's own dialogs among the windows, each numbered once
// in the order it was first seen, and answered as their user would.
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calvisk::e2e {

struct OnScreen {
  std::vector<std::pair<int, GtkWidget*>> choosers;  // by number
  int windows = 0;  // every window on screen, the choosers included
};

inline OnScreen on_screen() {
  static int seen = 0;
  OnScreen found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (!gtk_widget_get_visible(widget)) continue;
    ++found.windows;
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget)) continue;
    int number = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "calvisk-e2e-chooser"));
    if (number == 0) {
      number = ++seen;
      g_object_set_data(G_OBJECT(widget), "calvisk-e2e-chooser", GINT_TO_POINTER(number));
    }
    found.choosers.emplace_back(number, widget);
  }
  g_list_free(toplevels);
  std::ranges::sort(found.choosers);
  return found;
}

// The chooser of that number on screen, or null.
inline GtkWidget* chooser_on_screen(int number) {
  for (const auto& [n, widget] : on_screen().choosers) {
    if (n == number) return widget;
  }
  return nullptr;
}

// Accepts the chooser once it shows `folder` (a chooser reads a folder it is sent to in the background),
// or dismisses it at once. Should the folder not show within ten seconds, the chooser is accepted as it is.
inline void answer_chooser(GtkWidget* chooser, const std::optional<std::filesystem::path>& folder) {
  if (!folder) return gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder->c_str());
  struct Sent {
    GtkWidget* chooser;
    std::string folder;
    int looks = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer data) -> gboolean {
        auto* sent = static_cast<Sent*>(data);
        // Taken down meanwhile: nothing to answer.
        if (!gtk_widget_get_visible(sent->chooser)) return G_SOURCE_REMOVE;
        gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(sent->chooser));
        const bool there = shown && sent->folder == shown;
        g_free(shown);
        if (!there && ++sent->looks < 1000) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(sent->chooser), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      },
      new Sent{GTK_WIDGET(g_object_ref(chooser)), folder->string()},
      [](gpointer data) {
        auto* sent = static_cast<Sent*>(data);
        g_object_unref(sent->chooser);
        delete sent;
      });
}

}  // namespace calvisk::e2e
