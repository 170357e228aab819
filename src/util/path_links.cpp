/*
 * Resolves symbolic links by hand, one component at a time, with lstat and readlink. The function
 * for a single path keeps a queue of components and puts a link's target at its front; the caching
 * class recurses into the target instead and remembers where each entry led. Both keep the path
 * built so far free of links, so that taking its parent for ".." is right.
 */
#include "util/path_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

namespace kiv {

namespace {

constexpr int MAX_LINKS = 40;

// The parts go in as one block, so they keep their order at either end. The root and empty
// components are dropped: "/a//b/" gives a and b.
void push_components(std::deque<std::string>& pending, const std::filesystem::path& path, bool front) {
  std::deque<std::string> parts;
  for (const auto& component : path.relative_path()) {
    if (!component.empty()) parts.push_back(component.native());
  }
  if (front) {
    pending.insert(pending.begin(), parts.begin(), parts.end());
  } else {
    pending.insert(pending.end(), parts.begin(), parts.end());
  }
}

Result<std::string> read_link(const std::filesystem::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return os_failure(errno);
    // readlink cuts a long target without saying so, so a length equal to the buffer may be a cut
    // one: a target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

// With /a/l/c and l a link to ../b, `existing` is /a and c is pending when l is met; the queue
// becomes .., b, c and the result is /b/c.
Result<ResolvedPath> resolve_path_links(const std::filesystem::path& path) {
  if (!path.is_absolute()) return os_failure(EINVAL);
  ResolvedPath result;
  result.existing = "/";
  std::deque<std::string> pending;
  push_components(pending, path, false);
  int links_followed = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      result.existing = result.existing.parent_path();
      continue;
    }
    std::filesystem::path candidate = result.existing / name;
    struct stat status {};
    if (lstat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return os_failure(errno);
      result.missing = name;
      for (const std::string& rest : pending) {
        // Climbing out of a directory that does not exist has no meaning yet.
        if (rest == "..") return os_failure(EINVAL);
        if (rest != ".") result.missing /= rest;
      }
      return result;
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links_followed > MAX_LINKS) return os_failure(ELOOP);
      result.links.push_back(candidate);
      auto target = read_link(candidate);
      if (!target) return std::unexpected(target.error());
      std::filesystem::path target_path(*target);
      // A relative target goes on from the directory holding the link, which `existing` still
      // names because the link was never joined to it.
      if (target_path.is_absolute()) result.existing = "/";
      push_components(pending, target_path, true);
      continue;
    }
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return os_failure(ENOTDIR);
    result.existing = std::move(candidate);
  }
  return result;
}

Result<std::filesystem::path> CanonicalPaths::resolve(const std::filesystem::path& path) {
  if (path.empty()) return os_failure(ENOENT);
  std::filesystem::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code error;
    absolute = std::filesystem::absolute(path, error);
    if (error) return os_failure(error.value());
  }
  int links_followed = 0;
  auto resolved = walk(Entry{"/", true}, absolute.relative_path(), links_followed);
  if (!resolved) return std::unexpected(resolved.error());
  // A trailing separator asks for a directory, as the kernel reads it.
  if (!absolute.has_filename() && !resolved->directory) return os_failure(ENOTDIR);
  return std::move(resolved->path);
}

std::filesystem::path CanonicalPaths::resolve_or_self(const std::filesystem::path& path) {
  auto resolved = resolve(path);
  return resolved ? std::move(*resolved) : path;
}

Result<CanonicalPaths::Entry> CanonicalPaths::walk(Entry from, const std::filesystem::path& rest, int& links_followed) {
  Entry current = std::move(from);
  for (const auto& component : rest) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    // Tested ahead of "..", so file/.. fails instead of giving the file's directory.
    if (!current.directory) return os_failure(ENOTDIR);
    if (name == "..") {
      current.path = current.path.parent_path();
      continue;
    }
    std::filesystem::path candidate = current.path / name;
    if (auto found = known_.find(candidate.native()); found != known_.end()) {
      current = found->second;
      continue;
    }
    struct stat status {};
    if (lstat(candidate.c_str(), &status) != 0) return os_failure(errno);
    Entry entry{candidate, S_ISDIR(status.st_mode)};
    if (S_ISLNK(status.st_mode)) {
      if (++links_followed > MAX_LINKS) return os_failure(ELOOP);
      auto target = read_link(candidate);
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return os_failure(ENOENT);
      std::filesystem::path target_path(*target);
      // The counter is shared by reference through the recursion, so links that lead to each other
      // end in ELOOP.
      auto followed =
          walk(target_path.is_absolute() ? Entry{"/", true} : current, target_path.relative_path(), links_followed);
      if (!followed) return followed;
      entry = std::move(*followed);
    }
    // Stored only once the whole target has resolved, so a failed lookup leaves nothing behind for
    // this name. The key is the name before following: /a/l leading to /b is kept under /a/l with
    // the path /b.
    known_.emplace(candidate.native(), entry);
    current = std::move(entry);
  }
  return current;
}

}  // namespace kiv
