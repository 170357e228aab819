/*
 * Decides whether a URL requested by a sandbox session may be opened on the host, and opens it in
 * the browser, in a host-UI window or by way of the webview relay. A session calls can_proxy_url
 * first, hands its answer to decide_url_open, and calls resolve_proxy_url only after a proxy
 * decision, before one of the two open methods. These methods parse the URL text anew, so none
 * relies on an earlier call having checked it. Sessions call in from several threads: the request
 * counter is atomic and the window list is guarded by a mutex.
 */
#include "bridges/auth_proxy/auth_proxy_host.h"

#include <cerrno>

#include <fmt/format.h>

#include "bridges/auth_proxy/url_decisions.h"
#include "process/child_process.h"
#include "util/text.h"

namespace kiv {

namespace {

bool is_proxyable_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1");
}

constexpr std::string_view approval_note = "Only approve URLs you expected this sandbox session to open.";

std::string callback_port_text(std::uint16_t port) { return fmt::format("{} on this computer's loopback", port); }

/// The decision a dialog's choice id stands for.
UrlOpenDecision decision_for_choice(std::string_view id, bool can_proxy) {
  // Case and surrounding whitespace do not matter: " OK " is read as "ok" and opens the URL.
  std::string choice = ascii_lowercase(trim_unicode_whitespace(id));
  if (choice == "open" || choice == "ok") return UrlOpenDecision::open;
  // "proxy" counts only where that option was offered; otherwise it denies instead of falling back
  // to a plain open.
  if (choice == "proxy") return can_proxy ? UrlOpenDecision::proxy : UrlOpenDecision::deny;
  // Whatever is not recognised denies, "cancel" and an empty id included.
  return UrlOpenDecision::deny;
}

}  // namespace

Result<void> run_xdg_open(const DesktopOperations& operations, const std::string& url) {
  // A missing program is reported with the ENOENT text, in the same form as a failed spawn.
  auto program = operations.find_program("xdg-open");
  if (!program) return fail("xdg-open failed to start: {}", os_error_text(ENOENT));
  SpawnRequest request({program->string(), url});
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  auto child = Child::spawn(request);
  if (!child) return fail("xdg-open failed to start: {}", child.error().display());
  // Blocks the calling session thread until xdg-open exits, since its exit status is what tells
  // success from failure.
  auto status = child->wait();
  if (!status) return fail("xdg-open failed to start: {}", status.error().display());
  if (!status->success()) return fail("xdg-open exited with {}", status->display());
  return {};
}

HostDialog url_approval_dialog(std::string_view url, std::optional<std::uint16_t> callback_port, bool can_proxy) {
  const bool has_callback = callback_port.has_value();
  HostDialog dialog;
  dialog.title = "KIV Auth Proxy";
  dialog.heading = "Allow sandbox URL open?";
  dialog.message = has_callback
                       ? "A sandbox tool wants to open a URL and relay a localhost callback back into the sandbox."
                       : "A sandbox tool wants to open a URL on the host.";
  auto parsed = parse_url(url);
  // The user is shown what would be opened: the parsed URL's serialization.
  std::string shown = parsed ? parsed->href() : std::string(url);
  // The two rows up to here are always present; a callback adds two more and the proxy option one,
  // so a dialog with both has five.
  dialog.details.push_back({"Requested host", url_host(url).value_or("(unable to parse host)")});
  dialog.details.push_back({"URL", url_without_query(shown)});
  if (has_callback) {
    dialog.details.push_back(
        {"Callback relay", "KIV will capture the localhost callback and relay it back into the sandbox."});
    dialog.details.push_back({"Callback port", callback_port_text(*callback_port)});
  }
  if (can_proxy) {
    dialog.details.push_back(
        {"Proxy option", "Open uses the original URL. Proxy routes this localhost app through KIV."});
  }
  dialog.choices.push_back({"open", "Open", ChoiceRole::primary});
  // The id must stay one that decision_for_choice knows, or the button would deny.
  if (can_proxy) dialog.choices.push_back({"proxy", "Proxy", ChoiceRole::secondary});
  dialog.choices.push_back({"cancel", "Cancel", ChoiceRole::cancel});
  dialog.note = std::string(approval_note);
  dialog.width = 560;
  // One optional block or both give the same 420; only the plain dialog uses 360.
  dialog.height = has_callback || can_proxy ? 420 : 360;
  return dialog;
}

HostDialog callback_listener_dialog(std::string_view url, std::uint16_t callback_port) {
  HostDialog dialog;
  dialog.title = "KIV Auth Proxy";
  dialog.heading = "Allow a login callback on this computer?";
  dialog.message =
      "A sandbox tool wants to open a URL of an auto-allowed domain and receive its login callback: KIV would "
      "listen on this computer's loopback and relay one request back into the sandbox.";
  auto parsed = parse_url(url);
  std::string shown = parsed ? parsed->href() : std::string(url);
  // Looked up again from the URL for display only; "/" is shown when the URL has no loopback
  // redirect.
  auto redirect = find_loopback_redirect(url);
  dialog.details.push_back({"Requested host", url_host(url).value_or("(unable to parse host)")});
  dialog.details.push_back({"URL", url_without_query(shown)});
  dialog.details.push_back({"Callback port", callback_port_text(callback_port)});
  dialog.details.push_back({"Callback path", redirect ? redirect->path : std::string("/")});
  // The label reads "Allow", but the id stays "open" because decision_for_choice maps that id to
  // opening.
  dialog.choices.push_back({"open", "Allow", ChoiceRole::primary});
  dialog.choices.push_back({"cancel", "Cancel", ChoiceRole::cancel});
  dialog.note = std::string(approval_note);
  dialog.width = 560;
  dialog.height = 420;
  return dialog;
}

