/*
 * Works out the notice window's geometry with plain arithmetic, then builds the GTK window from it
 * and blocks until it is closed. The screen's resolution becomes a scale, px turns each base
 * measure into device pixels, and notice_layout places the result in the given rectangle or on the
 * screen. The layout functions touch no GTK state, so they can run without a display. Every way of
 * closing ends in the window's destroy signal, which quits the loop that show_notice is waiting
 * in.
 */
#include "app/msgwin/msgwin.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace app::msgwin {

namespace {

constexpr double kBaseDpi = 96.0;

// The pages' own colours: a dark ground, a light heading, a grey message.
constexpr std::string_view kStyle = R"CSS(
window.brindle-notice { background-color: #111417; }
window.brindle-notice .heading { color: #e6eaed; }
window.brindle-notice .message { color: #9aa5ad; }
)CSS";

// Lives on show_notice's stack and is passed to on_key by pointer. That holds because show_notice
// does not return before the window is destroyed.
struct NoticeLoop {
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
};

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  // Escape closes as the button does; Enter presses the default button,
  // wherever the focus is.
  if (e->keyval == GDK_KEY_Escape || e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
    // Destroying the window emits "destroy", which quits the loop. TRUE then stops GTK from
    // handling the key any further.
    gtk_widget_destroy(static_cast<NoticeLoop*>(data)->window);
    return TRUE;
  }
  return FALSE;
}

void apply_font(GtkWidget* label, std::int32_t pixels, PangoWeight weight) {
  PangoAttrList* attrs = pango_attr_list_new();
  // An absolute size is in device units times PANGO_SCALE and is not scaled by the resolution
  // again. The pixels passed in already carry the scale from px.
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(pixels * PANGO_SCALE));
  pango_attr_list_insert(attrs, pango_attr_weight_new(weight));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  // The list owns the inserted attributes and the label holds its own reference to the list, so
  // only this function's reference is dropped.
  pango_attr_list_unref(attrs);
}

}  // namespace

float scale_of_dpi(double dpi) {
  // Written as a negated comparison so that NaN also gives 1, as do zero and the -1 GDK reports
  // for an unset resolution. 120 gives 1.25.
  if (!(dpi > kBaseDpi)) return 1.0F;
  return static_cast<float>(dpi / kBaseDpi);
}

