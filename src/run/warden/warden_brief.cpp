/*
 * Turns a WardenBrief into one run of NUL-ended text fields and back. The order of the add calls
 * in format_warden_brief is the order of the reads in parse_warden_brief, and nothing but VERSION
 * tells two layouts apart, so a field added or moved on one side must change on the other too.
 * Flags travel as 0 or 1, an optional path that is not set as an empty field, and the directories
 * and the index behind a count or flag that says what follows. The parser stops at the first field
 * that does not fit and never returns a partial brief.
 */
#include "run/warden/warden_brief.h"

#include <algorithm>

#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view VERSION = "kiv-warden-brief 1";
/// Bounds that keep a broken brief out of memory: a run protects at most 512 git directories.
constexpr unsigned long long MAX_DIRECTORIES = 4096;
constexpr unsigned long long MAX_SOCKETS = 64;

// A slash cannot occur in a file name, so it separates without escaping: "a" and "b" give "a/b",
// and no names give an empty field.
std::string joined_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : "/") + name;
  return joined;
}

/// Reads the fields in order, each a failure once they run out.
class Fields {
 public:
  // Holds views only: the text being parsed must outlive this object, and the parser copies what
  // it keeps.
  explicit Fields(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

  Result<std::string_view> next() {
    if (at_ == fields_.size()) return fail("the warden's brief is cut short");
    return fields_[at_++];
  }
  Result<std::filesystem::path> path() {
    auto field = next();
    if (!field) return std::unexpected(field.error());
    if (!field->starts_with('/')) return fail("the warden's brief names a path that is not absolute");
    return std::filesystem::path(std::string(*field));
  }
  // An empty field is a path that was not set, as format_warden_brief writes it; anything else
  // must be absolute.
  Result<std::optional<std::filesystem::path>> optional_path() {
    auto field = next();
    if (!field) return std::unexpected(field.error());
    if (field->empty()) return std::optional<std::filesystem::path>();
    if (!field->starts_with('/')) return fail("the warden's brief names a path that is not absolute");
    return std::optional<std::filesystem::path>(std::string(*field));
  }
  Result<unsigned long long> number(unsigned long long max) {
    auto field = next();
    if (!field) return std::unexpected(field.error());
    unsigned long long value = 0;
    if (!parse_unsigned(*field, max, value)) return fail("the warden's brief holds a number that does not read");
    return value;
  }
  bool done() const { return at_ == fields_.size(); }

 private:
  std::vector<std::string_view> fields_;
  std::size_t at_ = 0;
};

}  // namespace

// Must match what is sent, since the receiver reads on until this many have come and refuses a
// surplus. Three directories of which two have a descriptor, an index and four sockets make 2 + 1
// + 4 = 7.
std::size_t WardenBrief::descriptors() const {
  const auto held = std::count_if(directories.begin(), directories.end(),
                                  [](const Directory& directory) { return directory.has_descriptor; });
  return static_cast<std::size_t>(held) + (index ? 1 : 0) + held_sockets;
}

std::string format_warden_brief(const WardenBrief& brief) {
  std::string text;
  auto add = [&text](std::string_view field) {
    text += field;
    // No Unix path can contain a NUL. Ending each field with it, the last one included, is what
    // lets the parser notice a text that was cut.
    text.push_back('\0');
  };
  add(VERSION);
  add(brief.podman);
  add(brief.container);
  add(brief.runtime_directory.native());
  add(std::to_string(brief.process_id));
  add(brief.workspace ? brief.workspace->native() : std::string());
  add(brief.census_kept ? "1" : "0");
  add(brief.common ? brief.common->native() : std::string());
  add(std::to_string(brief.directories.size()));
  for (const WardenBrief::Directory& directory : brief.directories) {
    add(directory.path.native());
    add(joined_names(directory.absent));
    add(directory.has_descriptor ? "1" : "0");
  }
  add(brief.index ? "1" : "0");
  if (brief.index) {
    add(brief.index->work_tree.native());
    add(brief.index->git_directory.native());
    add(brief.index->workspace.native());
  }
  add(std::to_string(brief.held_sockets));
  return text;
}

