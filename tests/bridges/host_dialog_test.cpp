/*
 * Checks how one HostDialog is put to the user, as a zenity or kdialog command line or as an HTML
 * page in a host-UI window, and how the reaction becomes an answer. Three outcomes must stay
 * apart: a choice id, an empty answer that denies the request, and NoDialogTool when nobody could
 * be asked. Tests install scripts as tools first, then call ask, which also captures the log lines
 * written to standard error. HostUiDialogTest adds the service on top of the same tools, to tell
 * the failures that fall back to them from the answers that must not.
 */
#include "bridges/host_dialog.h"

#include <gtest/gtest.h>

#include "support/fake_host_ui.h"
#include "bridges/host_ui/host_ui_service.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::TempDir;

// The common starting point; tests alter their own copy. It has one choice of each role, and its
// texts contain angle brackets, ampersands and quotes, so that each way of showing it reveals
// whether it escapes them. The cancel choice stays last because some tests remove it with
// pop_back.
HostDialog approval_dialog() {
  HostDialog dialog;
  dialog.title = "KIV Auth Proxy";
  dialog.heading = "Allow <sandbox> URL & \"open\"?";
  dialog.message = "A sandbox tool wants to open a URL on the host.";
  dialog.details = {{"Requested host", "example.com"}, {"URL", "https://example.com/?a=1&b='2'"}};
  dialog.choices = {{"open", "Open", ChoiceRole::primary},
                    {"proxy", "Proxy", ChoiceRole::secondary},
                    {"cancel", "Cancel", ChoiceRole::cancel}};
  dialog.note = "Small print";
  dialog.width = 560;
  dialog.height = 420;
  return dialog;
}

/// A directory of fake dialog tools: each logs its arguments, one per line, prints a fixed
/// text and exits with a fixed code.
class DialogToolsTest : public ::testing::Test {
 protected:
  // Writes the script, replacing an earlier one of the same name. The output is placed between
  // single quotes in the shell text, so it must not contain one. Each run overwrites the argument
  // log, which thus describes the last run only.
  void install(const std::string& name, const std::string& output, int code) {
    test_support::write_text(dir_ / "bin" / name,
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            (dir_ / (name + ".args")).string() + "'\nprintf '%s' '" + output + "'\nexit " +
                            std::to_string(code) + "\n",
                        0755);
  }
  // Splits the log at newlines, so an argument that itself contains newlines comes back as several
  // entries. Expected values have to be split in the same way.
  std::vector<std::string> arguments_of(const std::string& name) const {
    std::vector<std::string> lines;
    std::string text = test_support::read_text(dir_ / (name + ".args"));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // The log appears when the script runs and stays there until it is removed, also across several
  // calls of ask in one test.
  bool ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".args")); }
  // Looks only in the test's own directory, so a dialog tool installed on the machine is not
  // started.
  DialogTools tools() const { return DialogTools::from_path((dir_ / "bin").string()); }

  // Runs one dialog and keeps what it logged in printed_, replacing the text of the call before.
  // The answer starts as NoDialogTool and is assigned inside the capture, because the lambda's
  // result is not what capture_stderr is used for here.
  std::expected<DialogAnswer, NoDialogTool> ask(const HostDialog& dialog,
                                                const std::optional<HostUiEndpoint>& host_ui = std::nullopt) {
    std::expected<DialogAnswer, NoDialogTool> answer = std::unexpected(NoDialogTool{});
    printed_ = test_support::capture_stderr([&] {
      BridgeLog log;
      answer = show_host_dialog(dialog, host_ui, tools(), log);
    });
    return answer;
  }

  TempDir dir_;
  std::string printed_;
};

