#include "git/index_gitlinks.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

#include "git/ewah_bitmap.h"
#include "git/index_bytes.h"
#include "git/index_layout.h"
#include "util/file_io.h"

namespace kiv {

namespace {

/// What the gitlinks read may take in all, each counted as its path and a fixed overhead:
/// far beyond any real work tree's submodules, and a bound on what a hostile index can make
/// this program hold.
constexpr std::uint64_t GITLINK_BUDGET_BYTES = 256ull << 20;
constexpr std::uint64_t GITLINK_OVERHEAD_BYTES = 64;
std::string hex_of(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    hex.push_back(DIGITS[static_cast<unsigned char>(byte) >> 4]);
    hex.push_back(DIGITS[static_cast<unsigned char>(byte) & 0xf]);
  }
  return hex;
}

/// What every gitlink kept costs against the budget.
class GitlinkBudget {
 public:
  Result<void> spend(std::uint64_t path_bytes) {
    const std::uint64_t cost = path_bytes + GITLINK_OVERHEAD_BYTES;
    if (cost > left_) return fail("the git index names more gitlinks than kiv reads");
    left_ -= cost;
    return {};
  }

 private:
  std::uint64_t left_ = GITLINK_BUDGET_BYTES;
};

struct Gitlink {
  std::string path;
  int stage = 0;
};

bool before(const Gitlink& a, const Gitlink& b) {
  // git's order: the names' bytes, a shorter name before a longer one it starts, then the stage.
  const int order = a.path.compare(b.path);
  return order < 0 || (order == 0 && a.stage < b.stage);
}

/// What the entries of the index itself give in one reading.
struct TopEntries {
  struct Found {
    Gitlink gitlink;
    std::uint64_t position = 0;
    bool nameless = false;
  };
  std::vector<Found> gitlinks;
  /// How many entries come first without a name, and whether one without a name comes after
  /// one with: a split index's replacements must be exactly the first.
  std::uint64_t leading_nameless = 0;
  bool nameless_after_named = false;
  std::uint64_t end = 0;
};

Result<TopEntries> read_top_entries(const IndexLayout& layout, const IndexReading& reading, GitlinkBudget& budget) {
  TopEntries top;
  bool named_seen = false;
  auto end = walk_index_entries(
      layout, reading, [&](std::uint64_t position, const IndexEntry& entry, IndexEntryReader& reader) -> Result<void> {
        if (!entry.nameless()) {
          named_seen = true;
        } else if (named_seen) {
          top.nameless_after_named = true;
        } else {
          ++top.leading_nameless;
        }
        if (!entry.is_gitlink()) return {};
        if (auto spent = budget.spend(entry.name_length); !spent) return spent;
        auto name = reader.name(entry);
        if (!name) return std::unexpected(name.error());
        top.gitlinks.push_back({{std::string(*name), entry.stage}, position, entry.nameless()});
        return {};
      });
  if (!end) return std::unexpected(end.error());
  top.end = *end;
  return top;
}

/// The shared indexes a parse reads, each opened once.
class SharedIndexes {
 public:
  using Open = std::function<Result<std::unique_ptr<IndexBytes>>(const std::string& file_name)>;

  explicit SharedIndexes(Open open) : open_(std::move(open)) {}

  Result<IndexBytes*> get(const std::string& file_name) {
    auto found = opened_.find(file_name);
    if (found == opened_.end()) {
      auto opened = open_(file_name);
      if (!opened) return std::unexpected(opened.error());
      found = opened_.emplace(file_name, std::move(*opened)).first;
    }
    return found->second.get();
  }

 private:
  Open open_;
  std::map<std::string, std::unique_ptr<IndexBytes>> opened_;
};

/// The gitlinks found so far, each path once, in the order first found.
struct FoundGitlinks {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  std::vector<std::string> shared_indexes;

