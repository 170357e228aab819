#include "bridges/host_ui/host_ui_window.h"

#include <sys/socket.h>

#include <system_error>
#include <thread>
#include <utility>

namespace kiv {

struct HostUiWindow::State {
  explicit State(HostUiConnection opened) : connection(std::move(opened)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    // The reader may wait up to the quiet time for the service; a shut-down socket ends that
    // wait at once, and the descriptor is closed only after the reader let go of it.
    (void)shutdown(connection.fd(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }

  HostUiConnection connection;
  std::thread reader;
};

HostUiWindow::HostUiWindow() = default;
HostUiWindow::HostUiWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
HostUiWindow::HostUiWindow(HostUiWindow&&) noexcept = default;
HostUiWindow& HostUiWindow::operator=(HostUiWindow&&) noexcept = default;
HostUiWindow::~HostUiWindow() = default;

Result<HostUiWindow> open_host_ui_window(const HostUiEndpoint& endpoint, std::string_view url,
                                         const HostUiWindowIds& ids) {
  auto connection = HostUiConnection::connect(endpoint);
  if (!connection) return std::unexpected(connection.error());
  if (auto answered = connection->request(ids.hello, "hello", host_ui_hello_params("kiv-auth-proxy")); !answered) {
    return std::unexpected(answered.error());
  }
  json::Value open = {
      {"options", {{"height", 800}, {"title", "Sandbox App"}, {"width", 1100}}},
      {"source", {{"kind", "url"}, {"url", std::string(url)}}},
  };
  if (auto answered = connection->request(ids.open, "open", open); !answered) {
    return std::unexpected(answered.error());
  }
  auto state = std::make_unique<HostUiWindow::State>(std::move(*connection));
  try {
    state->reader = std::thread([raw = state.get()] { raw->connection.discard_until_quiet(HOST_UI_WINDOW_QUIET); });
  } catch (const std::system_error&) {
    // Without its reader the window still stands; only the service's later lines go unread.
  }
  return HostUiWindow(std::move(state));
}

}  // namespace kiv
