#pragma once

// The smallest configuration a test writes: the [sandbox] table with the keys a configuration
// cannot do without, in the layout a first setup writes (files below "~"). Tests append the
// rest of the table and further tables to it.

#include <string>

namespace kiv::test_support {

/// What differs between the tests' [sandbox] tables.
struct SandboxToml {
  std::string image = "localhost/kiv-test:latest";
  std::string auth_key = "~/.ssh/auth";
  std::string sign_key = "~/.ssh/sign";
};

/// "[sandbox]" and its required keys (image, containerfile, cache_dir, gitconfig_path,
/// auth_key, sign_key), one per line, each ending in "\n", so more keys of the table may
/// follow. The values are written between double quotes as they are given.
inline std::string sandbox_toml(const SandboxToml& table = {}) {
  return "[sandbox]\nimage = \"" + table.image +
         "\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\ncache_dir = \"~/.cache/kiv\"\n"
         "gitconfig_path = \"~/.config/kiv/gitconfig\"\nauth_key = \"" +
         table.auth_key + "\"\nsign_key = \"" + table.sign_key + "\"\n";
}

/// Mounts of the host's git, read-only, for a sandbox that uses git (the test image has none).
inline const std::string HOST_GIT_MOUNTS =
    "[[mount]]\nhost = \"/usr/bin/git\"\ncontainer = \"/usr/bin/git\"\nmode = \"ro\"\nkind = \"file\"\n"
    "[[mount]]\nhost = \"/usr/lib/git-core\"\ncontainer = \"/usr/lib/git-core\"\nmode = \"ro\"\n"
    "[[mount]]\nhost = \"/usr/share/git-core\"\ncontainer = \"/usr/share/git-core\"\nmode = \"ro\"\n";

}  // namespace kiv::test_support
