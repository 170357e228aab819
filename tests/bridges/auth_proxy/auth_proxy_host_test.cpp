/*
 * Checks how DesktopAuthProxyHost decides on, proxies and opens URLs, with the desktop replaced by
 * recording fakes. The fixture builds DesktopOperations from lambdas that store their arguments in
 * its vectors and return preset results. A test sets answer_ if it needs another answer, calls the
 * host, and then compares the decision with what was recorded; an empty dialogs_ proves that
 * nobody was asked. The one real program started is a small xdg-open script in the temporary
 * directory, which notes its arguments in a file.
 */
#include "bridges/auth_proxy/auth_proxy_host.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::capture_stderr;
using ::testing::HasSubstr;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// Desktop operations whose dialog answers `answer` and records what it was asked.
class DesktopHostTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, so a host built from them must not outlive it. They read
  // answer_ and look for files when called, which lets a test change either after the host exists.
  DesktopOperations operations() {
    DesktopOperations ops;
    ops.show_dialog = [this](const HostDialog& dialog, const std::optional<HostUiEndpoint>& host_ui) {
      dialogs_.push_back(dialog);
      dialog_host_uis_.push_back(host_ui);
      return answer_;
    };
    // Finds xdg-open only once install_xdg_open has written it, so a test that skips that step
    // behaves like a computer without the program. Other names are never found.
    ops.find_program = [this](std::string_view name) -> std::optional<std::filesystem::path> {
      if (name == "xdg-open" && std::filesystem::exists(temp_ / "xdg-open")) return temp_ / "xdg-open";
      return std::nullopt;
    };
    ops.open_host_ui_window = [this](const HostUiWindowRequest& request) -> Result<HostUiWindow> {
      window_requests_.push_back(request);
      return HostUiWindow();
    };
    // Notes the port and base as one string, such as `5173 /`, and returns a fixed relay address
    // whose port 40123 the proxy tests expect to find in the result.
    ops.register_relay_port = [this](const std::filesystem::path&, std::uint16_t port,
                                     std::string_view base) -> Result<std::string> {
      registered_.push_back(std::to_string(port) + " " + std::string(base));
      return std::string("http://127.0.0.1:40123/relay/");
    };
    return ops;
  }

  DesktopAuthProxyHost host(std::vector<std::string> domains = {},
                            std::optional<std::filesystem::path> relay = std::nullopt,
                            std::optional<HostUiEndpoint> host_ui = std::nullopt) {
    return DesktopAuthProxyHost(std::move(domains), std::move(relay), std::move(host_ui), operations());
  }

  // The script writes its argument count and first argument, which shows whether the URL arrived
  // as a single argument. `body` runs after that, so a failing exit code can be added without
  // losing the record.
  void install_xdg_open(const std::string& body = "") {
    write_text(temp_ / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + (temp_ / "opened").string() + "'\n" + body, 0755);
  }

  TempDir temp_;
  // Approval is the default, so a test that expects a denial without changing this shows that the
  // host refused by itself.
  HostDialogOutcome answer_ = DialogAnswer("open");
  std::vector<HostDialog> dialogs_;
  // Grows in step with dialogs_: the same index gives the endpoint passed along with that dialog.
  std::vector<std::optional<HostUiEndpoint>> dialog_host_uis_;
  std::vector<HostUiWindowRequest> window_requests_;
  std::vector<std::string> registered_;
};

