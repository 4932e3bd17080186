// The GTK dialogs on a private X display with a window manager: answered in
// process from the GTK loop (what the dialog shows, what the answer is) and
// with xdotool's keys (what a user's Enter and Escape do).
#include "platform/gtk_dialogs.hpp"

#include "base/log.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/x_display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace platform {
namespace {

using testing::XDisplay;

// One display for the whole program: GTK connects to it once.
XDisplay* g_display = nullptr;

// Starts the display once, for the first test that needs it, and gives each test its own
// GtkDialogs. The object is made on the test's thread, which thereby becomes the GTK thread: that
// thread must run the loop, while questions may come from others.
class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_display) {
      // Settings kept in memory: no desktop settings service runs here.
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      // Static, so the display outlives the single test that started it and serves the later ones,
      // just as GTK's own connection does.
      static std::optional<XDisplay> display = XDisplay::start();
      if (!display) BRINDLE_PEER_MISSING("Xvfb and openbox");
      g_display = &*display;
    }
    dialogs_.emplace();
    // Whether GTK runs is remembered for the whole process, so only the first start initialises it
    // and later ones return the same result.
    ASSERT_TRUE(dialogs_->start());
  }
  std::optional<GtkDialogs> dialogs_;
};

// The dialog on screen, once GTK has mapped it.
GtkWindow* shown_dialog() {
  // Stays null until a dialog is mapped, which tells the caller to try again later. Should several
  // be mapped, the last one in the list wins.
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  // Only the list belongs to the caller; the windows in it carry no extra reference.
  g_list_free(all);
  return found;
}

// Collects w itself and everything below it, parents before children. The type test also accepts
// derived types, so asking for buttons would find check buttons as well.
void find_widgets(GtkWidget* w, GType type, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) find_widgets(GTK_WIDGET(l->data), type, out);
    g_list_free(kids);
  }
}

// g_object_get hands out a copy of a string property that the caller must free. An unset property
// comes back as null and is returned as "", so the tests can compare it with an empty text.
std::string string_prop(gpointer obj, const char* name) {
  gchar* v = nullptr;
  g_object_get(obj, name, &v, nullptr);
  std::string s = v ? v : "";
  g_free(v);
  return s;
}

// Runs `ask` on a thread of its own while this thread runs the GTK loop;
// `answer` is called from the loop once the dialog is shown.
template <class R>
R ask_from_another_thread(std::function<R()> ask, std::function<void(GtkWindow*)> answer) {
  // Filled by the asking thread and read here only after the join, so it needs no lock.
  std::optional<R> result;
  std::thread asker([&] {
    result = ask();
    // The quit is queued to the loop's thread, since gtk_main_quit has to run there. If the answer
    // comes before gtk_main is entered, the request waits in the queue and is not lost. By the
    // time it is queued the dialog's own inner loop has ended, so it is the outer loop that stops.
    g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  });
  struct Pending {
    std::function<void(GtkWindow*)>* answer;
  } pending{&answer};
  // Answered on every tick while the dialog is shown: a file chooser that
  // is still reading its folder lets an early answer pass.
  const guint tick = g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* p = static_cast<Pending*>(data);
    if (GtkWindow* dialog = shown_dialog()) (*p->answer)(dialog);
    return G_SOURCE_CONTINUE;
  }, &pending);
  gtk_main();
  // The timer holds a pointer to a local variable, so it has to be removed before this function
  // returns.
  g_source_remove(tick);
  asker.join();
  return *result;
}

TEST(SplitQuestion, AtTheFirstBlankLine) {
  struct Case {
    std::string text;
    SplitText want;
  } cases[] = {
      {"Open this link?\n\nhttps://a.example/", {"Open this link?", "https://a.example/"}},
      {"One line only", {"One line only", std::nullopt}},
      {"Head\n\nfirst\n\nsecond", {"Head", "first\n\nsecond"}},
      {"Head\nstill head", {"Head\nstill head", std::nullopt}},
      {"Head\n\n", {"Head", std::nullopt}},
      {"\n\nbody", {"", "body"}},
  };
  // Only the first blank line splits, so later ones stay in the content. For "Head\n\n" the break
  // is at 4 and nothing follows from 6 on, which gives no content at all rather than an empty one.
  // A leading blank line gives an empty instruction.
  for (const auto& c : cases) EXPECT_EQ(split_question(c.text), c.want) << c.text;
}

