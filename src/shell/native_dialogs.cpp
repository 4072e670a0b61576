// The native open, save and confirm dialogs. Each runs without a nested main loop: it is shown,
// and its "response" signal answers the page's call.

#include <string>

#include "shell/dialog_paths.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

using bridge::Answer;
using bridge::Json;

// A missing key, a value of another type or options that are no object all read as false, so the
// page's input cannot raise a JSON type error here.
bool flag(const Json& options, const char* key) {
    return options.is_object() && options.contains(key) && options[key].is_boolean() &&
           options[key].get<bool>();
}

// Just as lenient as flag(): whatever is not a string reads as empty, which the callers treat as
// not given.
std::string text(const Json& options, const char* key) {
    return options.is_object() && options.contains(key) && options[key].is_string()
               ? options[key].get<std::string>()
               : std::string();
}

// Entries of the wrong type are skipped one by one. Extensions come without the dot: "pem" becomes
// the pattern "*.pem".
void add_filters(GtkFileChooser* chooser, const Json& options) {
    if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
    for (const Json& f : options["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text(f, "name").c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const Json& ext : f["extensions"])
                if (ext.is_string())
                    gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// What a shown chooser needs until its response. It lives on the heap because run_chooser returns
// before the user has chosen; on_chooser_response deletes it.
struct ChooserState {
    Reply reply;
    bool multiple = false;
};

// Answers null unless the user accepted; otherwise an array of paths if several were allowed, or
// else a single string.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<ChooserState*>(data);
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        Json list = Json::array();
        for (GSList* it = files; it; it = it->next) list.push_back(static_cast<const char*>(it->data));
        // The JSON list holds its own copies by now, so both the list nodes and the names can go.
        g_slist_free_full(files, g_free);
        // The list may be empty even after an accept, as GTK leaves out files that have no local
        // path; a single choice then stays null.
        if (state->multiple)
            answer = list;
        else if (!list.empty())
            answer = list.front();
    }
    // The reply is moved out before its holder is deleted, and called last, when neither the state
    // nor the dialog is needed any more.
    Reply reply = std::move(state->reply);
    delete state;
    g_object_unref(dialog);
    reply(Answer::of(std::move(answer)));
}

// Shows the dialog and returns at once. prepare runs before the return and is not kept, so callers
// may capture their locals by reference; the reply has to be moved into the state. The reference
// from gtk_file_chooser_native_new is held until on_chooser_response releases it.
void run_chooser(GtkWidget* parent, GtkFileChooserAction action, const std::string& title, bool multiple,
                 const std::function<void(GtkFileChooser*)>& prepare, Reply reply) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                               GTK_WINDOW(parent), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    prepare(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* state = new ChooserState{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// The default path may name a folder, which is opened, or a file, which is selected in its folder.
// Filters are left out when a folder is to be chosen.
void ShellCore::dialog_open(const Json& options, Reply reply) {
    const bool directory = flag(options, "directory");
    const bool multiple = flag(options, "multiple");
#ifdef TAVRO_TEST_BUILD
    if (Answer scripted; e2e::scripted_answer("open", options, scripted)) return reply(std::move(scripted));
#endif
    const std::string default_path = text(options, "defaultPath");
    run_chooser(
        window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        text(options, "title"), multiple,
        [&](GtkFileChooser* chooser) {
            if (!directory) add_filters(chooser, options);
            if (default_path.empty()) return;
            if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
            else
                gtk_file_chooser_set_filename(chooser, default_path.c_str());
        },
        std::move(reply));
}

// Of the default path only the name from save_dialog_name reaches the chooser; no folder is set.
// If that name is empty, none is proposed.
void ShellCore::dialog_save(const Json& options, Reply reply) {
    const std::string name = save_dialog_name(text(options, "defaultPath"));
#ifdef TAVRO_TEST_BUILD
    Json details = options;
    details["currentName"] = name;
    if (Answer scripted; e2e::scripted_answer("save", details, scripted)) return reply(std::move(scripted));
#endif
    run_chooser(
        window, GTK_FILE_CHOOSER_ACTION_SAVE, text(options, "title"), false,
        [&](GtkFileChooser* chooser) {
            // GTK itself asks before an existing file is chosen, so an accepted response already
            // includes the user's consent to replace it.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            add_filters(chooser, options);
            if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
        },
        std::move(reply));
}

void ShellCore::dialog_confirm(const Json& args, Reply reply) {
#ifdef TAVRO_TEST_BUILD
    if (Answer scripted; e2e::scripted_answer("confirm", args, scripted)) return reply(std::move(scripted));
#endif
    // The message goes in as an argument of "%s", so a percent sign in it is shown as it is and
    // not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", text(args, "message").c_str());
    if (const std::string title = text(args, "title"); !title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A signal handler gets a single data pointer, so the reply is boxed on the heap and freed by
    // the handler. The dialog is destroyed before the reply runs. Only OK answers true; Cancel and
    // closing the dialog's window both answer false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* pending = static_cast<Reply*>(data);
                         Reply r = std::move(*pending);
                         delete pending;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         r(Answer::of(response == GTK_RESPONSE_OK));
                     }),
                     new Reply(std::move(reply)));
    gtk_widget_show(dialog);
}

}  // namespace shell