// Without relay_socket no URL can be proxied; without host_ui, open_url_in_host_window falls back
// to xdg-open.
DesktopAuthProxyHost::DesktopAuthProxyHost(std::vector<std::string> auto_allow_domains,
                                           std::optional<std::filesystem::path> relay_socket,
                                           std::optional<HostUiEndpoint> host_ui, DesktopOperations operations,
                                           std::shared_ptr<BridgeLog> log)
    : auto_allow_domains_(std::move(auto_allow_domains)),
      relay_socket_(std::move(relay_socket)),
      host_ui_(std::move(host_ui)),
      operations_(std::move(operations)),
      log_(std::move(log)) {}

UrlOpenDecision DesktopAuthProxyHost::decide_url_open(std::string_view url, std::optional<std::uint16_t> callback_port,
                                                      bool can_proxy) {
  // Anything but a parsable http or https URL is refused without asking anybody.
  auto parsed = parse_openable_url(url);
  if (!parsed) return UrlOpenDecision::deny;
  if (is_auto_allowed(url, auto_allow_domains_)) {
    if (!callback_port) return UrlOpenDecision::open;
    // The domain settles the opening; a listener on this computer's loopback, on a port the
    // sandbox named, is asked about whenever something can ask.
    HostDialogOutcome answer = operations_.show_dialog(callback_listener_dialog(url, *callback_port), host_ui_);
    // The answer has two layers: an empty outer one means nothing could ask, and the domain rule
    // then stands; an empty inner one means the dialog was dismissed, which denies.
    if (!answer) return UrlOpenDecision::open;
    return *answer ? decision_for_choice(**answer, false) : UrlOpenDecision::deny;
  }
  // Here no rule vouches for the URL, so an empty outer answer denies, unlike in the auto-allowed
  // branch.
  HostDialogOutcome answer = operations_.show_dialog(url_approval_dialog(url, callback_port, can_proxy), host_ui_);
  if (!answer) {
    // The serialization is printable ASCII (the parser percent-encodes everything else), and
    // the query, which may carry tokens, is left out.
    log_->write(BridgeSource::auth_proxy,
                {{"no dialog tool available (enable [host_ui] or install zenity/kdialog)", std::nullopt},
                 {"denying URL open", url_without_query(parsed->href())}});
    return UrlOpenDecision::deny;
  }
  // Dismissed without a choice.
  if (!*answer) return UrlOpenDecision::deny;
  return decision_for_choice(**answer, can_proxy);
}

bool DesktopAuthProxyHost::can_proxy_url(std::string_view url) {
  if (!relay_socket_) return false;
  auto parsed = parse_url(url);
  return parsed && parsed->scheme == "http" && parsed->port && is_proxyable_host(parsed->host);
}

// Checks the same conditions as can_proxy_url, but one at a time so that each failure has its own
// message.
Result<std::string> DesktopAuthProxyHost::resolve_proxy_url(std::string_view url) {
  if (!relay_socket_) return fail("KIV webview relay is unavailable");
  auto parsed = parse_url(url);
  if (!parsed) return fail("invalid URL: {}", parsed.error().display());
  if (parsed->scheme != "http") return fail("only http://localhost:<port> URLs can be proxied");
  if (!parsed->port) return fail("localhost proxy requires an explicit port");
  if (!is_proxyable_host(parsed->host)) return fail("proxy option is only available for localhost/127.0.0.1 URLs");
  auto relay = operations_.register_relay_port(*relay_socket_, *parsed->port, "/");
  if (!relay) return fail("relay registration failed: {}", relay.error().display());
  auto relay_url = parse_url(*relay);
  if (!relay_url) return fail("relay returned an invalid URL: {}", relay_url.error().display());
  relay_url->path = parsed->path;
  relay_url->query = parsed->query;
  relay_url->fragment = parsed->fragment;
  return relay_url->href();
}

Result<void> DesktopAuthProxyHost::open_url_in_host_window(std::string_view url) {
  auto parsed = parse_openable_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!host_ui_) return run_xdg_open(operations_, parsed->href());
  HostUiWindowRequest request;
  request.endpoint = *host_ui_;
  request.url = parsed->href();
  // The counter starts at 1, so the first window uses auth_proxy_1 and auth_proxy_2. Concurrent
  // calls never share an id, though a pair need not be consecutive.
  request.ids.hello = fmt::format("auth_proxy_{}", request_counter_.fetch_add(1));
  request.ids.open = fmt::format("auth_proxy_{}", request_counter_.fetch_add(1));
  auto window = operations_.open_host_ui_window(request);
  if (!window) return std::unexpected(window.error());
  // Locked only once the window is open, so a slow open does not hold up other sessions.
  std::lock_guard lock(windows_mutex_);
  windows_.push_back(std::move(*window));
  return {};
}

// Relay URLs arrive here too: a session with a login callback opens its target through this method
// even after a proxy decision.
Result<void> DesktopAuthProxyHost::open_url_externally(std::string_view url) {
  auto parsed = parse_openable_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return run_xdg_open(operations_, parsed->href());
}

}  // namespace kiv
