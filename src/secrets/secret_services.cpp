/*
 * Binds the run's secret hooks to their implementations through lambdas that capture nothing, so
 * filling the table does no secret work itself. Each hook acts when called, and the fallible ones
 * turn module results and errors into the run's own types.
 */
#include "secrets/secret_services.h"

#include "secrets/onepassword_bootstrap.h"
#include "secrets/onepassword_payload.h"
#include "secrets/secret_resolution.h"
#include "secrets/ssh_agent.h"

namespace kiv {

namespace {

/// The bootstrap as the run holds its services.
class BootstrapService : public HostService {
 public:
  explicit BootstrapService(OnePasswordBootstrap bootstrap) : bootstrap_(std::move(bootstrap)) {}
  const std::filesystem::path& directory() const override { return bootstrap_.directory(); }

 private:
  // Held by value, so the bootstrap lives exactly as long as the service the run owns, and so does
  // the reference `directory()` returns.
  OnePasswordBootstrap bootstrap_;
};

}  // namespace

void provide_secret_services(RunServices& services) {
  services.resolve_secrets = [](const Config& config) {
    return resolve_secrets(config.secrets, SecretLookupOps::production(), SecretCommandRunner::production());
  };
  services.ensure_ssh_agent = [](const Config& config) -> Result<SshAgentSetup> {
    // The labels end up in warnings, as in "signing key file is empty: ...", and the auth key is
    // offered first.
    std::vector<SshAgentKey> keys = {{config.auth_key, "auth"}, {config.sign_key, "signing"}};
    auto session = ensure_ssh_agent(config.cache_dir, keys, SshAgentOps::production());
    // `display()` adds the prefix, giving "failed to start ssh-agent: could not create ...".
    if (!session) return std::unexpected(Error(session.error().display()));
    return SshAgentSetup{std::move(session->socket), std::move(session->warnings)};
  };
  services.write_onepassword_bootstrap =
      [](const std::filesystem::path& runtime_dir) -> Result<std::unique_ptr<HostService>> {
    auto bootstrap = write_onepassword_bootstrap(runtime_dir);
    if (!bootstrap) return std::unexpected(bootstrap.error());
    return std::make_unique<BootstrapService>(std::move(*bootstrap));
  };
  services.fetch_onepassword_item = [](const OnePasswordSource& source) -> Result<UniqueFd> {
    auto payload = fetch_onepassword_item(source, "op");
    if (!payload) return std::unexpected(Error(payload.error().display()));
    // A member is not moved implicitly on return, hence the explicit move; the caller then owns
    // the descriptor.
    return std::move(payload->descriptor);
  };
}

}  // namespace kiv