// The entry trusted.example also covers the subdomain login.trusted.example. With no callback port
// there is no listener to approve, so the list alone decides.
TEST_F(DesktopHostTest, AutoAllowedDomainOpensWithoutAsking) {
  auto desktop = host({"trusted.example"});
  EXPECT_EQ(desktop.decide_url_open("https://login.trusted.example/?x=1", std::nullopt, false), UrlOpenDecision::open);
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(DesktopHostTest, AnAutoAllowedLoginCallbackStillAsksBeforeAListenerOpens) {
  HostUiEndpoint host_ui{temp_ / "host-ui.sock", 42};
  auto desktop = host({"trusted.example"}, std::nullopt, host_ui);
  const std::string url = "https://login.trusted.example/auth?redirect_uri=http%3A%2F%2Flocalhost%3A4242%2Fcb&s=1";
  EXPECT_EQ(desktop.decide_url_open(url, 4242, false), UrlOpenDecision::open);
  ASSERT_EQ(dialogs_.size(), 1u);
  const HostDialog& dialog = dialogs_[0];
  // Ties the decision to the shared dialog builder; the literal checks below then pin the text the
  // user reads, which this comparison alone would not.
  EXPECT_EQ(dialog, callback_listener_dialog(url, 4242));
  EXPECT_EQ(dialog.title, "KIV Auth Proxy");
  EXPECT_EQ(dialog.heading, "Allow a login callback on this computer?");
  EXPECT_EQ(dialog.details, (std::vector<DialogDetail>{{"Requested host", "login.trusted.example"},
                                                       {"URL", "https://login.trusted.example/auth?..."},
                                                       {"Callback port", "4242 on this computer's loopback"},
                                                       {"Callback path", "/cb"}}));
  EXPECT_EQ(dialog.choices, (std::vector<DialogChoice>{{"open", "Allow", ChoiceRole::primary},
                                                       {"cancel", "Cancel", ChoiceRole::cancel}}));
  EXPECT_EQ(dialog_host_uis_[0], host_ui);
}

TEST_F(DesktopHostTest, AnAutoAllowedLoginCallbackFollowsTheAnswerOrOpensWhenNothingCanAsk) {
  struct Case {
    std::string description;
    HostDialogOutcome answer;
    UrlOpenDecision decision;
  };
  const std::string url = "https://login.trusted.example/?redirect_uri=http://127.0.0.1:4242/";
  // Proxy is offered in each case, yet that answer still denies, because this dialog has no such
  // choice. Without a dialog tool the listed domain is enough and the URL opens, unlike an
  // unlisted one, which is denied.
  for (const Case& c : std::vector<Case>{{"Allowed", DialogAnswer("open"), UrlOpenDecision::open},
                                         {"Cancelled", DialogAnswer("cancel"), UrlOpenDecision::deny},
                                         {"Dismissed", DialogAnswer(), UrlOpenDecision::deny},
                                         {"ProxyIsNoAnswerHere", DialogAnswer("proxy"), UrlOpenDecision::deny},
                                         {"NoDialogTool", std::unexpected(NoDialogTool{}), UrlOpenDecision::open}}) {
    SCOPED_TRACE(c.description);
    answer_ = c.answer;
    auto desktop = host({"trusted.example"});
    UrlOpenDecision decision = UrlOpenDecision::deny;
    std::string printed = capture_stderr([&] { decision = desktop.decide_url_open(url, 4242, true); });
    EXPECT_EQ(decision, c.decision);
    // Nothing is printed even when no dialog tool exists, since the fallback here is to open.
    EXPECT_EQ(printed, "");
  }
}

TEST_F(DesktopHostTest, UrlsLongerThanTheLimitsAreDeniedWithoutAsking) {
  // Each round adds a 63-character label and a dot, 64 bytes, so the loop stops after 1094 rounds
  // at 70,016 bytes. The labels stay within DNS's limit of 63; only the total is too long.
  std::string long_host;
  while (long_host.size() < 70'000) long_host.append(63, 'h').push_back('.');
  auto desktop = host({"trusted.example"});
  // The hosts all end in trusted.example, so the list would let them through if length were not
  // checked first. The second URL has a single label of 64 characters, one over the DNS limit, and
  // the third a long query.
  for (const std::string& url :
       {"https://" + long_host + "trusted.example/",
        "https://" + std::string(64, 'h') + ".trusted.example/?redirect_uri=http://127.0.0.1:4242/",
        "https://a.trusted.example/?" + std::string(9000, 'q')}) {
    // Both with and without a callback port, because an auto-allowed domain takes a different path
    // for each: a dialog or an immediate open.
    for (std::optional<std::uint16_t> port : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(4242)}) {
      EXPECT_EQ(desktop.decide_url_open(url, port, false), UrlOpenDecision::deny);
    }
    EXPECT_FALSE(desktop.open_url_externally(url));
  }
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(DesktopHostTest, OtherUrlsAskWithTheHostAndTheUrlWithoutItsQuery) {
  HostUiEndpoint host_ui{temp_ / "host-ui.sock", 42};
  auto desktop = host({"trusted.example"}, std::nullopt, host_ui);
  // URL parsing treats a backslash in an http or https URL as a slash, so the host is evil.example
  // and `@trusted.example/a` belongs to the path. Reading the part before the @ as user
  // information would wrongly match the allowed domain and skip the question.
  EXPECT_EQ(desktop.decide_url_open("https://evil.example\\@trusted.example/a?token=secret", 4242, false),
            UrlOpenDecision::open);
  ASSERT_EQ(dialogs_.size(), 1u);
  const HostDialog& dialog = dialogs_[0];
  EXPECT_EQ(dialog.title, "KIV Auth Proxy");
  EXPECT_EQ(dialog.heading, "Allow sandbox URL open?");
  EXPECT_EQ(dialog.message, "A sandbox tool wants to open a URL and relay a localhost callback back into the sandbox.");
  // The host row names the parsed host, the URL row shows the slash form, and the token is cut off
  // with the query. The two callback rows appear because a port was passed.
  EXPECT_EQ(dialog.details,
            (std::vector<DialogDetail>{
                {"Requested host", "evil.example"},
                {"URL", "https://evil.example/@trusted.example/a?..."},
                {"Callback relay", "KIV will capture the localhost callback and relay it back into the sandbox."},
                {"Callback port", "4242 on this computer's loopback"}}));
  EXPECT_EQ(dialog.choices, (std::vector<DialogChoice>{{"open", "Open", ChoiceRole::primary},
                                                       {"cancel", "Cancel", ChoiceRole::cancel}}));
  EXPECT_EQ(dialog.note, "Only approve URLs you expected this sandbox session to open.");
  EXPECT_EQ(dialog.width, 560u);
  EXPECT_EQ(dialog.height, 420u);
  EXPECT_EQ(dialog_host_uis_[0], host_ui);
}

TEST_F(DesktopHostTest, ProxyOptionAddsAChoiceAndARow) {
  auto dialog = url_approval_dialog("http://localhost:5173/", std::nullopt, true);
  EXPECT_EQ(dialog.message, "A sandbox tool wants to open a URL on the host.");
  // The explanation is the last row, and the choice below sits directly after Open.
  EXPECT_EQ(dialog.details.back(),
            (DialogDetail{"Proxy option", "Open uses the original URL. Proxy routes this localhost app through KIV."}));
  EXPECT_EQ(dialog.choices[1], (DialogChoice{"proxy", "Proxy", ChoiceRole::secondary}));
  // The dialog is 420 high when it has the proxy option, as it is with a callback port, and 360
  // when it has neither.
  EXPECT_EQ(dialog.height, 420u);
  EXPECT_EQ(url_approval_dialog("https://a.example/", std::nullopt, false).height, 360u);
}

// The description is also used as the test's name, so it has to be unique and made of letters,
// digits or underscores, as GoogleTest requires.
struct AnswerCase {
  std::string description;
  HostDialogOutcome answer;
  bool proxy_offered;
  UrlOpenDecision decision;
};

// GoogleTest finds this overload by argument type and prints the description for a parameter
// instead of its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.description; }

class DialogAnswers : public DesktopHostTest, public ::testing::WithParamInterface<AnswerCase> {};

// The host has no allowed domains, so the URL always reaches the dialog and the decision rests on
// the answer and on whether proxy was offered.
TEST_P(DialogAnswers, MapToDecisions) {
  answer_ = GetParam().answer;
  auto desktop = host();
  EXPECT_EQ(desktop.decide_url_open("http://localhost:5173/", std::nullopt, GetParam().proxy_offered),
            GetParam().decision);
}

// Answers are trimmed and compared without regard to case, so `  OK ` opens. Proxy counts only
// when it was offered; an unknown id or a dismissed dialog denies.
INSTANTIATE_TEST_SUITE_P(
    Answers, DialogAnswers,
    ::testing::Values(AnswerCase{"Open", DialogAnswer("open"), false, UrlOpenDecision::open},
                      AnswerCase{"OkInCapitalsWithBlanks", DialogAnswer("  OK "), false, UrlOpenDecision::open},
                      AnswerCase{"ProxyOffered", DialogAnswer("proxy"), true, UrlOpenDecision::proxy},
                      AnswerCase{"ProxyNotOffered", DialogAnswer("proxy"), false, UrlOpenDecision::deny},
                      AnswerCase{"Cancel", DialogAnswer("cancel"), false, UrlOpenDecision::deny},
                      AnswerCase{"UnknownId", DialogAnswer("maybe"), false, UrlOpenDecision::deny},
                      AnswerCase{"Dismissed", DialogAnswer(), false, UrlOpenDecision::deny}),
    [](const auto& test) { return test.param.description; });

TEST_F(DesktopHostTest, WithoutADialogToolTheUrlIsDeniedAndTheQueryNotPrinted) {
  answer_ = std::unexpected(NoDialogTool{});
  auto desktop = host();
  // Starts as the opposite of the expected result, so the check cannot pass unless the call
  // assigns it.
  UrlOpenDecision decision = UrlOpenDecision::open;
  std::string printed = capture_stderr(
      [&] { decision = desktop.decide_url_open("https://a.example/auth?code=s3cret#x", std::nullopt, false); });
  EXPECT_EQ(decision, UrlOpenDecision::deny);
  // The query and the fragment are both left out, because the code in a login URL should not end
  // up in a terminal or log.
  EXPECT_EQ(printed,
            "[kiv auth-proxy] no dialog tool available (enable [host_ui] or install zenity/kdialog)\n"
            "[kiv auth-proxy] denying URL open: https://a.example/auth?...\n");
}

TEST_F(DesktopHostTest, UrlsThatAreNotHttpAreDeniedWithoutAsking) {
  auto desktop = host({"example.com"});
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "https://a b/", "mailto:x@example.com"}) {
    EXPECT_EQ(desktop.decide_url_open(url, std::nullopt, false), UrlOpenDecision::deny) << url;
  }
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(DesktopHostTest, CanProxyOnlyExplicitPortHttpLoopbackWithARelay) {
  auto without_relay = host();
  EXPECT_FALSE(without_relay.can_proxy_url("http://localhost:5173/"));
  auto desktop = host({}, temp_ / "relay.sock");
  EXPECT_TRUE(desktop.can_proxy_url("http://localhost:5173/"));
  EXPECT_TRUE(desktop.can_proxy_url("http://127.0.0.1:5173/x"));
  EXPECT_FALSE(desktop.can_proxy_url("https://localhost:5173/"));
  EXPECT_FALSE(desktop.can_proxy_url("http://localhost/"));
  // Port 80 is the default for http and is dropped when the URL is parsed, so this URL looks the
  // same as the one above without a port.
  EXPECT_FALSE(desktop.can_proxy_url("http://localhost:80/"));
  EXPECT_FALSE(desktop.can_proxy_url("http://example.com:5173/"));
}

TEST_F(DesktopHostTest, ResolveProxyUrlChecksInOrder) {
  // This URL would pass the other checks, so the message can only come from the missing relay.
  // Each rejected URL below likewise breaks the one rule its message names.
  EXPECT_EQ(host().resolve_proxy_url("http://localhost:1/").error().display(), "KIV webview relay is unavailable");
  auto desktop = host({}, temp_ / "relay.sock");
  EXPECT_THAT(desktop.resolve_proxy_url("http://[").error().display(), ::testing::StartsWith("invalid URL: "));
  EXPECT_EQ(desktop.resolve_proxy_url("https://localhost:5173/").error().display(),
            "only http://localhost:<port> URLs can be proxied");
  EXPECT_EQ(desktop.resolve_proxy_url("http://localhost/").error().display(),
            "localhost proxy requires an explicit port");
  EXPECT_EQ(desktop.resolve_proxy_url("http://example.com:5173/").error().display(),
            "proxy option is only available for localhost/127.0.0.1 URLs");
  // Scheme, host and port come from the registered relay address, while path, query and fragment
  // come from the requested URL. The relay address's own path `/relay/` does not appear in the
  // result.
  EXPECT_EQ(desktop.resolve_proxy_url("http://127.0.0.1:5173/auth/cb?x=1#y"), "http://127.0.0.1:40123/auth/cb?x=1#y");
  EXPECT_EQ(desktop.resolve_proxy_url("http://127.0.0.1:5173/plain"), "http://127.0.0.1:40123/plain");
  // Only the two accepted URLs were registered, so a rejected one leaves no relay behind. The base
  // is `/` even for the deeper path /auth/cb.
  EXPECT_EQ(registered_, (std::vector<std::string>{"5173 /", "5173 /"}));
}

TEST_F(DesktopHostTest, OpensTheSerializedUrlWithXdgOpen) {
  install_xdg_open();
  auto desktop = host();
  ASSERT_TRUE(desktop.open_url_externally("HTTPS://Evil.Example\\@trusted.example/?q=a b"));
  // The browser gets the parsed URL, not the text passed in: scheme and host in lower case, the
  // backslash as a slash and the blank as %20. The leading 1 shows it came as a single argument.
  EXPECT_EQ(read_text(temp_ / "opened"), "1\nhttps://evil.example/@trusted.example/?q=a%20b\n");
  // Without a host-UI socket a window is the browser too.
  ASSERT_TRUE(desktop.open_url_in_host_window("http://localhost:5173/app"));
  EXPECT_EQ(read_text(temp_ / "opened"), "1\nhttp://localhost:5173/app\n");
  EXPECT_TRUE(window_requests_.empty());
}

TEST_F(DesktopHostTest, XdgOpenFailures) {
  auto desktop = host();
  // No script has been installed yet, so the lookup finds nothing, and this is reported in the
  // form of a failed start.
  EXPECT_EQ(desktop.open_url_externally("https://a.example/").error().display(),
            "xdg-open failed to start: No such file or directory (os error 2)");
  install_xdg_open("exit 4\n");
  EXPECT_EQ(desktop.open_url_externally("https://a.example/").error().display(), "xdg-open exited with exit status: 4");
  // The script that exits with 4 is still installed; getting the scheme message instead shows that
  // the URL is refused before xdg-open is started.
  EXPECT_EQ(desktop.open_url_externally("file:///etc/passwd").error().display(),
            "only http and https URLs can be opened");
}

// Each window uses two ids, one for hello and one for open. The counter belongs to the host and
// carries on between calls, so the second window gets 3 and 4 and ids do not repeat.
TEST_F(DesktopHostTest, HostUiWindowsCountTheirRequestIds) {
  auto desktop = host({}, std::nullopt, HostUiEndpoint{temp_ / "host-ui.sock", 42});
  ASSERT_TRUE(desktop.open_url_in_host_window("http://localhost:1/a"));
  ASSERT_TRUE(desktop.open_url_in_host_window("http://localhost:2/b"));
  ASSERT_EQ(window_requests_.size(), 2u);
  EXPECT_EQ(window_requests_[0].ids.hello, "auth_proxy_1");
  EXPECT_EQ(window_requests_[0].ids.open, "auth_proxy_2");
  EXPECT_EQ(window_requests_[1].ids.hello, "auth_proxy_3");
  EXPECT_EQ(window_requests_[1].ids.open, "auth_proxy_4");
  EXPECT_EQ(window_requests_[1].url, "http://localhost:2/b");
  EXPECT_EQ(window_requests_[1].endpoint, (HostUiEndpoint{temp_ / "host-ui.sock", 42}));
}

}  // namespace
}  // namespace kiv
