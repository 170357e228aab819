/*
 * Turns the failures of git directory protection into the text the user reads: a visitor picks the
 * sentence by the case held in `kind`, and paths are escaped before they go into it.
 */
#include "git_protection/protection_types.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/error.h"
#include "util/text.h"

namespace kiv {

namespace {

// Inherits the call operators of several lambdas, so that `std::visit` picks one by the type of
// the case held.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `Overloaded{...}` take its base types from the lambdas, whose types cannot be written out.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

GitProtectionError git_create_dir_error(const std::filesystem::path& path, int error_number) {
  return GitProtectionError{GitProtectionError::CreateDir{path, os_error_text(error_number)}};
}

std::string GitProtectionError::display() const {
  // No lambda here takes just anything, so a case added to `kind` does not compile until it has
  // its own message.
  return std::visit(
      Overloaded{
          [](const Unprotected& e) {
            return fmt::format(
                "cannot protect {} from the sandbox: {} (git's hooks and configuration are mounted read-only, never "
                "through a link where the sandbox can write)",
                escaped_path(e.path), e.problem);
          },
          [](const RedirectPlanted& e) {
            // `problem` follows the path directly, so it must read as the rest of that sentence.
            return fmt::format("{} {}; kiv leaves it for you to look at: remove it, then run kiv again",
                               escaped_path(e.path), e.problem);
          },
          [](const TooManyToProtect& e) {
            // Escaped one by one, before `listed_in_words` joins them into the sentence.
            std::vector<std::string> shown;
            for (const std::filesystem::path& path : e.paths) shown.push_back(escaped_path(path));
            return fmt::format(
                "cannot protect {} from the sandbox: the workspace holds more git repositories than kiv can give the "
                "mounts that keep their hooks and configuration read-only (the container runtime passes at most {} "
                "bytes of mount source paths with podman's own, and kiv mounts at most {} git directories and {} "
                "\".git\" files); run kiv in a directory with fewer git repositories below it",
                listed_in_words(shown), e.limit_bytes, e.directories, e.files);
          },
          [](const CreateDir& e) { return fmt::format("failed to create {}: {}", escaped_path(e.path), e.cause); },
      },
      kind);
}

}  // namespace kiv
