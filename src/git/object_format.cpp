#include "git/object_format.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "git/isolated_git.h"
#include "util/file_io.h"

namespace kiv {

namespace {

/// A repository configuration is a few hundred bytes; one far larger is not looked into.
constexpr std::size_t MAX_CONFIG_BYTES = 1 << 20;
constexpr std::chrono::seconds GIT_TIME_LIMIT{10};

bool mentions_object_format(std::string_view text) {
  constexpr std::string_view KEY = "objectformat";
  return std::search(text.begin(), text.end(), KEY.begin(), KEY.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) != text.end();
}

/// Whether the git directory has no entry `name`; false also where that cannot be told.
bool missing(int git_directory_fd, const char* name) {
  struct stat status {};
  return fstatat(git_directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

ObjectHash::ObjectHash(ObjectFormat format) : format_(format) {
  if (format_ == ObjectFormat::sha1) {
    sha1_init(&sha1_context_);
  } else {
    sha256_init(&sha256_context_);
  }
}

void ObjectHash::update(std::string_view data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  if (format_ == ObjectFormat::sha1) {
    sha1_update(&sha1_context_, data.size(), bytes);
  } else {
    sha256_update(&sha256_context_, data.size(), bytes);
  }
}

std::string ObjectHash::digest() {
  std::string out(object_name_bytes(format_), '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  if (format_ == ObjectFormat::sha1) {
    sha1_digest(&sha1_context_, out.size(), bytes);
  } else {
    sha256_digest(&sha256_context_, out.size(), bytes);
  }
  return out;
}

std::optional<ObjectFormat> repository_object_format(int git_directory_fd) {
  // git takes the repository's format from the common directory's configuration.
  if (!missing(git_directory_fd, "commondir")) return std::nullopt;
  auto text = read_regular_file_at(git_directory_fd, "config", MAX_CONFIG_BYTES);
  if (!text) {
    // Without a configuration git reads the repository as SHA-1.
    if (text.error().os_code == ENOENT && missing(git_directory_fd, "config")) return ObjectFormat::sha1;
    return std::nullopt;
  }
  // A key git reads is spelled out in the file, in any case: without it, SHA-1.
  if (!mentions_object_format(*text)) return ObjectFormat::sha1;
  auto git = isolated_git_program();
  if (!git) return std::nullopt;
  CaptureOptions options = isolated_git_options();
  options.stdin_text = std::move(*text);
  options.max_output_bytes = 4096;
  options.timeout = GIT_TIME_LIMIT;
  auto value = run_captured({git->string(), "config", "--file", "-", "--get", "extensions.objectformat"}, options);
  if (!value || value->timed_out) return std::nullopt;
  // Exit status 1: the key is not set.
  if (value->status.exited && value->status.code == 1 && value->stdout_text.empty()) return ObjectFormat::sha1;
  if (!value->status.success()) return std::nullopt;
  if (value->stdout_text == "sha1\n") return ObjectFormat::sha1;
  if (value->stdout_text == "sha256\n") return ObjectFormat::sha256;
  return std::nullopt;
}

std::optional<ObjectFormat> work_tree_object_format(int git_directory_fd, int common_directory_fd) {
  std::optional<ObjectFormat> format = repository_object_format(git_directory_fd);
  if (format || common_directory_fd < 0) return format;
  return repository_object_format(common_directory_fd);
}

}  // namespace kiv
