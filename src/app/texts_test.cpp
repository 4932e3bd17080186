/*
 * Checks the choice of language, the look-up with its fallbacks, the filling of placeholders and
 * the wording of the embedded texts. The environment is played by a map handed to the look-up
 * function, so those cases do not depend on the machine. The override is shared by the whole
 * process, so the test that sets it holds a guard that puts the former value back. The last test
 * compares the embedded texts with a table and then counts the members of the JSON source, so the
 * table and that file have to change together.
 */
#include "app/texts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "json/tree.hpp"

namespace app::texts::brindle_case_app_texts_test {
namespace {

// Restores the process-wide override after a test.
struct OverrideGuard {
  // Read when the guard is built, so the guard has to be declared before the test sets an override
  // of its own.
  LanguageOverride saved = shell_language_override();
  // Runs also when the test leaves early, so a later test in the same process finds the override
  // as it was.
  ~OverrideGuard() { set_shell_language_override(saved); }
};

// Follows each environment to its tag and then to the English or French decision. " en_US " keeps
// its blanks in the tag and is still English, since only the second step trims. "eng" is refused
// because its third character is neither "-" nor "_".
TEST(ShellTexts, LanguageFromTheEnvironment) {
  // The last three rows mark the size limit. A value of 4096 bytes is still taken as a tag and one
  // of 4097 gives none. The LANGUAGE row is 3 + 4094 = 4097 bytes long, so it gives none although
  // its first entry is just "en".
  struct Case {
    std::map<std::string, std::string> env;
    std::string tag;
    bool english;
  } cases[] = {
      {{{"LANG", "en_GB.UTF-8"}}, "en-GB", true},
      {{{"LANG", "EN"}}, "EN", true},
      {{{"LANG", " en_US "}}, " en-US ", true},
      {{{"LANG", "en"}}, "en", true},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr-FR", false},
      {{{"LANG", "eng"}}, "eng", false},
      {{{"LANG", "es_ES"}}, "es-ES", false},
      {{}, "", false},
      {{{"LANG", "C"}}, "", false},
      {{{"LANG", "POSIX"}}, "", false},
      {{{"LANG", "C.UTF-8"}}, "", false},
      {{{"LANG", "en_US.UTF-8@euro"}}, "en-US", true},
      {{{"LANG", "de_DE@euro"}}, "de-DE", false},
      // The order of precedence, and LANGUAGE's first entry.
      {{{"LANGUAGE", "fr_CA:en"}, {"LC_ALL", "en_US"}}, "fr-CA", false},
      {{{"LANGUAGE", ":en_AU:fr"}}, "en-AU", true},
      {{{"LANGUAGE", ""}, {"LC_ALL", "en_US"}, {"LANG", "fr_FR"}}, "en-US", true},
      {{{"LC_MESSAGES", "fr_BE"}, {"LANG", "en_US"}}, "fr-BE", false},
      {{{"LANG", std::string(4096, 'e')}}, std::string(4096, 'e'), false},
      {{{"LANG", std::string(4097, 'e')}}, "", false},
      {{{"LANGUAGE", "en:" + std::string(4094, 'x')}}, "", false},
  };
  for (const auto& c : cases) {
    auto tag = ui_language_from([&](const char* name) -> const char* {
      // A name the case does not list answers null, like a variable that is not set; a listed but
      // empty one answers "", which the code under test passes over as well. The pointer stays
      // good because the case outlives the call.
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(tag, c.tag);
    // Judges the tag just produced, not the raw variable, so both steps are tested as they are
    // chained in the program.
    EXPECT_EQ(lang_is_english(tag), c.english) << c.tag;
  }
}

TEST(ShellTexts, OverrideDecides) {
  OverrideGuard g;
  set_shell_language_override(LanguageOverride::en);
  EXPECT_TRUE(shell_language_is_english());
  // This title differs between the languages, so it shows that the texts follow the override and
  // not just the yes-or-no answer.
  EXPECT_EQ(shell_text_current("webview2.title"), "Brindle: missing component");
  set_shell_language_override(LanguageOverride::fr);
  EXPECT_FALSE(shell_language_is_english());
  EXPECT_EQ(shell_text_current("webview2.title"), "Brindle\u00a0: composant manquant");
  // The desktop's language depends on the machine running the test, so the expected answer is
  // worked out from the same tag instead of being written down.
  set_shell_language_override(LanguageOverride::system);
  EXPECT_EQ(shell_language_is_english(), lang_is_english(system_ui_language()));
}

// Keys found in neither catalogue come back as they are, which lets the placeholder cases below
// pass their own template as the key.
TEST(ShellTexts, LookUpAndPlaceholders) {
  // Missing in English: the French text; missing in both: the key.
  EXPECT_EQ(shell_text(true, "no.such.key"), "no.such.key");
  EXPECT_EQ(shell_text(false, "no.such.key"), "no.such.key");
  // The empty key follows the same rule: it is not found, and its own empty text is returned.
  EXPECT_EQ(shell_text(true, ""), "");

  EXPECT_EQ(shell_text_with(true, "shell.core-failed", {{"code", "profile_damaged"}}),
            "Brindle could not open your profile (code: profile_damaged). Close Brindle and start it again; if this "
            "happens again, leave the folder as it is and tell the person who hosts your instance.");
  // Without pairs the replacing loop does not run, so the placeholder stays visible in the text.
  EXPECT_NE(shell_text_with(true, "shell.core-failed", {}).find("{code}"), std::string::npos);
  // Every occurrence, left to right, values unchanged; a later pair sees the earlier result.
  EXPECT_EQ(shell_text_with(true, "{a}{a}-{b}", {{"a", "{b}"}, {"b", "x"}}), "xx-x");
  // Each of the two placeholders is replaced once by "{a}{a}", which makes four. Searching the
  // inserted text again would never end. In the case above, the first pair turns "{a}{a}-{b}" into
  // "{b}{b}-{b}", and the second turns that into "xx-x".
  EXPECT_EQ(shell_text_with(true, "{a}{a}", {{"a", "{a}{a}"}}), "{a}{a}{a}{a}");
  // A pair whose name does not occur changes nothing, and a placeholder without a pair is left
  // standing.
  EXPECT_EQ(shell_text_with(true, "{url}", {{"path", "x"}}), "{url}");
}

TEST(ShellTexts, CatalogueParse) {
  // The accepted form: one flat object whose values are all strings.
  EXPECT_EQ(parse_catalogue(R"({"a":"x","b":"y"})").size(), 2u);
  // Text that is cut short, a top level that is no object, and a value that is no string all give
  // the same empty catalogue. In the fourth entry the null under "b" also discards the good text
  // under "a".
  for (const char* bad : {"", "[]", R"({"a":1})", R"({"a":"x","b":null})", "{", R"("a")"})
    EXPECT_TRUE(parse_catalogue(bad).empty()) << bad;
}

// Pins the exact wording of each text in both languages, so a change in the JSON source needs the
// same change here, and a new key needs a new row.
TEST(ShellTexts, EveryEmbeddedText) {
  struct Case {
    const char* key;
    const char* en;
    const char* fr;
  } cases[] = {
      {"shell.title", "Brindle", "Brindle"},
      {"shell.ok", "OK", "OK"},
      {"app.shell.extract_first",
       "Brindle was started from inside a zip file or from a temporary folder: your data would be lost there.\n\n"
       "Close this message, extract the zip into a folder of your own, then start brindle from the extracted folder.",
       "Brindle a été lancé depuis l’intérieur d’un fichier zip ou depuis un dossier temporaire\u202f: vos données y "
       "seraient perdues.\n\nFermez ce message, extrayez le zip dans un dossier à vous, puis lancez brindle depuis le "
       "dossier extrait."},
      {"shell.data-unwritable",
       "Brindle cannot write to its data folder ({path}). Unzip Brindle into a folder of your own (for example "
       "~/Brindle), then start it again.",
       "Brindle ne peut pas écrire dans son dossier de données ({path}). Décompressez Brindle dans un dossier à vous "
       "(par exemple ~/Brindle), puis relancez-le."},
      {"webview2.title", "Brindle: missing component", "Brindle\u00a0: composant manquant"},
      {"webview2.missing",
       "The Chromium web browser is missing or too old (Brindle needs version 120 or later). Install Debian’s "
       "“chromium” package (for example with: sudo apt install chromium), then start Brindle again.",
       "Le navigateur web Chromium est absent ou trop ancien (Brindle demande la version 120 ou plus récente). "
       "Installez le paquet «\u00a0chromium\u00a0» de Debian (par exemple avec\u00a0: sudo apt install chromium), "
       "puis relancez Brindle."},
      {"shell.core-failed",
       "Brindle could not open your profile (code: {code}). Close Brindle and start it again; if this happens again, "
       "leave the folder as it is and tell the person who hosts your instance.",
       "Brindle n’a pas pu ouvrir votre profil (code\u00a0: {code}). Fermez Brindle et relancez-le\u202f; si cela se "
       "reproduit, gardez le dossier tel quel et prévenez la personne qui héberge votre instance."},
      {"shell.profile-locked",
       "Brindle is already open with this data folder. Close the other Brindle window (check the taskbar too), then "
       "start it again.",
       "Brindle est déjà ouvert avec ce dossier de données. Fermez l’autre fenêtre Brindle (regardez aussi dans la "
       "barre des tâches), puis relancez-le."},
      {"shell.forget.confirm",
       "Delete this profile's data?\n\nBrindle removes this device from your account (if the instance answers), then "
       "erases this folder's keys and data on this PC. Your account and your servers stay.\n\nThis cannot be undone.",
       "Supprimer les données de ce profil\u202f?\n\nBrindle retire cet appareil de votre compte (si l’instance "
       "répond), puis efface les clés et les données de ce dossier sur ce PC. Votre compte et vos serveurs restent."
       "\n\nCette action est définitive."},
      {"shell.forget.done", "This profile's data was deleted and the device was removed from your account.",
       "Les données de ce profil ont été supprimées et l’appareil a été retiré de votre compte."},
      {"shell.forget.offline",
       "This profile's data was deleted from this PC, but the instance did not answer: the device could not be "
       "removed from your account.",
       "Les données de ce profil ont été supprimées de ce PC, mais l’instance n’a pas répondu\u00a0: l’appareil n’a "
       "pas pu être retiré de votre compte."},
      {"shell.forget.older-copy",
       "This folder was an older copy: only its files were deleted from this PC. Your most recent copy, its keys and "
       "your device stay as they are.",
       "Ce dossier était une copie plus ancienne\u00a0: seuls ses fichiers ont été supprimés de ce PC. Votre copie la "
       "plus récente, ses clés et votre appareil restent tels quels."},
      {"shell.forget.failed", "Deleting the data failed (code: {code}). Nothing was erased.",
       "La suppression des données a échoué (code\u00a0: {code}). Rien n’a été effacé."},
      {"shell.open-external.confirm",
       "Open this link in your browser?\n\n{url}\n\nCheck the address: it comes from a message or a profile.",
       "Ouvrir ce lien dans votre navigateur\u202f?\n\n{url}\n\nVérifiez l’adresse\u00a0: elle vient d’un message ou "
       "d’un profil."},
      {"app.shell.open_external_always", "Always open links from this site ({site})",
       "Toujours ouvrir les liens de ce site ({site})"},
      {"app.shell.open_camera_confirm",
       "Open the camera privacy settings of your desktop?\n\nAllow applications to use your camera there, then come "
       "back to Brindle.",
       "Ouvrir les réglages de confidentialité de la caméra de votre bureau\u202f?\n\nAutorisez-y les applications à "
       "utiliser votre caméra, puis revenez dans Brindle."},
      {"shell.open-mic.confirm",
       "Open the microphone privacy settings of your desktop?\n\nAllow applications to use your microphone there, "
       "then come back to Brindle.",
       "Ouvrir les réglages de confidentialité du microphone de votre bureau\u202f?\n\nAutorisez-y les applications "
       "à utiliser votre microphone, puis revenez dans Brindle."},
      {"importOld.pick-title", "Choose the old Brindle folder (the one that holds the program file brindle)",
       "Choisissez l’ancien dossier Brindle (celui qui contient le fichier programme brindle)"},
  };
  for (const auto& c : cases) {
    // A key missing in English would bring the French text, which fails here where the two differ.
    // "shell.title" and "shell.ok" read the same in both languages, so for them this line cannot
    // notice the gap; the member count below can.
    EXPECT_EQ(shell_text(true, c.key), c.en) << c.key;
    // French has no further language to fall back on: a missing key returns the key itself, which
    // differs from the expected text in each row.
    EXPECT_EQ(shell_text(false, c.key), c.fr) << c.key;
  }
  // The texts that name the program file name the one the build makes.
  for (bool en : {true, false}) {
    // The name comes from a build definition while the texts spell it out, so renaming the program
    // without editing both texts, in both languages, fails here.
    EXPECT_NE(shell_text(en, "importOld.pick-title").find(kProgramFileName), std::string::npos);
    EXPECT_NE(shell_text(en, "app.shell.extract_first").find(kProgramFileName), std::string::npos);
  }

  // The catalogues hold these keys and no other (the pages' own keys live
  // in the pages' catalogues).
  std::ifstream in(BRINDLE_SOURCE_DIR "/src/app/texts/shell_texts.json");
  // Reads the JSON from the source tree while the test runs, so that tree must still be where the
  // build found it.
  std::stringstream text;
  text << in.rdbuf();
  auto all = json::parse_value(text.str());
  // Stops the test here when the JSON does not parse, because the lines below reach through the
  // result.
  ASSERT_TRUE(all.has_value());
  // Exactly the two languages: a third one at the top level fails until this test is extended.
  ASSERT_EQ(all->members().size(), 2u);
  for (const char* lang : {"en", "fr"}) {
    const auto* cat = all->find(lang);
    // Checks the pointer before the count uses it, and names the language that is absent or no
    // object.
    ASSERT_TRUE(cat && cat->is_object()) << lang;
    // The table's keys are all different and were looked up above, so an equal count leaves no
    // room for a key without a row.
    EXPECT_EQ(cat->members().size(), std::size(cases)) << lang;
  }
}

}  // namespace
}  // namespace app::texts
