// `kiv tools` in a real terminal: tmux runs it in a pane with a temporary HOME and
// XDG_CONFIG_HOME, keys are sent as a user types them, and the pane, the saved configuration
// and the terminal's settings afterwards are checked.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/sandbox_toml.h"
#include "support/test_support.h"
#include "support/tmux_server.h"
#include "support/tool_catalog_fixture.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"

namespace kiv::test_support {
namespace {

using ::testing::HasSubstr;

TEST(ToolsTerminal, ChoosesToolsSavesKeepingCommentsAndRestoresTheTerminal) {
  TempDir home;
  std::filesystem::path config_dir = home / ".config/kiv";
  std::filesystem::create_directories(config_dir);
  const std::string config_text = "# my sandbox settings\n" + sandbox_toml() +
                                  "enabled_agents = [\"claude\"]\n"
                                  "# packages I always want\n"
                                  "extra_dnf_packages = [\"ripgrep\", \"htop\"] # hand-added\n";
  write_text(config_dir / "config.toml", config_text);

  // No GitHub-release tool is selected: the release tool starts deselected and stays so.
  nlohmann::ordered_json catalog = sample_catalog_json();
  catalog["tools"][3]["default"] = false;
  write_text(home / "catalog.json", catalog.dump(2));

  std::string script = "cd " + shell_quote(home.path().string()) +
                       " && stty -a > stty-before"
                       " && " + shell_quote(KIV_BINARY) + " tools catalog.json 2> err; echo $? > status;"
                       " stty -a > stty-after; touch done; exec sleep 600";
  TmuxServer server(home / "tmux.sock", "tools");
  server.tmux({"-f", "/dev/null", "new-session", "-d", "-s", "tools", "-x", "120", "-y", "40", "-e",
               "HOME=" + home.path().string(), "-e", "XDG_CONFIG_HOME=" + (home / ".config").string(), "-e",
               "XDG_CACHE_HOME=" + (home / ".cache").string(), "-e", "TERM=xterm-256color", "/bin/sh", "-c", script});

  ASSERT_TRUE(server.wait_for_pane("Choose Tools for Your KIV Sandbox")) << server.pane();
  std::string first = server.pane();
  EXPECT_THAT(first, HasSubstr("Config: " + (config_dir / "config.toml").string()));
  EXPECT_THAT(first, HasSubstr("[x]  ripgrep"));  // configured, so selected
  EXPECT_THAT(first, HasSubstr("[ ]  fd"));

  // Down to fd (a fixed download), select it, then save.
  server.keys({"j", "Space"});
  ASSERT_TRUE(server.wait_for_pane("fd selected in every profession view.")) << server.pane();
  EXPECT_THAT(server.pane(), HasSubstr("[x]  fd"));
  server.keys({"s"});
  ASSERT_TRUE(wait_for_file(home / "done")) << server.pane();

  EXPECT_EQ(read_text(home / "status"), "0\n") << read_text(home / "err");
  std::string out = server.pane();
  EXPECT_THAT(out, HasSubstr("Configured 2 tools and 1 agent CLIs in " + (config_dir / "config.toml").string()));
  EXPECT_THAT(out, HasSubstr("Run `kiv update-image --config " + (config_dir / "config.toml").string() +
                             "` to apply the tool changes."));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Tools by area")));  // the main screen is back
  EXPECT_EQ(read_text(home / "stty-before"), read_text(home / "stty-after"));

  std::string saved = read_text(config_dir / "config.toml");
  EXPECT_THAT(saved, ::testing::StartsWith(config_text.substr(0, config_text.find("extra_dnf_packages"))));
  EXPECT_THAT(saved, HasSubstr("extra_dnf_packages = [\"ripgrep\", \"htop\"] # hand-added\n"));
  EXPECT_THAT(saved, HasSubstr("tool_download_lock = \"tool-downloads."));
  EXPECT_EQ(read_text(config_dir / "config.toml.bak"), config_text);
}

// Over the catalog kiv ships as an example, whose first tools are git and the OpenSSH client:
// a configuration whose list lacks both still shows them chosen, Space and restoring the
// defaults leave them so and say why, and the save writes both.
TEST(ToolsTerminal, ASelectionWithoutGitAndOpenSshCannotBeSaved) {
  TempDir home;
  std::filesystem::path config_dir = home / ".config/kiv";
  std::filesystem::create_directories(config_dir);
  write_text(config_dir / "config.toml",
             sandbox_toml() + "enabled_agents = [\"claude\"]\nextra_dnf_packages = [\"ripgrep\"]\n");
  const std::string catalog = std::string(KIV_SOURCE_DIR) + "/examples/tool-catalog.json";

  std::string script = "cd " + shell_quote(home.path().string()) + " && " + shell_quote(KIV_BINARY) + " tools " +
                       shell_quote(catalog) + " 2> err; echo $? > status; touch done; exec sleep 600";
  TmuxServer server(home / "tmux.sock", "tools");
  // clang-format off
  server.tmux({"-f", "/dev/null", "new-session", "-d", "-s", "tools", "-x", "120", "-y", "40",
               "-e", "HOME=" + home.path().string(), "-e", "XDG_CONFIG_HOME=" + (home / ".config").string(),
               "-e", "XDG_CACHE_HOME=" + (home / ".cache").string(), "-e", "TERM=xterm-256color",
               "/bin/sh", "-c", script});
  // clang-format on
  ASSERT_TRUE(server.wait_for_pane("Choose Tools for Your KIV Sandbox")) << server.pane() << read_text(home / "err");
  EXPECT_THAT(server.pane(), HasSubstr("[x]  git "));
  EXPECT_THAT(server.pane(), HasSubstr("[x]  OpenSSH client "));
  EXPECT_THAT(server.pane(), HasSubstr("git selected    always in the image: every sandbox commit needs it"));

  server.keys({"Space"});
  ASSERT_TRUE(server.wait_for_pane("git stays selected: every sandbox commit needs it, so every image installs it."))
      << server.pane();
  server.keys({"j", "Space"});
  ASSERT_TRUE(server.wait_for_pane("OpenSSH client stays selected: every sandbox commit needs it")) << server.pane();
  server.keys({"d"});
  ASSERT_TRUE(server.wait_for_pane("Restored the catalog's recommended tool selection.")) << server.pane();
  EXPECT_THAT(server.pane(), HasSubstr("[x]  OpenSSH client "));
  server.keys({"s"});
  ASSERT_TRUE(wait_for_file(home / "done")) << server.pane();
  EXPECT_EQ(read_text(home / "status"), "0\n") << read_text(home / "err");

  const std::string saved = read_text(config_dir / "config.toml");
  const std::size_t list = saved.find("extra_dnf_packages = [");
  ASSERT_NE(list, std::string::npos) << saved;
  const std::string packages = saved.substr(list, saved.find('\n', list) - list);
  EXPECT_THAT(packages, HasSubstr("\"git\""));
  EXPECT_THAT(packages, HasSubstr("\"openssh-clients\""));
}

// The lock a save wrote, then an agent added to enabled_agents by hand: every command refuses
// the configuration and points at `kiv tools`, which opens over it, shows the agent chosen and
// not pinned yet, and pins it with `s`; the doctor then gets past the configuration.
TEST(ToolsTerminal, AnAgentAddedByHandAfterASaveIsPinnedByTheNextSave) {
  TempDir home;
  std::filesystem::path config_dir = home / ".config/kiv";
  std::filesystem::create_directories(config_dir);
  // No release tool is selected: nothing is looked up on the network.
  nlohmann::ordered_json catalog = sample_catalog_json();
  catalog["tools"][3]["default"] = false;
  write_text(home / "catalog.json", catalog.dump(2));
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);
  std::vector<std::string> environment = user_environment(home.path());
  environment.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  environment.push_back("PATH=" + (home / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");

  auto start_tools = [&](const std::string& tag) {
    std::string script = "cd " + shell_quote(home.path().string()) + " && stty -a > stty-before-" + tag + " && " +
                         shell_quote(KIV_BINARY) + " tools catalog.json 2> err-" + tag + "; echo $? > status-" + tag +
                         "; stty -a > stty-after-" + tag + "; touch done-" + tag + "; exec sleep 600";
    auto server = std::make_unique<TmuxServer>(home / ("tmux-" + tag + ".sock"), "tools");
    // clang-format off
    server->tmux({"-f", "/dev/null", "new-session", "-d", "-s", "tools", "-x", "120", "-y", "40",
                  "-e", "HOME=" + home.path().string(), "-e", "XDG_CONFIG_HOME=" + (home / ".config").string(),
                  "-e", "XDG_CACHE_HOME=" + (home / ".cache").string(), "-e", "TERM=xterm-256color",
                  "/bin/sh", "-c", script});
    // clang-format on
    return server;
  };

  // A first save with claude alone writes a lock that holds claude alone.
  write_text(config_dir / "config.toml", sandbox_toml() + "enabled_agents = [\"claude\"]\n");
  {
    auto server = start_tools("1");
    ASSERT_TRUE(server->wait_for_pane("Choose Tools for Your KIV Sandbox")) << server->pane();
    server->keys({"s"});
    ASSERT_TRUE(wait_for_file(home / "done-1")) << server->pane();
    EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
  }
  std::string saved = read_text(config_dir / "config.toml");
  const std::string agents = "enabled_agents = [\"claude\"]";
  ASSERT_NE(saved.find(agents), std::string::npos) << saved;
  saved.replace(saved.find(agents), agents.size(), "enabled_agents = [\"claude\", \"pi\"]");
  write_text(config_dir / "config.toml", saved);

  auto refused = run_kiv({"doctor"}, environment);
  EXPECT_EQ(refused.status.code, 2);  // no configuration to report on
  EXPECT_THAT(refused.stderr_text, HasSubstr("[sandbox].enabled_agents includes 'pi' but the agent provider lock does "
                                             "not; choose pi in `kiv tools <catalog.json>`"));

  {
    auto server = start_tools("2");
    ASSERT_TRUE(
        server->wait_for_pane("Not pinned yet: Pi (enabled, but the agent provider lock lacks it); `s` pins it."))
        << server->pane() << read_text(home / "err-2");
    server->keys({"a"});
    ASSERT_TRUE(server->wait_for_pane("not pinned yet (a save pins it)  Minimal coding agent")) << server->pane();
    EXPECT_THAT(server->pane(), HasSubstr("[x]  Pi "));
    server->keys({"s"});
    ASSERT_TRUE(wait_for_file(home / "done-2")) << server->pane();
    EXPECT_EQ(read_text(home / "status-2"), "0\n") << read_text(home / "err-2");
    EXPECT_THAT(server->pane(), HasSubstr("Configured 1 tools and 2 agent CLIs in "));
    EXPECT_EQ(read_text(home / "stty-before-2"), read_text(home / "stty-after-2"));
  }

  // The doctor now reports on the configuration (its podman here fails every question).
  auto doctor = run_kiv({"doctor"}, environment);
  EXPECT_THAT(doctor.stderr_text, ::testing::Not(HasSubstr("agent provider lock does not")));
  EXPECT_THAT(doctor.stdout_text, HasSubstr("[OK] ")) << doctor.stderr_text;
}

// A termination signal that arrives while a save pins a release (a curl on PATH that signals
// kiv, its parent, and then answers) ends kiv by that signal once the save is written and the
// terminal given back, as the configuration editor does.
TEST(ToolsTerminal, ASignalDuringASaveEndsKivByThatSignalAfterTheSave) {
  for (auto [name, number] : {std::pair{"TERM", SIGTERM}, std::pair{"HUP", SIGHUP}, std::pair{"INT", SIGINT}}) {
    SCOPED_TRACE(name);
    TempDir home;
    std::filesystem::path config_dir = home / ".config/kiv";
    std::filesystem::create_directories(config_dir);
    write_text(config_dir / "config.toml", sandbox_toml() + "enabled_agents = [\"claude\"]\n");
    write_text(home / "catalog.json", sample_catalog_json().dump(2));
    const std::string digest = "\"sha256:" + std::string(64, 'a') + "\"";
    auto asset = [&](const std::string& architecture) {
      return "{\"name\":\"bat-1.2.3-" + architecture +
             ".tar.gz\",\"state\":\"uploaded\",\"size\":10,"
             "\"browser_download_url\":\"https://example.test/bat-1.2.3-" +
             architecture + ".tar.gz\",\"digest\":" + digest + ",\"id\":1}";
    };
    write_text(home / "releases.json",
               "[{\"tag_name\":\"v1.2.3\",\"name\":\"bat\",\"draft\":false,\"prerelease\":false,"
               "\"published_at\":\"2020-01-01T00:00:00Z\",\"assets\":[" +
                   asset("x86_64") + "," + asset("aarch64") + "]}]\n");
    // Only the pin's request signals; kiv's own release check finds nothing.
    write_text(home / "bin/curl",
               "#!/bin/sh\nfor url; do :; done\ncase $url in\n  */repos/example/bat/*) kill -" + std::string(name) +
                   " $PPID; exec cat " + shell_quote((home / "releases.json").string()) + " ;;\nesac\nexit 22\n",
               0755);

    std::string script = "cd " + shell_quote(home.path().string()) +
                         " && stty -a > stty-before && PATH=" + shell_quote((home / "bin").string()) + ":$PATH " +
                         shell_quote(KIV_BINARY) +
                         " tools catalog.json 2> err; echo $? > status; stty -a > stty-after; touch done;"
                         " exec sleep 600";
    TmuxServer server(home / "tmux.sock", "tools");
    // clang-format off
    server.tmux({"-f", "/dev/null", "new-session", "-d", "-s", "tools", "-x", "120", "-y", "40",
                 "-e", "HOME=" + home.path().string(), "-e", "XDG_CONFIG_HOME=" + (home / ".config").string(),
                 "-e", "XDG_CACHE_HOME=" + (home / ".cache").string(), "-e", "TERM=xterm-256color",
                 "/bin/sh", "-c", script});
    // clang-format on
    ASSERT_TRUE(server.wait_for_pane("[x]  bat")) << server.pane() << read_text(home / "err");
    server.keys({"s"});
    ASSERT_TRUE(wait_for_file(home / "done")) << server.pane();

    EXPECT_EQ(read_text(home / "status"), std::to_string(128 + number) + "\n") << read_text(home / "err");
    EXPECT_THAT(read_text(config_dir / "config.toml"), HasSubstr("tool_download_lock = \"tool-downloads."));
    EXPECT_EQ(read_text(home / "stty-before"), read_text(home / "stty-after"));
    EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("Configured ")));
  }
}

}  // namespace
}  // namespace kiv::test_support
