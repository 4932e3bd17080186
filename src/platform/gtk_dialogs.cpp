#include "platform/gtk_dialogs.hpp"

#include "base/log.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <clocale>
#include <exception>
#include <future>
#include <mutex>
#include <type_traits>

namespace platform {

namespace {

// The notice's outer size before it is fitted into its rectangle.
constexpr std::int32_t kNoticeWidth = 620;
constexpr std::int32_t kNoticeHeight = 300;
// A notice's text wraps at about this many characters rather than
// stretching the window across the screen.
constexpr int kWrapChars = 60;

enum class GtkState { NotStarted, Running, NoDisplay };
std::mutex g_state_mu;
GtkState g_state = GtkState::NotStarted;

// Lets the closed window go away before the caller carries on.
void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

gint run_and_destroy(GtkWidget* dialog, bool has_parent) {
  // A transient dialog is placed over its parent by the window manager.
  if (!has_parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  settle();
  return response;
}

// No is the default and has the focus, so Enter alone never answers Yes.
void make_no_default(GtkWidget* dialog) {
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  if (GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO)) gtk_widget_grab_focus(no);
}

}  // namespace

SplitText split_question(const std::string& text) {
  const auto at = text.find("\n\n");
  if (at == std::string::npos) return {text, std::nullopt};
  std::string content = text.substr(at + 2);
  if (content.empty()) return {text.substr(0, at), std::nullopt};
  return {text.substr(0, at), std::move(content)};
}

ScreenRect centre_in(const ScreenRect& area, std::int32_t width, std::int32_t height) {
  const std::int32_t cx = std::max(std::min(area.w, width), 1);
  const std::int32_t cy = std::max(std::min(area.h, height), 1);
  // 64-bit sums: a rectangle near the ends of the 32-bit range stays exact.
  const auto x = static_cast<std::int64_t>(area.x) + (static_cast<std::int64_t>(area.w) - cx) / 2;
  const auto y = static_cast<std::int64_t>(area.y) + (static_cast<std::int64_t>(area.h) - cy) / 2;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), cx, cy};
}

GtkDialogs::GtkDialogs(NoticeWindow notice) : owner_(std::this_thread::get_id()), notice_(std::move(notice)) {}
GtkDialogs::~GtkDialogs() = default;

bool GtkDialogs::attach_to_parent(void* dialog) const {
  auto* parent = parent_ ? static_cast<GdkWindow*>(parent_()) : nullptr;
  if (!parent) return false;
  auto* widget = static_cast<GtkWidget*>(dialog);
  // The parent is no GtkWindow of ours, so the link is made on the GDK
  // windows: realised first, then marked transient before it maps.
  gtk_widget_realize(widget);
  GdkWindow* own = gtk_widget_get_window(widget);
  if (!own || gdk_window_get_display(own) != gdk_window_get_display(parent)) return false;
  gdk_window_set_transient_for(own, parent);
  return true;
}

bool GtkDialogs::start() {
  std::lock_guard lock(g_state_mu);
  if (g_state == GtkState::NotStarted) {
    // GTK would otherwise switch the whole process to the user's locale,
    // and with it the decimal point of every number the program writes;
    // only the dialogs' own words follow it.
    gtk_disable_setlocale();
    std::setlocale(LC_MESSAGES, "");
    // X11 first: the browser's window is an X11 one (XWayland under
    // Wayland), and a dialog can be transient only for a window of its kind.
    gdk_set_allowed_backends("x11,wayland");
    g_state = gtk_init_check(nullptr, nullptr) ? GtkState::Running : GtkState::NoDisplay;
  }
  return g_state == GtkState::Running;
}

template <class F>
auto GtkDialogs::on_gtk_thread(F&& fn) -> decltype(fn()) {
  if (std::this_thread::get_id() == owner_) return fn();
  using R = decltype(fn());
  struct Job {
    std::remove_reference_t<F>* fn;
    std::promise<R> done;
  } job{&fn, {}};
  auto answer = job.done.get_future();
  // Always through the main context's queue: the main thread may be
  // between two turns of its loop, and GTK must not run on two threads.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        try {
          if constexpr (std::is_void_v<R>) {
            (*j->fn)();
            j->done.set_value();
          } else {
            j->done.set_value((*j->fn)());
          }
        } catch (...) {
          j->done.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return answer.get();
}