  void add(std::string path) {
    if (seen.insert(path).second) paths.push_back(std::move(path));
  }
  void add_shared(const std::string& name) {
    if (std::find(shared_indexes.begin(), shared_indexes.end(), name) == shared_indexes.end()) {
      shared_indexes.push_back(name);
    }
  }
};

/// git's merge_base_index, for the gitlinks, in one reading of the shared index: the
/// replace bitmap's positions take, in order, the modes of the split part's first entries
/// (which have no name), the delete bitmap's positions go, and the split part's named
/// entries are added in name order. An added entry that git would put in place of a shared
/// one of the same name and stage is kept beside it instead: the gitlinks may then be more
/// than git's, never fewer.
Result<std::vector<Gitlink>> merge_with_shared(const IndexLayout& top_layout, const TopEntries& top,
                                               const LinkExtension& link, const IndexLayout& base_layout,
                                               const IndexReading& base_reading, GitlinkBudget& budget) {
  EwahPositions replaced(*top_layout.bytes, *link.replaced);
  EwahPositions deleted(*top_layout.bytes, *link.deleted);
  auto next_replaced = replaced.next();
  if (!next_replaced) return std::unexpected(next_replaced.error());
  auto next_deleted = deleted.next();
  if (!next_deleted) return std::unexpected(next_deleted.error());
  std::uint64_t replacements = 0;
  auto source = top.gitlinks.begin();
  std::vector<Gitlink> kept;
  auto end = walk_index_entries(
      base_layout, base_reading,
      [&](std::uint64_t position, const IndexEntry& entry, IndexEntryReader& reader) -> Result<void> {
        bool gitlink = entry.is_gitlink();
        int stage = entry.stage;
        if (*next_replaced == position) {
          const std::uint64_t replacement = replacements++;
          if (replacement >= top_layout.count) return fail("the split git index replaces more entries than it holds");
          while (source != top.gitlinks.end() && source->position < replacement) ++source;
          gitlink = source != top.gitlinks.end() && source->position == replacement;
          if (gitlink) stage = source->gitlink.stage;
          next_replaced = replaced.next();
          if (!next_replaced) return std::unexpected(next_replaced.error());
        }
        bool gone = false;
        if (*next_deleted == position) {
          gone = true;
          next_deleted = deleted.next();
          if (!next_deleted) return std::unexpected(next_deleted.error());
        }
        if (gone || !gitlink) return {};
        if (auto spent = budget.spend(entry.name_length); !spent) return spent;
        auto name = reader.name(entry);
        if (!name) return std::unexpected(name.error());
        kept.push_back({std::string(*name), stage});
        return {};
      });
  if (!end) return std::unexpected(end.error());
  if (*next_replaced || *next_deleted) {
    return fail("the split git index names position {} of a shared index of {} entries",
                next_replaced->value_or(next_deleted->value_or(0)), base_layout.count);
  }
  if (replacements != top.leading_nameless || top.nameless_after_named) {
    return fail("the split git index's nameless entries do not match its {} replacements", replacements);
  }
  auto extensions = read_index_extensions(base_layout, base_reading.extensions_at.value_or(*end));
  if (!extensions) return std::unexpected(extensions.error());
  std::vector<Gitlink> added;
  for (const TopEntries::Found& found : top.gitlinks) {
    if (!found.nameless) added.push_back(found.gitlink);
  }
  std::vector<Gitlink> merged;
  merged.reserve(kept.size() + added.size());
  std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(merged), before);
  return merged;
}

/// The shared index `link` names, checked as git checks it: the same object names, and its
/// trailing hash the name the split part gives.
Result<IndexLayout> shared_layout(const std::string& file_name, IndexBytes& bytes, const LinkExtension& link,
                                  std::size_t hash_bytes) {
  auto layout = index_layout(bytes, hash_bytes);
  if (!layout) return fail("the shared git index {}: {}", file_name, layout.error());
  auto trailing = bytes.view(bytes.size() - hash_bytes, hash_bytes);
  if (!trailing) return std::unexpected(trailing.error());
  if (*trailing != link.base_name)
    return fail("the shared git index {} does not end in the object name it is named for", file_name);
  return layout;
}

/// The gitlinks of one reading of the index itself, added to `found`.
Result<void> read_top(const IndexLayout& layout, const IndexReading& reading, SharedIndexes& shared,
                      GitlinkBudget& budget, FoundGitlinks& found) {
  auto top = read_top_entries(layout, reading, budget);
  if (!top) return std::unexpected(top.error());
  auto extensions = read_index_extensions(layout, reading.extensions_at.value_or(top->end));
  if (!extensions) return std::unexpected(extensions.error());
  const std::optional<LinkExtension>& link = extensions->link;
  const bool split =
      link && std::any_of(link->base_name.begin(), link->base_name.end(), [](char byte) { return byte != 0; });
  if (!split) {
    for (TopEntries::Found& gitlink : top->gitlinks) found.add(std::move(gitlink.gitlink.path));
    return {};
  }
  const std::string file_name = "sharedindex." + hex_of(link->base_name);
  // git always writes both bitmaps with a shared index; without them it crashes.
  if (!link->replaced || !link->deleted) return fail("the split git index has no bitmaps for its shared index");
  auto bytes = shared.get(file_name);
  if (!bytes) return std::unexpected(bytes.error());
  auto base = shared_layout(file_name, **bytes, *link, layout.hash_bytes);
  if (!base) return std::unexpected(base.error());
  auto base_readings = index_readings(*base);
  if (!base_readings) return std::unexpected(base_readings.error());
  for (const IndexReading& base_reading : *base_readings) {
    auto merged = merge_with_shared(layout, *top, *link, *base, base_reading, budget);
    if (!merged) {
      if (base_reading.required) return std::unexpected(merged.error());
      continue;
    }
    for (Gitlink& gitlink : *merged) found.add(std::move(gitlink.path));
  }
  found.add_shared(file_name);
  return {};
}

