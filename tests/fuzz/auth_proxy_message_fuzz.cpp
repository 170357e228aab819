// The auth-proxy socket reads lines the sandbox writes, and decides on the URLs they carry: any
// text must end in a message or a positioned error, and what the host writes back from the
// fields it read must be a JSON line the shim can read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/auth_proxy/messages.h"
#include "bridges/auth_proxy/url_decisions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = kiv::parse_shim_message(text);
  if (!message) return 0;
  std::string url;
  std::string session_id;
  if (const auto* open = std::get_if<kiv::ShimMessage::OpenUrl>(&message->kind)) {
    url = open->url;
    session_id = open->session_id;
  } else {
    const auto& response = std::get<kiv::ShimMessage::CallbackResponse>(message->kind);
    url = response.body;
    session_id = response.session_id;
  }
  (void)kiv::is_auto_allowed(url, {"example.com", " Example.ORG. ", ""});
  (void)kiv::find_loopback_redirect(url);
  (void)kiv::url_host(url);
  if (auto openable = kiv::parse_openable_url(url)) {
    std::string shown = kiv::url_without_query(openable->href());
    if (shown.find('\n') != std::string::npos) std::abort();
  }
  std::string reply = kiv::serialize_proxy_message({kiv::ProxyMessage::Error{session_id, url}});
  if (reply.find('\n') != std::string::npos || !kiv::json::parse_document(reply)) std::abort();
  return 0;
}