std::int32_t px(float scale, int n) {
  const float v = static_cast<float>(n) * scale;
  if (std::isnan(v)) return 0;
  const float r = std::round(v);  // half away from zero
  // The largest 32-bit integer has no exact float and becomes 2147483648, one too many. Hence >=
  // rather than >, since casting that value would be undefined.
  if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// For example, at scale 1 a placement of 1000 × 800 at 100, 50 gives a 620 × 300 window at x = 100
// + (1000 - 620) / 2 = 290 and y = 50 + (800 - 300) / 2 = 300.
Layout notice_layout(float scale, const std::optional<platform::ScreenRect>& placement, std::int32_t screen_width,
                     std::int32_t screen_height) {
  Layout l;
  l.scale = scale;
  const std::int32_t w = px(scale, kWidth), h = px(scale, kHeight);
  // Without a placement the area is grown to at least the window's size, so a 400 × 200 screen
  // gives offsets of 0 instead of negative ones. A given placement is not grown; the window
  // shrinks to fit it.
  const platform::ScreenRect area =
      placement ? *placement : platform::ScreenRect{0, 0, std::max(screen_width, w), std::max(screen_height, h)};
  // The lower bound of 1 covers an empty placement. The centring then computes (0 - 1) / 2, which
  // truncates to 0 and leaves the window at the placement's corner.
  const std::int32_t cx = std::max(std::min(area.w, w), 1);
  const std::int32_t cy = std::max(std::min(area.h, h), 1);
  // 64-bit sums: a rectangle near the ends of the 32-bit range stays exact.
  l.window = {static_cast<std::int32_t>(std::int64_t{area.x} + (std::int64_t{area.w} - cx) / 2),
              static_cast<std::int32_t>(std::int64_t{area.y} + (std::int64_t{area.h} - cy) / 2), cx, cy};
  l.margin = px(scale, kMargin);
  l.heading_height = px(scale, kHeadingHeight);
  l.gap = px(scale, kHeadingGap);
  l.message_bottom = px(scale, kMessageBottom);
  l.button_width = px(scale, kButtonWidth);
  l.button_height = px(scale, kButtonHeight);
  l.button_right = px(scale, kButtonRight);
  l.button_bottom = px(scale, kButtonBottom);
  l.heading_font = px(scale, kHeadingFont);
  l.message_font = px(scale, kMessageFont);
  return l;
}

void show_notice(const std::string& heading, const std::string& message, const std::string& button,
                 std::optional<platform::ScreenRect> placement) {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) {
    base::log::error("Brindle::msgwin", "notice window failed", {{"error", "no display"}});
    return;
  }
  // Both stay 0 when no monitor is found, and notice_layout then puts the window at 0, 0.
  std::int32_t sw = 0, sh = 0;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default())) {
    GdkRectangle g;
    gdk_monitor_get_geometry(primary, &g);
    sw = g.width;
    sh = g.height;
  } else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
    GdkRectangle g;
    gdk_monitor_get_geometry(first, &g);
    sw = g.width;
    sh = g.height;
  }
  const Layout l = notice_layout(scale_of_dpi(gdk_screen_get_resolution(screen)), placement, sw, sh);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle.data(), static_cast<gssize>(kStyle.size()), nullptr);
  // The provider applies to the whole screen, so the rules are tied to the brindle-notice class to
  // leave other windows alone. It is removed again once the loop ends.
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  NoticeLoop state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = window;
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "brindle-notice");
  gtk_window_set_title(GTK_WINDOW(window), heading.c_str());
  gtk_window_set_wmclass(GTK_WINDOW(window), "BrindleNotice", "BrindleNotice");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // A window that cannot be resized takes its size from its request, so this sets the actual size.
  gtk_widget_set_size_request(window, l.window.w, l.window.h);

  // Heading and message stacked at the margins; the button at the bottom right.
  GtkWidget* layout = gtk_fixed_new();
  GtkWidget* head = gtk_label_new(heading.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(head), "heading");
  apply_font(head, l.heading_font, PANGO_WEIGHT_SEMIBOLD);
  gtk_label_set_xalign(GTK_LABEL(head), 0);
  // Cuts a long heading short with an ellipsis; otherwise its full width would be requested and
  // could widen the window.
  gtk_label_set_ellipsize(GTK_LABEL(head), PANGO_ELLIPSIZE_END);
  // 620 - 2 * 24 = 572 at scale 1. A tiny placement could make this negative, hence the bound of
  // 1.
  const std::int32_t inner_w = std::max(1, l.window.w - 2 * l.margin);
  gtk_widget_set_size_request(head, inner_w, l.heading_height);
  gtk_fixed_put(GTK_FIXED(layout), head, l.margin, l.margin);

  GtkWidget* text = gtk_label_new(message.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(text), "message");
  apply_font(text, l.message_font, PANGO_WEIGHT_NORMAL);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_label_set_yalign(GTK_LABEL(text), 0);
  // At scale 1 the message starts at 24 + 32 + 8 = 64 and gets 300 - 64 - 64 = 172 pixels of
  // height.
  const std::int32_t text_top = l.margin + l.heading_height + l.gap;
  const std::int32_t text_h = std::max(1, l.window.h - l.message_bottom - text_top);
  gtk_widget_set_size_request(text, inner_w, -1);
  // The message is clipped to its box rather than growing the window.
  GtkWidget* clip = gtk_scrolled_window_new(nullptr, nullptr);
  // EXTERNAL lets the text be taller than the box without showing a scrollbar, while NEVER keeps
  // the width tied to the content.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(clip), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
  gtk_widget_set_size_request(clip, inner_w, text_h);
  gtk_container_add(GTK_CONTAINER(clip), text);
  gtk_fixed_put(GTK_FIXED(layout), clip, l.margin, text_top);

  GtkWidget* ok = gtk_button_new_with_label(button.c_str());
  // Underscores in the caller's label are shown as they are, not taken as mnemonic marks.
  gtk_button_set_use_underline(GTK_BUTTON(ok), FALSE);
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(ok))) apply_font(label, l.message_font, PANGO_WEIGHT_SEMIBOLD);
  gtk_widget_set_size_request(ok, l.button_width, l.button_height);
  // Needed before gtk_window_set_default below, which requires a widget that can be the default.
  gtk_widget_set_can_default(ok, TRUE);
  // At scale 1 the button sits at 620 - 24 - 112 = 484, 300 - 20 - 34 = 246. In a placement too
  // small for it, it is held at 0.
  gtk_fixed_put(GTK_FIXED(layout), ok, std::max(0, l.window.w - l.button_right - l.button_width),
                std::max(0, l.window.h - l.button_bottom - l.button_height));
  gtk_container_add(GTK_CONTAINER(window), layout);

  // Swapped, so the handler receives the window rather than the button as its first argument.
  g_signal_connect_swapped(ok, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &state);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), state.loop);

  gtk_window_move(GTK_WINDOW(window), l.window.x, l.window.y);
  gtk_window_set_default(GTK_WINDOW(window), ok);
  if (placement) {
    // A test run's notice never takes the focus from the desktop.
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(ok);
    gtk_window_present(GTK_WINDOW(window));
  }
  // Runs until the destroy handler quits it. The widgets are gone by then, so only the loop and
  // the style provider are left to release.
  g_main_loop_run(state.loop);
  g_main_loop_unref(state.loop);
  gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
  g_object_unref(css);
  // Lets the closed window go away before the caller carries on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace app::msgwin
