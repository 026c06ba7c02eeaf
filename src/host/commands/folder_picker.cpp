#include "folder_picker.h"

#include <memory>
#include <utility>

#include "chooser_items.h"

namespace pairloom {
namespace {

using Done = std::function<void(std::vector<std::string>)>;

// Items as the chooser hands them back: a local path where there is one, else the address.
std::vector<std::string> chosenItems(GtkFileChooser* chooser) {
  std::vector<std::string> items;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* node = files; node != nullptr; node = node->next) {
    GFile* file = G_FILE(node->data);
    if (char* path = g_file_get_path(file)) {
      items.emplace_back(path);
      g_free(path);
    } else if (char* uri = g_file_get_uri(file)) {
      items.emplace_back(uri);
      g_free(uri);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return items;
}

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths = chooserItemsToPaths(chosenItems(GTK_FILE_CHOOSER(dialog)));
  }
  g_object_unref(dialog);
  (*done)(std::move(paths));
}

}  // namespace

void pickFolders(GtkWindow* parent, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(onResponse), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace pairloom