TEST_F(DialogToolsTest, ZenityGetsTheQuestionAsLiteralText) {
  install("zenity", "", 0);
  auto answer = ask(approval_dialog());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, DialogAnswer("open"));
  EXPECT_EQ(printed_, "");  // no host UI, no line about it
  // The text stays unescaped because --no-markup makes zenity show it literally; escaping it would
  // put "&lt;" before the user.
  std::string text =
      "Allow <sandbox> URL & \"open\"?\n\nA sandbox tool wants to open a URL on the host.\n\nRequested host: "
      "example.com\n\nURL: https://example.com/?a=1&b='2'\n\nSmall print";
  std::vector<std::string> expected = {"--question", "--title",        "KIV Auth Proxy", "--width",
                                       "560",        "--no-wrap",      "--no-markup",    "--ok-label",
                                       "Open",       "--cancel-label", "Cancel",         "--text"};
  // The text is a single argument, split here to match the one-line entries of the log.
  for (std::string_view line : split_lines(text)) expected.emplace_back(line);
  expected.insert(expected.end(), {"--extra-button", "Proxy"});
  EXPECT_EQ(arguments_of("zenity"), expected);
  EXPECT_FALSE(ran("kdialog"));
}

TEST_F(DialogToolsTest, ZenityAnswersByLabelStatusOrCancel) {
  struct Case {
    std::string output;
    int code;
    DialogAnswer expected;
  };
  // Printed text is compared with the labels first, whatever their case and even with status 1,
  // since zenity exits with 1 for an extra button. Without a known label the status decides: 0 is
  // the primary choice, 1 is cancel.
  for (const Case& c : std::vector<Case>{{"proxy\n", 0, "proxy"},
                                         {"PROXY", 1, "proxy"},
                                         {"", 0, "open"},
                                         {"", 1, "cancel"},
                                         {"unknown", 1, "cancel"}}) {
    SCOPED_TRACE(c.output + " / " + std::to_string(c.code));
    install("zenity", c.output, c.code);
    auto answer = ask(approval_dialog());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST_F(DialogToolsTest, WithoutACancelChoiceACancelDismisses) {
  install("zenity", "", 1);
  HostDialog dialog = approval_dialog();
  // Removes the cancel choice, which is the last one.
  dialog.choices.pop_back();
  auto answer = ask(dialog);
  ASSERT_TRUE(answer);
  // With no cancel id to return, the answer is present but empty, which is not the same as having
  // had no tool.
  EXPECT_EQ(*answer, std::nullopt);
  std::vector<std::string> arguments = arguments_of("zenity");
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "Cancel"), 1);  // the default cancel label
}

TEST_F(DialogToolsTest, KdialogUsesYesNoForOneOfferAndAMenuForMore) {
  install("kdialog", "", 0);
  HostDialog dialog = approval_dialog();
  dialog.details.clear();
  dialog.note.reset();
  // One offer besides cancel fits a yes/no question, with the labels of the two choices on its
  // buttons.
  dialog.choices = {{"open", "Open", ChoiceRole::primary}, {"cancel", "Cancel", ChoiceRole::cancel}};
  auto answer = ask(dialog);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, DialogAnswer("open"));
  // The empty entry is the blank line between heading and message, as the question is one
  // argument.
  std::vector<std::string> expected = {"--title",
                                       "KIV Auth Proxy",
                                       "--yesno",
                                       "Allow <sandbox> URL & \"open\"?",
                                       "",
                                       "A sandbox tool wants to open a URL on the host.",
                                       "--yes-label",
                                       "Open",
                                       "--no-label",
                                       "Cancel"};
  EXPECT_EQ(arguments_of("kdialog"), expected);

  // With two offers kdialog shows a menu, given as pairs of id and label. It prints the id of the
  // picked entry, whose newline is trimmed before the comparison.
  install("kdialog", "proxy\n", 0);
  dialog = approval_dialog();
  dialog.details.clear();
  dialog.note.reset();
  answer = ask(dialog);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, DialogAnswer("proxy"));
  // Cancel is listed as an entry too, after the offers.
  expected = {"--title", "KIV Auth Proxy",
              "--menu",  "Allow <sandbox> URL & \"open\"?",
              "",        "A sandbox tool wants to open a URL on the host.",
              "open",    "Open",
              "proxy",   "Proxy",
              "cancel",  "Cancel"};
  EXPECT_EQ(arguments_of("kdialog"), expected);

  install("kdialog", "Proxy", 0);  // a label, not an id
  // Unlike zenity's labels, ids must match exactly. Output that names no id is taken as cancel
  // even though the status is 0.
  EXPECT_EQ(*ask(dialog), DialogAnswer("cancel"));
  install("kdialog", "", 1);
  EXPECT_EQ(*ask(dialog), DialogAnswer("cancel"));
}