Result<WardenBrief> parse_warden_brief(std::string_view text) {
  const auto [fields_read, cut] = nul_ended_fields(text);
  // Catches a cut inside a field. A cut exactly between two fields leaves nothing over here and
  // shows later, when Fields::next runs out.
  if (!cut.empty()) return fail("the warden's brief is cut short");
  Fields fields(fields_read);
  auto version = fields.next();
  if (!version || *version != VERSION) return fail("the warden's brief is of another version");
  WardenBrief brief;
  auto podman = fields.path();
  if (!podman) return std::unexpected(podman.error());
  brief.podman = podman->native();
  auto container = fields.next();
  if (!container || container->empty()) return fail("the warden's brief names no container");
  brief.container = std::string(*container);
  auto runtime = fields.path();
  if (!runtime) return std::unexpected(runtime.error());
  brief.runtime_directory = std::move(*runtime);
  // The bound is the largest signed 32-bit value, so the cast below loses nothing; zero is refused
  // as no process has it.
  auto process_id = fields.number(0x7fffffff);
  if (!process_id || *process_id == 0) return fail("the warden's brief names no process");
  brief.process_id = static_cast<std::uint32_t>(*process_id);
  auto workspace = fields.optional_path();
  if (!workspace) return std::unexpected(workspace.error());
  brief.workspace = std::move(*workspace);
  auto kept = fields.number(1);
  if (!kept) return std::unexpected(kept.error());
  brief.census_kept = *kept == 1;
  auto common = fields.optional_path();
  if (!common) return std::unexpected(common.error());
  brief.common = std::move(*common);
  auto count = fields.number(MAX_DIRECTORIES);
  if (!count) return std::unexpected(count.error());
  for (unsigned long long at = 0; at < *count; ++at) {
    WardenBrief::Directory directory;
    auto path = fields.path();
    if (!path) return std::unexpected(path.error());
    directory.path = std::move(*path);
    auto names = fields.next();
    if (!names) return std::unexpected(names.error());
    // For "a/b" the first pass takes "a" and moves start to 2, the second finds no slash, takes
    // "b" and stops. An empty field skips the loop and leaves no absent names.
    for (std::size_t start = 0; !names->empty();) {
      const std::size_t end = names->find('/', start);
      const std::string_view name = names->substr(start, end == std::string_view::npos ? end : end - start);
      // Empty names come from a leading, trailing or doubled slash; the dot names would mean the
      // directory itself or its parent, not an entry in it.
      if (name.empty() || name == "." || name == "..") return fail("the warden's brief names a name that is none");
      directory.absent.emplace_back(name);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    auto held = fields.number(1);
    if (!held) return std::unexpected(held.error());
    directory.has_descriptor = *held == 1;
    brief.directories.push_back(std::move(directory));
  }
  auto has_index = fields.number(1);
  if (!has_index) return std::unexpected(has_index.error());
  if (*has_index == 1) {
    WardenBrief::Index index;
    // The order of this list is the order in which format_warden_brief writes the three paths.
    for (std::filesystem::path* path : {&index.work_tree, &index.git_directory, &index.workspace}) {
      auto read = fields.path();
      if (!read) return std::unexpected(read.error());
      *path = std::move(*read);
    }
    brief.index = std::move(index);
  }
  auto sockets = fields.number(MAX_SOCKETS);
  if (!sockets) return std::unexpected(sockets.error());
  brief.held_sockets = static_cast<std::size_t>(*sockets);
  // Fields left over mean that writer and reader disagree about the layout, so what was read
  // cannot be relied on either.
  if (!fields.done()) return fail("the warden's brief holds more than it should");
  return brief;
}

}  // namespace kiv
