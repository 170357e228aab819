// What each command that prepares the image build context leaves of the files it finds there.

#include <sys/stat.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/image_build_context.h"
#include "cmd/doctor.h"
#include "cmd/install.h"
#include "cmd/node.h"
#include "config/load.h"
#include "config/parse_expand.h"
#include "crypto/sha256.h"
#include "doctor/doctor_checks.h"
#include "doctor/doctor_report.h"
#include "run/guard_files.h"
#include "support/fake_podman.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::capture_stderr;
using test_support::capture_stdout;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace fs = std::filesystem;

/// Every entry below `dir` (links not followed) with its inode and, for a file, its bytes, so
/// that two looks differ when anything was created, removed, replaced or changed. The agents'
/// guard files, which install writes into ~/.config/kiv as well, are no build files, nor is the
/// lock that refreshes take turns on.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    // Keys are relative to `dir`, so a test can look up a file by the short name it has in the
    // context.
    const std::string name = entry.path().lexically_relative(dir).string();
    // The exact name and the name with a slash are tested separately: `pi` and `pi/extensions` are
    // skipped, while an entry such as `pictures` would still be compared.
    if (name == "pi" || name.starts_with("pi/") || name == "kiv-hooks" || name.starts_with("kiv-hooks/") ||
        name == BUILD_FILES_LOCK_NAME) {
      continue;
    }
    struct stat status {};
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    // The inode makes a file that was replaced by an identical copy count as changed, which its
    // bytes alone would not show.
    std::string shown = std::to_string(status.st_ino);
    if (S_ISREG(status.st_mode)) shown += " " + read_text(entry.path());
    tree[name] = shown;
  }
  return tree;
}

// A further command needs a branch in name_of and in run_command, and a place in the list the test
// loops over.
enum class Command { doctor, run, update_image, node, install };

std::string name_of(Command command) {
  switch (command) {
    case Command::doctor: return "doctor";
    case Command::run: return "run";
    case Command::update_image: return "update-image";
    case Command::node: return "node";
    case Command::install: return "install";
  }
  // Reached only for a value outside the enumerators; each branch above returns.
  return {};
}

/// A build context as a user may have it before a command runs.
struct ContextCase {
  std::string description;
  std::string context;  ///< relative to the home directory; the configuration names its Containerfile
  // When true, the command must leave the whole context as it was. install still writes its own
  // files if this context is not the default place.
  bool users_containerfile = false;
  /// Writes the files into the context.
  std::function<void(const fs::path& context)> make;
  /// The files of the user's beside kiv's Containerfile (each one warning, left as it is).
  std::vector<std::string> users_siblings;
  /// What Containerfile.replaced-1 holds afterwards, named by one warning; none when empty.
  std::string replaced = {};
  /// The configuration names a directory: the doctor fails on it.
  bool directory = false;
};

/// Each command of the table in a home of its own: the configuration names the case's
/// Containerfile, and a fake podman answers the doctor's probes and update-image's build.
class ImageBuildFilesOfEachCommand : public test_support::FakePodmanTest {
 protected:
  // This is the fixture's `install`, which sets up the fake podman, not kiv's install command.
  void SetUp() override { install("exit 0", 1); }

  std::string configuration(const fs::path& home, const fs::path& containerfile) const {
    // The paths go into TOML strings without escaping, so the home directory's name must hold no
    // quote or backslash. They all lie below the temporary home, which keeps the commands off the
    // real user's cache and keys.
    const std::string h = home.string();
    return "[sandbox]\nimage = \"localhost/build-files-test\"\ncontainerfile = \"" + containerfile.string() +
           "\"\ncache_dir = \"" + h + "/.cache/kiv\"\ngitconfig_path = \"" + h + "/gitconfig\"\nauth_key = \"" + h +
           "/auth\"\nsign_key = \"" + h + "/sign\"\nenabled_agents = [\"codex\"]\n[clipboard]\nenabled = false\n";
  }