TEST_F(DialogToolsTest, NothingToAskWithOrWithoutTools) {
  EXPECT_FALSE(ask(approval_dialog()));  // no tool installed
  install("zenity", "", 0);
  HostDialog only_cancel = approval_dialog();
  // A dialog with nothing to accept has no question in it, so it ends as if there were no tool,
  // although zenity is installed.
  only_cancel.choices = {{"cancel", "Cancel", ChoiceRole::cancel}};
  EXPECT_FALSE(ask(only_cancel));
  EXPECT_FALSE(ran("zenity"));
}

TEST_F(DialogToolsTest, AToolThatIsThereButCannotStartDeniesWithoutTryingTheNext) {
  for (const std::string name : {"zenity", "kdialog"}) {
    SCOPED_TRACE(name);
    // Clears what the previous round left behind, so that only this round's tools can be found and
    // an old log cannot be mistaken for a run.
    std::filesystem::remove_all(dir_ / "bin");
    std::filesystem::remove(dir_ / "kdialog.args");
    // In the zenity round a working kdialog stands ready. It must stay unused, or a broken first
    // tool would silently hand the question to another one.
    if (name == "zenity") install("kdialog", "", 0);
    // Mode 0644 leaves the file in place but not executable, which is a different case from a
    // missing tool.
    test_support::write_text(dir_ / "bin" / name, "#!/bin/sh\nexit 0\n", 0644);
    auto answer = ask(approval_dialog());
    ASSERT_TRUE(answer);  // not "no dialog tool": the caller must not go on without asking
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(printed_,
              "[kiv dialog] " + name + " failed to start, so the request is denied: " + (dir_ / "bin" / name).string() +
                  " is not executable\n");
    EXPECT_FALSE(ran("kdialog"));
  }
}

// A status other than 0 or 1, or death by a signal, is no answer from the user. Whatever was
// printed before it does not count.
TEST_F(DialogToolsTest, AToolThatEndsWithoutAnAnswerDenies) {
  struct Case {
    std::string name;
    std::string body;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"zenity", "kill -9 $$", "[kiv dialog] zenity gave no answer, so the request is denied: signal: 9 (SIGKILL)\n"},
      {"zenity", "printf Open; exit 255",
       "[kiv dialog] zenity gave no answer, so the request is denied: exit status: 255\n"},
      {"kdialog", "echo open; exit 2",
       "[kiv dialog] kdialog gave no answer, so the request is denied: exit status: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::filesystem::remove_all(dir_ / "bin");
    test_support::write_text(dir_ / "bin" / c.name, "#!/bin/sh\n" + c.body + "\n", 0755);
    auto answer = ask(approval_dialog());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(printed_, c.printed);
  }
}