TEST(CentreIn, FitsTheNoticeIntoItsRectangle) {
  struct Case {
    ScreenRect area;
    ScreenRect want;
  } cases[] = {
      {{0, 0, 300, 200}, {0, 0, 300, 200}},          // smaller than the notice: the rectangle itself
      {{100, 50, 1000, 800}, {290, 300, 620, 300}},  // centred
      {{40, 60, 0, 0}, {40, 60, 1, 1}},              // never below 1 x 1
      {{-1000, -500, 640, 480}, {-990, -410, 620, 300}},
      {{2147483000, 0, 647, 300}, {2147483013, 0, 620, 300}},
  };
  // For the second case x = 100 + (1000 - 620) / 2 = 290 and y = 50 + (800 - 300) / 2 = 300. With
  // an empty area the size becomes 1 and (0 - 1) / 2 rounds to 0, so the position does not move.
  // In the last case 27 / 2 gives 13, and the area's right edge is exactly the largest 32-bit
  // value.
  for (const auto& c : cases)
    EXPECT_EQ(centre_in(c.area, 620, 300), c.want) << c.area.x << "," << c.area.y << " " << c.area.w << "x" << c.area.h;
}

TEST_F(GtkDialogsTest, AskYesNoFromAnotherThreadWhileTheLoopRuns) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> check;
    bool tick;
    gint response;
    YesNoAnswer want;
    std::string want_primary;
    std::string want_secondary;
  } cases[] = {
      {"yes with the box ticked", "Open this link?\n\nhttps://a.example/", "Always trust this site", true,
       GTK_RESPONSE_YES, {true, true}, "Open this link?", "https://a.example/"},
      {"yes, box left clear", "Open?\n\nbody", "Always", false, GTK_RESPONSE_YES, {true, false}, "Open?", "body"},
      {"no with the box ticked", "Open?", "Always", true, GTK_RESPONSE_NO, {false, true}, "Open?", ""},
      {"closed", "Open?", std::nullopt, false, GTK_RESPONSE_DELETE_EVENT, {false, false}, "Open?", ""},
      {"yes without a box", "Open settings?", std::nullopt, false, GTK_RESPONSE_YES, {true, false}, "Open settings?",
       ""},
  };
  // The tick is reported whatever the answer, so No with the box ticked gives {false, true}.
  // Closing the dialog counts as No.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title, primary, secondary;
    size_t checks = 0;
    // The question is asked on the helper's thread, but the answer callback runs on this one,
    // inside the loop. It can therefore fill these locals without a lock.
    const YesNoAnswer got = ask_from_another_thread<YesNoAnswer>(
        [&] { return dialogs_->ask_yes_no("Brindle", c.text, c.check); },
        [&](GtkWindow* w) {
          title = gtk_window_get_title(w);
          primary = string_prop(w, "text");
          secondary = string_prop(w, "secondary-text");
          std::vector<GtkWidget*> boxes;
          find_widgets(GTK_WIDGET(w), GTK_TYPE_CHECK_BUTTON, boxes);
          checks = boxes.size();
          // Must come before the response: the box is read as soon as the dialog's loop ends.
          if (c.tick && !boxes.empty()) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(boxes[0]), TRUE);
          gtk_dialog_response(GTK_DIALOG(w), c.response);
        });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(title, "Brindle");
    EXPECT_EQ(primary, c.want_primary);
    EXPECT_EQ(secondary, c.want_secondary);
    // Without a label for it, the dialog must have no check box at all, not an empty one.
    EXPECT_EQ(checks, c.check ? 1u : 0u);
  }
}

