#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::test_support {

/// Runs git with `arguments` in `directory` and fails the test when it does not exit 0.
/// Commits are made with a fixed identity, independent of the host's configuration.
void git(const std::filesystem::path& directory, const std::vector<std::string>& arguments);

/// Creates a repository at `directory` with one commit.
void make_repository(const std::filesystem::path& directory);

}  // namespace kiv::test_support