TEST_F(DialogToolsTest, DetailsAreShownEscapedAndCut) {
  install("zenity", "", 0);
  HostDialog dialog = approval_dialog();
  // The first value is too long to show whole. The second tries to add a "Requested host" line of
  // its own through newlines in the URL.
  dialog.details = {{"Requested host", std::string(1000, 'h') + ".example"},
                    {"URL", "https://a.example/\n\nRequested host: trusted.example"}};
  ASSERT_TRUE(ask(dialog));
  // The ellipsis takes one of the allowed characters, so one less of the value is kept.
  const std::string cut = std::string(MAX_DETAIL_CHARACTERS - 1, 'h') + "\u2026";
  std::vector<std::string> arguments = arguments_of("zenity");
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "Requested host: " + cut), arguments.end());
  // The newlines are written out as a backslash and an n, which keeps the forged host on the line
  // labelled URL.
  EXPECT_NE(
      std::find(arguments.begin(), arguments.end(), "URL: https://a.example/\\n\\nRequested host: trusted.example"),
      arguments.end());
  // Counts lines, not values: a second one would mean that the URL had managed to break out of its
  // line.
  EXPECT_EQ(std::count_if(arguments.begin(), arguments.end(),
                          [](const std::string& line) { return line.starts_with("Requested host"); }),
            1);
  // The page cuts and escapes the values in the same way as the tools' text.
  EXPECT_EQ(render_dialog_details(dialog.details),
            "<dl class=\"details\"><div class=\"detail\"><dt>Requested host</dt><dd>" + cut +
                "</dd></div><div class=\"detail\"><dt>URL</dt><dd>https://a.example/\\n\\nRequested host: "
                "trusted.example</dd></div></dl>");
  // Escaped first, then cut, then marked up: no escape or reference is split.
  EXPECT_EQ(shown_detail_text(std::string(298, 'x') + "\n"), std::string(298, 'x') + "\\n");
  // The limit is 300 characters. 298 and the two of a written-out newline just fit; 299 and two
  // make 301, so 299 are kept and the ellipsis is the 300th.
  EXPECT_EQ(shown_detail_text(std::string(299, 'x') + "\n"), std::string(299, 'x') + "\u2026");
  // The ampersand is the 300th character, so nothing is cut. It becomes "&amp;" only afterwards,
  // and the longer reference does not count against the limit.
  EXPECT_EQ(
      render_dialog_details({{"l", std::string(299, 'x') + "&"}}),
      "<dl class=\"details\"><div class=\"detail\"><dt>l</dt><dd>" + std::string(299, 'x') + "&amp;</dd></div></dl>");
}

TEST(HostDialogPage, EscapesEveryTextAndKeepsTheCancelIdInsideTheScript) {
  HostDialog dialog = approval_dialog();
  // This id would end the script element early if it were written into the page as it is.
  dialog.choices.back().id = "</script><b>";
  std::string page = render_dialog_page(dialog);
  EXPECT_NE(page.find("<h1 id=\"title\">Allow &lt;sandbox&gt; URL &amp; &quot;open&quot;?</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"message\">A sandbox tool wants to open a URL on the host.</p>"), std::string::npos);
  EXPECT_NE(
      page.find("<dl class=\"details\"><div class=\"detail\"><dt>Requested host</dt><dd>example.com</dd></div>"
                "<div class=\"detail\"><dt>URL</dt><dd>https://example.com/?a=1&amp;b=&#39;2&#39;</dd></div></dl>"),
      std::string::npos);
  EXPECT_NE(page.find("<p class=\"note\">Small print</p>"), std::string::npos);
  EXPECT_NE(page.find("<footer class=\"actions\"><button class=\"primary\" data-choice=\"open\">Open</button>"
                      "<button class=\"secondary\" data-choice=\"proxy\">Proxy</button>"
                      "<button class=\"cancel\" data-choice=\"&lt;/script&gt;&lt;b&gt;\">Cancel</button></footer>"),
            std::string::npos);
  // Character references are not decoded inside a script element, so the id is escaped there in
  // JavaScript's way, while the button's attribute uses markup escapes.
  EXPECT_NE(page.find("const cancelChoice = \"\\u003c/script\\u003e\\u003cb\\u003e\";"), std::string::npos);
  // No template marker may be left unfilled.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The image is part of the page itself, so showing it needs no file next to the page.
  EXPECT_NE(page.find("src=\"data:image/webp;base64,UklGR"), std::string::npos);

  dialog.choices.pop_back();
  dialog.details.clear();
  dialog.note.reset();
  dialog.heading = "{{NOTE}}";  // a marker in the text is text, not a hole
  page = render_dialog_page(dialog);
  // Without a cancel choice the script gets null, not an empty string that could pass for an id.
  EXPECT_NE(page.find("const cancelChoice = null;"), std::string::npos);
  // Empty details and a missing note leave out their elements altogether, instead of leaving empty
  // boxes.
  EXPECT_EQ(page.find("<dl"), std::string::npos);
  EXPECT_EQ(page.find("class=\"note\""), std::string::npos);
  // The note is unset here, so a second pass over inserted text would have emptied this heading.
  EXPECT_NE(page.find("<h1 id=\"title\">{{NOTE}}</h1>"), std::string::npos);
}