// What Enter and Escape do: Enter activates the focused button, or the
// default one when nothing has the focus; Escape is the dialog's close
// binding. (A user's real keys reach the forget run's question in the
// program's own tests.)
TEST_F(GtkDialogsTest, EnterAndEscapeAnswerNo) {
  enum class Key { Enter, DefaultOnly, Escape };
  struct Case {
    const char* name;
    Key key;
    bool plain;
  } cases[] = {
      {"Enter on the focused button", Key::Enter, false},
      {"Enter with nothing focused takes the default", Key::DefaultOnly, false},
      {"Escape", Key::Escape, false},
      {"Enter on the plain box", Key::Enter, true},
      {"Escape on the plain box", Key::Escape, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds of question are reduced to their yes or no; the check box plays no part here.
    const bool yes = ask_from_another_thread<bool>(
        [&] {
          return c.plain ? dialogs_->ask_yes_no_plain("Brindle", "Open the microphone settings?")
                         : dialogs_->ask_yes_no("Brindle", "Open this link?\n\nhttps://a.example/", "Always").yes;
        },
        [&](GtkWindow* w) {
          switch (c.key) {
            // Activates the widget that has the focus, as Enter would. The dialog gave the focus
            // to No before it was shown.
            case Key::Enter: gtk_widget_activate(gtk_window_get_focus(w)); break;
            case Key::DefaultOnly:
              // Taking the focus away first makes sure that the default button answers, and not
              // the focused one. Both are set to No separately, so each needs its own case.
              gtk_window_set_focus(w, nullptr);
              gtk_window_activate_default(w);
              break;
            // GTK binds Escape to this signal. It closes the dialog with a response other than
            // Yes, which the callers read as No.
            case Key::Escape: g_signal_emit_by_name(w, "close"); break;
          }
        });
    EXPECT_FALSE(yes);
  }
}

TEST_F(GtkDialogsTest, TheFocusedButtonOfAQuestionIsNo) {
  std::string focused;
  ask_from_another_thread<bool>([&] { return dialogs_->ask_yes_no_plain("Brindle", "Really?"); },
                                [&](GtkWindow* w) {
                                  GtkWidget* f = gtk_window_get_focus(w);
                                  // Anything but a button, or no focus at all, leaves the text
                                  // empty and fails the check below.
                                  focused = f && GTK_IS_BUTTON(f) ? gtk_button_get_label(GTK_BUTTON(f)) : "";
                                  gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_NO);
                                });
  // The underscore marks the mnemonic and is part of the label. The word is GTK's own and follows
  // LC_MESSAGES, so this expects untranslated messages.
  EXPECT_EQ(focused, "_No");
}

TEST_F(GtkDialogsTest, NoticeShowsItsTextsAndReturnsWhenClosed) {
  std::string title, button_label;
  std::vector<std::string> labels;
  // The helper stores a result and cannot do so for void, so a call without an answer returns a
  // dummy true.
  ask_from_another_thread<bool>(
      [&] {
        // No notice window was given to the fixture's object, so the plain GTK dialog is built.
        // The ampersand would break a label that parsed markup; it has to come through as typed.
        dialogs_->show_notice("Brindle", "The data folder /x & y is not writable.", "OK", ScreenRect{10, 20, 800, 600});
        return true;
      },
      [&](GtkWindow* w) {
        title = gtk_window_get_title(w);
        std::vector<GtkWidget*> found;
        find_widgets(GTK_WIDGET(w), GTK_TYPE_LABEL, found);
        // Picks up the heading and the button's own label besides the message, so the message is
        // searched for below instead of being expected at a fixed place.
        for (auto* l : found) labels.push_back(gtk_label_get_text(GTK_LABEL(l)));
        found.clear();
        find_widgets(GTK_WIDGET(w), GTK_TYPE_BUTTON, found);
        // A failure here leaves only this callback, not the test. The dialog then stays open and
        // the timer calls again.
        ASSERT_EQ(found.size(), 1u);
        button_label = gtk_button_get_label(GTK_BUTTON(found[0]));
        gtk_button_clicked(GTK_BUTTON(found[0]));
      });
  EXPECT_EQ(title, "Brindle");
  EXPECT_EQ(button_label, "OK");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "The data folder /x & y is not writable."), labels.end());
}

TEST_F(GtkDialogsTest, InfoBoxClosesWithEnter) {
  std::string text;
  ask_from_another_thread<bool>(
      [&] {
        dialogs_->show_info("Forgotten", "The profile was removed from this computer.");
        return true;
      },
      [&](GtkWindow* w) {
        text = string_prop(w, "text");
        // Works only because show_info gives the focus to its OK button.
        gtk_widget_activate(gtk_window_get_focus(w));
      });
  EXPECT_EQ(text, "The profile was removed from this computer.");
}