void GtkDialogs::show_notice(const std::string& title, const std::string& text, const std::string& ok_label,
                             std::optional<ScreenRect> centre_on) {
  on_gtk_thread([&] {
    if (!start()) {
      base::log::error("Brindle::msgwin", "notice window failed", {{"error", "no display"}});
      return;
    }
    if (notice_) {
      notice_(title, text, ok_label, centre_on);
      return;
    }
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    GtkWidget* heading = gtk_label_new(title.c_str());
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    pango_attr_list_insert(bold, pango_attr_scale_new(1.3));
    gtk_label_set_attributes(GTK_LABEL(heading), bold);
    pango_attr_list_unref(bold);
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    GtkWidget* message = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), kWrapChars);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_label_set_yalign(GTK_LABEL(message), 0);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), message, TRUE, TRUE, 0);
    gtk_widget_show_all(box);

    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (centre_on) {
      const ScreenRect at = centre_in(*centre_on, kNoticeWidth, kNoticeHeight);
      gtk_window_set_default_size(GTK_WINDOW(dialog), at.w, at.h);
      gtk_window_move(GTK_WINDOW(dialog), at.x, at.y);
      // A test window's notice never takes the focus from the desktop.
      gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
    } else {
      gtk_window_set_default_size(GTK_WINDOW(dialog), kNoticeWidth, kNoticeHeight);
      gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    }
    gtk_widget_grab_focus(button);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    settle();
  });
}

YesNoAnswer GtkDialogs::ask_yes_no(const std::string& title, const std::string& text,
                                   const std::optional<std::string>& check_box) {
  return on_gtk_thread([&]() -> YesNoAnswer {
    if (!start()) return {};
    const SplitText parts = split_question(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_YES_NO,
                                               "%s", parts.instruction.c_str());
    if (parts.content) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", parts.content->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    GtkWidget* check = nullptr;
    if (check_box) {
      check = gtk_check_button_new_with_label(check_box->c_str());
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), check, FALSE, FALSE, 0);
      gtk_widget_show(check);
    }
    make_no_default(dialog);
    attach_to_parent(dialog);
    // The check box's state is read before the dialog goes.
    YesNoAnswer answer;
    g_object_ref_sink(dialog);
    answer.yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
    if (check) answer.ticked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    settle();
    return answer;
  });
}

bool GtkDialogs::ask_yes_no_plain(const std::string& title, const std::string& text) {
  return on_gtk_thread([&] {
    if (!start()) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    make_no_default(dialog);
    const bool attached = attach_to_parent(dialog);
    return run_and_destroy(dialog, attached) == GTK_RESPONSE_YES;
  });
}

void GtkDialogs::show_info(const std::string& title, const std::string& text) {
  on_gtk_thread([&] {
    if (!start()) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) gtk_widget_grab_focus(ok);
    const bool attached = attach_to_parent(dialog);
    run_and_destroy(dialog, attached);
  });
}

std::optional<std::filesystem::path> GtkDialogs::save_file(const std::string& suggested_name) {
  return on_gtk_thread([&]() -> std::optional<std::filesystem::path> {
    if (!start()) return std::nullopt;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "Tous les fichiers / All files (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    // The picker belongs to the main window, chromium's: GtkFileChooserNative
    // would take only a GtkWindow of this process as its parent, so the
    // chooser dialog itself (what the native one shows without a portal) is
    // made transient for the foreign window.
    attach_to_parent(dialog);
    std::optional<std::filesystem::path> chosen;
    g_object_ref_sink(dialog);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    settle();
    return chosen;
  });
}

std::expected<std::optional<std::filesystem::path>, std::string> GtkDialogs::pick_folder(const std::string& title) {
  return on_gtk_thread([&]() -> std::expected<std::optional<std::filesystem::path>, std::string> {
    if (!start()) return std::unexpected(std::string("no display"));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    if (!dialog) return std::unexpected(std::string("the folder chooser could not be made"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Only folders of the file system: a remote location has no path to copy from.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_object_ref_sink(dialog);
    std::expected<std::optional<std::filesystem::path>, std::string> answer{std::nullopt};
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        answer = std::optional<std::filesystem::path>(std::filesystem::path(name));
        g_free(name);
      } else {
        answer = std::unexpected(std::string("the chosen folder has no local path"));
      }
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    settle();
    return answer;
  });
}

}  // namespace platform