  /// Runs `command` in `home`; everything it printed, standard output then standard error.
  std::string run_command(Command command, const fs::path& home) {
    const fs::path config_file = home / ".config/kiv/config.toml";
    // Read as on a host whose home is `home`, which holds kiv's default place.
    ExpansionHost expansion = ExpansionHost::real();
    // HOME decides which Containerfile counts as the one at the default place. With the real home,
    // a case in .config/kiv would be handled as a file kept elsewhere.
    expansion.facts = test_support::fake_host({{"HOME", home.string()}});
    // Called only by the branches that run kiv's functions in this process; update-image reads the
    // file itself and install is given none. It throws because a fatal ASSERT cannot be used where
    // a value is returned.
    auto config = [&] {
      auto parsed = validate_config_file(config_file, expansion);
      if (!parsed) throw std::runtime_error("the test's configuration is invalid: " + parsed.error().display());
      return *parsed;
    };
    switch (command) {
      case Command::doctor: {
        DoctorReport report;
        report.sink = printing_doctor_sink(false);
        // Loaded before the capture starts, so the captured text is the doctor's output alone.
        const Config loaded = config();
        return capture_stdout([&] { run_doctor_checks(report, loaded, host()); });
      }
      case Command::run: {
        const Config loaded = config();
        // The run command is represented by its refresh step; no container is started. The
        // warnings are taken from standard error.
        return capture_stderr([&] { refresh_image_build_context(loaded); });
      }
      case Command::update_image: {
        std::vector<std::string> environment = test_support::user_environment(home);
        for (std::string& entry : environment) {
          // The fake podman's directory goes in front of the existing search path, so the child
          // process finds it before a real one. substr(5) drops the leading `PATH=`.
          if (entry.starts_with("PATH=")) entry = "PATH=" + temp_.path().string() + ":" + entry.substr(5);
        }
        auto result =
            test_support::run_kiv({"update-image", "--keep-existing", "--config", config_file.string()}, environment);
        EXPECT_EQ(result.status.code, 0) << result.stdout_text << result.stderr_text;
        return result.stdout_text + result.stderr_text;
      }
      case Command::node: {
        std::string printed;
        NodeOperations operations{host(), [&](std::string_view text) { printed += text; }};
        // Podman's progress is appended to the same string as the command's own text, so the
        // checks see both in the order they came.
        operations.podman.progress = [&](ProgressKind, std::string_view text) { printed += text; };
        const Config loaded = config();
        auto ran = run_node_command(loaded, NodeCommand{}, operations);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(ran) << ran.error().display();
        return printed;
      }
      case Command::install: {
        std::string out;
        // The captures are nested because one call writes to both streams. The result is joined
        // afterwards, so its order says nothing about how the lines were interleaved.
        std::string err = capture_stderr([&] {
          out = capture_stdout([&] {
            auto installed = run_install({}, test_support::fake_host({{"HOME", home.string()}}));
            EXPECT_TRUE(installed) << installed.error().display();
          });
        });
        return out + err;
      }
    }
    return {};
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character further on, so overlapping matches count too: `aa` occurs
  // twice in `aaa`.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

/// A copy of kiv's Containerfile with one line changed, as a user makes one of their own.
std::string edited_containerfile() {
  std::string text(containerfile_text());
  const std::string line = "ARG PNPM_VERSION=11.27.1\n";
  // If the line is not in the built-in text, find gives npos and replace throws std::out_of_range.
  // A new pnpm version in the Containerfile therefore has to be entered here as well.
  text.replace(text.find(line), line.size(), "ARG PNPM_VERSION=10.0.0\n");
  return text;
}

TEST_F(ImageBuildFilesOfEachCommand, KeepTheUsersFilesAndRefreshKivsOwn) {
  // The first line including its line feed, hence the + 1. It is what marks a Containerfile at the
  // default place as kiv's even when its digest is not listed.
  const std::string header(containerfile_text().substr(0, containerfile_text().find('\n') + 1));
  const std::string old_containerfile = header + "FROM fedora:40\n";
  const std::string old_tmux = "# kiv's tmux settings of an earlier version\nset -g mouse on\n";
  const std::string listing =
      "# SHA-256 of the image build files kiv wrote in this directory, so that it knows them as its own.\n";
  // A record line is a digest, two spaces and a file name. For kiv's old files the listed digests
  // match the bytes on disk, so they are refreshed without a copy. For the edited Containerfile
  // the record holds the digest of the built-in text, which the edit no longer matches, so the
  // edit must be kept as Containerfile.replaced-1.
  const std::vector<ContextCase> setups = {
      {"containerfile names the user's own file with a tmux.conf of theirs beside it", "myimg", true,
       [](const fs::path& context) {
         write_text(context / "Containerfile", "FROM registry.example/base\nCOPY tmux.conf /etc/tmux.conf\n");
         write_text(context / "tmux.conf", "set -g prefix C-a\n");
       },
       {}},
      {"containerfile names a copy of kiv's Containerfile with one line changed, nothing beside it", "myimg2", true,
       [](const fs::path& context) { write_text(context / "Containerfile", edited_containerfile()); }, {}},
      {"the user's own Containerfile and tmux.conf at the default path", ".config/kiv", true,
       [](const fs::path& context) {
         write_text(context / "Containerfile", "FROM registry.example/base\n");
         write_text(context / "tmux.conf", "set -g prefix C-a\n");
       },
       {}},
      {"the default path, nothing there yet", ".config/kiv", false, [](const fs::path&) {}, {}},
      {"kiv's old files as it wrote them, with a uv.toml of the user's beside them", ".config/kiv", false,
       [&](const fs::path& context) {
         write_text(context / "Containerfile", old_containerfile);
         write_text(context / "tmux.conf", old_tmux);
         write_text(context / "kiv-build-files.sha256", listing + sha256_hex(old_containerfile) +
                                                            "  Containerfile\n" + sha256_hex(old_tmux) +
                                                            "  tmux.conf\n");
         write_text(context / "uv.toml", "[pip]\nindex-url = \"https://mirror.example/simple\"\n");
       },
       {"uv.toml"}},
      {"kiv's Containerfile edited at the default path", ".config/kiv", false,
       [&](const fs::path& context) {
         write_text(context / "Containerfile", edited_containerfile());
         write_text(context / "kiv-build-files.sha256",
                    listing + sha256_hex(containerfile_text()) + "  Containerfile\n");
       },
       {}, edited_containerfile()},
      {"containerfile names a directory", "myimg3", true,
       [](const fs::path& context) { write_text(context / "Containerfile/README", "not a Containerfile\n"); }, {},
       {}, true},
  };
  for (Command command : {Command::doctor, Command::run, Command::update_image, Command::node, Command::install}) {
    for (const ContextCase& setup : setups) {
      SCOPED_TRACE(name_of(command) + ": " + setup.description);
      TempDir home;
      const fs::path context = home / setup.context;
      fs::create_directories(context);
      setup.make(context);
      write_text(home / ".config/kiv/config.toml", configuration(home.path(), context / "Containerfile"));
      // Taken after config.toml is written, because that file lies inside the compared tree when
      // the context is .config/kiv.
      const std::map<std::string, std::string> users_before = tree_of(context);

      const std::string output = run_command(command, home.path());

      // install writes the default place whatever the configuration names.
      const fs::path kivs_context = command == Command::install ? home / ".config/kiv" : context;
      // For `myimg` under install, kivs_context is .config/kiv, so this is false even though the
      // user has a Containerfile. Both checks below then apply: myimg stays untouched and the
      // default place receives kiv's files.
      const bool users_own = setup.users_containerfile && kivs_context == context;
      // The user's files as they were, and nothing new beside them.
      if (setup.users_containerfile) {
        EXPECT_EQ(tree_of(context), users_before);
      }
      if (!users_own) {
        EXPECT_EQ(read_text(kivs_context / "Containerfile"), containerfile_text());
        EXPECT_EQ(read_text(kivs_context / "tmux.conf"), tmux_config_text());
        // One source stands for the shim's directory here and is compared with the file in the
        // source tree.
        EXPECT_EQ(read_text(kivs_context / "vistrel-shim/main.cpp"), read_text(fs::path(KIV_SOURCE_DIR) /
                                                                              "assets/window_shim/main.cpp"));
      }
      for (const std::string& sibling : setup.users_siblings) {
        // The entry holds inode and bytes, so rewriting the sibling with the same text would fail
        // as well.
        EXPECT_EQ(tree_of(context).at(sibling), users_before.at(sibling)) << sibling;
        EXPECT_EQ(occurrences(output, (context / sibling).string() + " was not written by kiv; left as it is"), 1u)
            << output;
      }
      if (setup.users_siblings.empty()) {
        EXPECT_EQ(occurrences(output, "was not written by kiv"), 0u) << output;
      }
      const fs::path copy = context / "Containerfile.replaced-1";
      if (setup.replaced.empty()) {
        // symlink_status does not follow links, so even a dangling link at the copy's name would
        // be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << copy;
        EXPECT_EQ(occurrences(output, "which was not as kiv wrote it"), 0u) << output;
      } else {
        EXPECT_EQ(read_text(copy), setup.replaced);
        EXPECT_EQ(occurrences(output, "replaced " + (context / "Containerfile").string() +
                                          ", which was not as kiv wrote it; the file as it was is kept as " +
                                          copy.string() +
                                          " (a Containerfile of your own belongs elsewhere, named in "
                                          "[sandbox].containerfile)\n"),
                  1u)
            << output;
      }

      const std::string own = "your own Containerfile: kiv does not rewrite it: " + (context / "Containerfile").string();
      // The prefix and the line feed tie the match to a full line. A directory named as
      // Containerfile also counts as the user's own, so it has to be excluded here; the next check
      // expects the failure line for it.
      EXPECT_EQ(occurrences(output, "[OK] " + own + "\n"),
                command == Command::doctor && users_own && !setup.directory ? 1u : 0u)
          << output;
      EXPECT_EQ(occurrences(output, "[FAIL] [sandbox].containerfile names a directory, not a file: " +
                                        (context / "Containerfile").string() + "\n"),
                command == Command::doctor && setup.directory ? 1u : 0u)
          << output;
      if (command == Command::doctor && !users_own) {
        EXPECT_EQ(occurrences(output, "[OK] tmux config present: " + (context / "tmux.conf").string() + "\n"), 1u)
            << output;
      }
      if (command == Command::install) {
        const std::string containerfile = (kivs_context / "Containerfile").string();
        // Only the case with the user's own files at the default place expects `Kept`. With a
        // context elsewhere, install reports the files it wrote in .config/kiv.
        EXPECT_EQ(occurrences(output, (users_own ? "Kept your own Containerfile: " : "Wrote Containerfile: ") +
                                          containerfile + "\n"),
                  1u)
            << output;
        // kiv's tmux.conf belongs to its own Containerfile, so where the user's is kept no tmux
        // config is written or reported.
        EXPECT_EQ(occurrences(output, "Wrote tmux config: "), users_own ? 0u : 1u) << output;
      }
    }
  }
}

}  // namespace
}  // namespace kiv