TEST_F(GtkDialogsTest, SaveFileGivesTheChosenPathOrNone) {
  auto chosen = ask_from_another_thread<std::optional<std::filesystem::path>>(
      [&] { return dialogs_->save_file("report.txt"); },
      [&](GtkWindow* w) {
        EXPECT_EQ(std::string(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w))), "report.txt");
        // The chooser may not take an answer while it is still loading its folder. The response is
        // simply sent again on the next tick until the dialog goes.
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      });
  ASSERT_TRUE(chosen);
  // Only a bare name was suggested; the folder comes from the chooser.
  EXPECT_TRUE(chosen->is_absolute());
  EXPECT_EQ(chosen->filename(), "report.txt");
  auto cancelled = ask_from_another_thread<std::optional<std::filesystem::path>>(
      [&] { return dialogs_->save_file("report.txt"); },
      [&](GtkWindow* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL); });
  EXPECT_EQ(cancelled, std::nullopt);
}

// The folder picker: a chosen folder comes back, a cancel or a close gives
// none and no failure, and it offers local folders only under its title.
TEST_F(GtkDialogsTest, PickFolderGivesTheChosenFolderOrNone) {
  using Picked = std::expected<std::optional<std::filesystem::path>, std::string>;
  const auto folder = std::filesystem::temp_directory_path();
  struct Case {
    const char* what;
    // Called on each tick while the dialog is shown; true once it answered.
    std::function<bool(GtkWindow*)> answer;
    // The value inside a successful result: none means the user backed out, which is not a
    // failure.
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"chosen",
       [&](GtkWindow* w) {
         EXPECT_EQ(std::string(gtk_window_get_title(w)), "Pick the old folder");
         EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
         EXPECT_TRUE(gtk_file_chooser_get_local_only(GTK_FILE_CHOOSER(w)));
         // The chooser moves to a folder in the background: accept once it is there.
         gchar* at = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
         // The name is null while nothing is selected yet, so that has to be checked before a path
         // is made of it.
         const bool there = at && std::filesystem::path(at) == folder;
         g_free(at);
         if (!there) {
           // Asks for the folder and reports no answer yet, so a later tick looks again instead of
           // accepting whatever folder is selected now.
           gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), folder.c_str());
           return false;
         }
         gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
         return true;
       },
       folder},
      {"cancelled",
       [](GtkWindow* w) {
         gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
         return true;
       },
       std::nullopt},
      {"closed with Escape",
       [](GtkWindow* w) {
         g_signal_emit_by_name(w, "close");
         return true;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool answered = false;
    auto got = ask_from_another_thread<Picked>([&] { return dialogs_->pick_folder("Pick the old folder"); },
                                               [&](GtkWindow* w) {
                                                 // Once a case has answered, later ticks must not
                                                 // answer again; until then each tick gives it
                                                 // another try.
                                                 if (!answered) answered = c.answer(w);
                                               });
    // The outer value says that the picker worked, the inner one whether a folder was chosen. A
    // cancel must pass here and then equal nullopt.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Without a display nothing is shown: the notice is logged, questions answer No.
TEST(GtkDialogsNoDisplay, NothingShownQuestionsAnswerNo) {
  // This style runs the statement in a newly started copy of the program. GTK's state is kept per
  // process, so a child forked after the earlier tests would still find GTK running and never see
  // the missing display.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check has its own bit in the exit code, so the code tells which ones failed: 12 = 4 + 8
  // would mean both kinds of question. show_info returns nothing and only has to come back without
  // a display. _Exit ends the child at once, without running static destructors.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        base::log::ScopedCapture cap;
        GtkDialogs d;
        int bad = 0;
        if (d.start()) bad |= 1;
        d.show_notice("Brindle", "text", "OK", std::nullopt);
        auto logged = cap->with_message("notice window failed");
        if (logged.size() != 1 || logged[0].target != "Brindle::msgwin" || logged[0].level != base::log::Level::error)
          bad |= 2;
        if (d.ask_yes_no("t", "q", "box") != YesNoAnswer{}) bad |= 4;
        if (d.ask_yes_no_plain("t", "q")) bad |= 8;
        if (d.save_file("a.txt")) bad |= 16;
        if (d.pick_folder("t").has_value()) bad |= 32;
        d.show_info("t", "x");
        std::_Exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