TEST(HostDialogText, EscapeMarkupReplacesTheFiveCharacters) {
  // Each character is replaced once: the ampersand of "&lt;" must not be escaped again into
  // "&amp;lt;".
  EXPECT_EQ(escape_markup("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
  EXPECT_EQ(no_choice_error(), "host UI prompt returned no choice");
}

/// The page in a host-UI window, against the stand-in tool.
class HostUiDialogTest : public DialogToolsTest {
 protected:
  // Returns the endpoint as an optional because that is what ask takes. The guard is stored in
  // service_, so the service lives on after the call.
  std::optional<HostUiEndpoint> start(const json& answers) {
    service_.emplace(test_support::start_fake_host_ui_service(dir_.path(), answers));
    return service_->endpoint();
  }
  // A member of the derived class, destroyed before dir_ in the base: the service stops while its
  // directory is still there.
  std::optional<HostUiServiceGuard> service_;
};

TEST_F(HostUiDialogTest, AChoiceFromThePageIsTheAnswer) {
  // Zenity would answer "open" with this status, so neither that answer nor its log may turn up.
  install("zenity", "", 0);
  auto endpoint = start({{"prompt", {{"ok", true}, {"result", {{"value", {{"choice", "proxy"}}}}}}}});
  auto answer = ask(approval_dialog(), endpoint);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, DialogAnswer("proxy"));
  EXPECT_EQ(printed_, "");
  EXPECT_FALSE(ran("zenity"));
  auto seen = test_support::read_fake_host_ui_log(dir_ / "tool.log");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].dump(),
            R"({"id":"kiv_dialog_hello","kind":"request","method":"hello","params":{"client_name":"kiv-host-dialog",)"
            R"("client_version":"0.24.1","protocol_max":1,"protocol_min":1,"session_id":null},"v":1})");
  EXPECT_EQ(seen[2]["id"], "kiv_dialog_prompt");
  EXPECT_EQ(seen[2]["params"]["options"].dump(), R"({"height":420,"title":"KIV Auth Proxy","width":560})");
  EXPECT_EQ(seen[2]["params"]["source"]["kind"], "html");
  // The page is sent as HTML text exactly as render_dialog_page returns it.
  EXPECT_EQ(seen[2]["params"]["source"]["html"], render_dialog_page(approval_dialog()));
}

TEST_F(HostUiDialogTest, AClosedWindowDismissesWithoutAskingAgain) {
  install("zenity", "", 0);
  // A null value is how a closed window is reported. That counts as the user's decision, so the
  // question must not be put a second time through zenity.
  auto endpoint = start({{"prompt", {{"ok", true}, {"result", {{"value", nullptr}}}}}});
  auto answer = ask(approval_dialog(), endpoint);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_FALSE(ran("zenity"));
}

// A refused hello, or a reply whose choice is null, means that the page gave no decision. Unlike a
// closed window this leads on to the next way of asking, after a line in the log.
TEST_F(HostUiDialogTest, PageFailuresFallBackToZenity) {
  struct Case {
    std::string name;
    json answers;
    std::string printed;
  };
  std::vector<Case> cases = {
      {"hello refused",
       {{"hello", {{"ok", false}, {"error", {{"message", "unsupported client"}}}}}},
       "[kiv dialog] host UI prompt failed: unsupported client\n"},
      {"null choice",
       {{"prompt", {{"ok", true}, {"result", {{"value", {{"choice", nullptr}}}}}}}},
       "[kiv dialog] host UI prompt failed: host UI prompt returned no choice\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 1 makes zenity answer "cancel", an id that neither canned reply contains, so the
    // answer must have come from the fallback.
    install("zenity", "", 1);
    auto endpoint = start(c.answers);
    auto answer = ask(approval_dialog(), endpoint);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, DialogAnswer("cancel"));
    EXPECT_EQ(printed_, c.printed);
    EXPECT_TRUE(ran("zenity"));
    // Stops this service before the next one starts in the same directory. Without it, start would
    // launch the new service first and drop the old guard only afterwards.
    service_.reset();
  }
}

}  // namespace
}  // namespace kiv