/// The gitlinks of the index read with object names of `hash_bytes`, every reading joined.
Result<FoundGitlinks> read_with_hash(IndexBytes& bytes, std::size_t hash_bytes, SharedIndexes& shared,
                                     GitlinkBudget& budget) {
  auto layout = index_layout(bytes, hash_bytes);
  if (!layout) return std::unexpected(layout.error());
  auto readings = index_readings(*layout);
  if (!readings) return std::unexpected(readings.error());
  FoundGitlinks found;
  for (const IndexReading& reading : *readings) {
    if (auto read = read_top(*layout, reading, shared, budget, found); !read && reading.required) {
      return std::unexpected(read.error());
    }
  }
  return found;
}

Result<IndexGitlinks> read_index(IndexBytes& bytes, SharedIndexes& shared, std::optional<ObjectFormat> format) {
  // The signature and version first, so that a file that is no index says so.
  if (auto layout = index_layout(bytes, 0); !layout) return std::unexpected(layout.error());
  // git reads with its repository's object names, whatever the file holds: where those are
  // not known, git may read it either way, and both readings count. The checksum never
  // chooses: whoever wrote the file chose it.
  std::vector<std::size_t> lengths = {object_name_bytes(ObjectFormat::sha1), object_name_bytes(ObjectFormat::sha256)};
  if (format) lengths = {object_name_bytes(*format)};
  GitlinkBudget budget;
  FoundGitlinks all;
  std::optional<Error> first_failure;
  bool any = false;
  for (std::size_t length : lengths) {
    auto found = read_with_hash(bytes, length, shared, budget);
    if (!found) {
      if (!first_failure) first_failure = found.error();
      continue;
    }
    any = true;
    for (std::string& path : found->paths) all.add(std::move(path));
    for (const std::string& name : found->shared_indexes) all.add_shared(name);
  }
  if (!any) return std::unexpected(Error(first_failure->message));
  return IndexGitlinks{std::move(all.paths), std::move(all.shared_indexes)};
}

}  // namespace

Result<IndexGitlinks> parse_index_gitlinks(std::string_view content, const SharedIndexContent& shared_index,
                                           std::optional<ObjectFormat> format) {
  MemoryIndexBytes bytes(content);
  SharedIndexes shared([&](const std::string& file_name) -> Result<std::unique_ptr<IndexBytes>> {
    if (!shared_index) return fail("the git index is split and its shared index {} is not at hand", file_name);
    auto content_of_shared = shared_index(file_name);
    if (!content_of_shared) return std::unexpected(Error(content_of_shared.error().message));
    return std::make_unique<MemoryIndexBytes>(*content_of_shared);
  });
  return read_index(bytes, shared, format);
}

Result<IndexGitlinks> read_index_gitlinks(int git_directory_fd, std::string_view name, const IndexReadLimits& limits,
                                          std::optional<ObjectFormat> format) {
  ReadDeadline deadline(limits.deadline);
  if (auto in_time = deadline.check(); !in_time) return std::unexpected(in_time.error());
  auto opened = open_regular_file_at(git_directory_fd, name);
  if (!opened) return std::unexpected(opened.error());
  if (auto within = index_file_within("the git index", opened->second, limits.max_bytes); !within) {
    return std::unexpected(within.error());
  }
  FileIndexBytes bytes(std::move(opened->first), opened->second, &deadline);
  // A bound reached in a shared index fails the read whatever the reading that met it makes
  // of the failure.
  std::optional<Error> bound;
  SharedIndexes shared([&](const std::string& file_name) -> Result<std::unique_ptr<IndexBytes>> {
    auto shared_file = open_regular_file_at(git_directory_fd, file_name);
    if (!shared_file) {
      if (shared_file.error().os_code == ENOENT) return fail("the shared git index {} is missing", file_name);
      return fail("the shared git index {}: {}", file_name, shared_file.error());
    }
    auto within =
        index_file_within(fmt::format("the shared git index {}", file_name), shared_file->second, limits.max_bytes);
    if (!within) {
      if (!bound) bound = within.error();
      return std::unexpected(within.error());
    }
    return std::make_unique<FileIndexBytes>(std::move(shared_file->first), shared_file->second, &deadline);
  });
  auto gitlinks = read_index(bytes, shared, format ? format : repository_object_format(git_directory_fd));
  if (bound) return std::unexpected(*bound);
  if (deadline.passed()) return std::unexpected(read_deadline_passed());
  // Whatever else went wrong past the opening is the content's fault, never "no index".
  if (!gitlinks) return std::unexpected(Error(gitlinks.error().message));
  return gitlinks;
}

bool refused_gitlink_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return true;
    if (component.size() == 4 && component[0] == '.' && (component[1] | 0x20) == 'g' && (component[2] | 0x20) == 'i' &&
        (component[3] | 0x20) == 't') {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<std::string> first_refused_gitlink_path(const IndexGitlinks& gitlinks) {
  for (const std::string& path : gitlinks.paths) {
    if (refused_gitlink_path(path)) return path;
  }
  return std::nullopt;
}

}  // namespace kiv
