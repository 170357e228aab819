/*
 * Keeps what earlier runs learned about podman in two JSON files under the host's cache directory,
 * so that podman need not be asked again. One file holds versions by executable identity, the
 * other holds facts by image name. Readers go through `read_cache`, which turns each failure it
 * meets into an empty object, and then check the type of a level before entering it, so damaged
 * content counts as a miss. Writers load the current file, change their own part and write the
 * whole file back.
 */
#include "podman/facts_cache.h"

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/path_search.h"

namespace kiv {

namespace {

constexpr std::string_view VERSION_FILE = "podman-version.json";
constexpr std::string_view IMAGES_FILE = "sandbox-images.json";
/// The key of `IMAGES_FILE` holding what was found inside images by ID, beside the run's facts
/// under "images".
constexpr std::string_view CONTENTS_KEY = "contents";
constexpr std::size_t MAX_CACHE_BYTES = 256 * 1024;
/// How many podman executables the version cache remembers; the one asked longest ago goes.
constexpr std::size_t MAX_REMEMBERED_EXECUTABLES = 8;

/// The cache file's JSON object; an empty object for anything unreadable.
nlohmann::json read_cache(const PodmanHost& host, std::string_view name) {
  if (!host.cache_directory) return nlohmann::json::object();
  auto text = read_regular_file(*host.cache_directory / name, MAX_CACHE_BYTES);
  if (!text) return nlohmann::json::object();
  // The `false` turns exceptions off: malformed text comes back as a discarded value, which the
  // next line tests, instead of throwing.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

void write_cache(const PodmanHost& host, std::string_view name, const nlohmann::json& value) {
  // Without a cache directory nothing is stored. The result of the write below is dropped on
  // purpose, because a lost entry only costs another question to podman.
  if (!host.cache_directory) return;
  (void)atomic_write_file(*host.cache_directory / name, value.dump() + "\n");
}

// These keys are both the stored format and the value that `cached_podman_version` compares as a
// whole, so adding or renaming one makes the entries already on disk miss. "version" must stay out
// of them, since it is stored beside them and removed before the comparison.
nlohmann::json identity_json(const ExecutableIdentity& identity) {
  return {{"path", identity.path}, {"device", identity.device},           {"inode", identity.inode},
          {"size", identity.size}, {"modified_ns", identity.modified_ns}, {"changed_ns", identity.changed_ns}};
}

std::int64_t nanoseconds(const timespec& time) {
  // The seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5 ns
  // give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

std::optional<ExecutableIdentity> identify_podman(const PodmanHost& host) {
  std::optional<std::filesystem::path> found;
  // A program with a slash is taken as a path as it stands; only a bare name is searched for, and
  // without a PATH in `facts` it is not found.
  if (host.program.find('/') != std::string::npos) {
    found = std::filesystem::path(host.program);
  } else if (auto path = host.facts.getenv("PATH")) {
    found = find_in_path(host.program, *path);
  }
  if (!found) return std::nullopt;
  std::error_code error;
  // Following links makes the real file count: a link later pointed at another podman gives
  // another path and so a miss. The overload with an error code reports a vanished file without
  // throwing.
  std::filesystem::path resolved = std::filesystem::canonical(*found, error);
  if (error) return std::nullopt;
  struct stat status {};
  if (::stat(resolved.c_str(), &status) != 0) return std::nullopt;
  return ExecutableIdentity{resolved.native(),
                            static_cast<std::uint64_t>(status.st_dev),
                            static_cast<std::uint64_t>(status.st_ino),
                            static_cast<std::uint64_t>(status.st_size),
                            nanoseconds(status.st_mtim),
                            nanoseconds(status.st_ctim)};
}

namespace {

/// The remembered executables, most recently asked first; an empty array for anything else.
nlohmann::json remembered_executables(const PodmanHost& host) {
  nlohmann::json cache = read_cache(host, VERSION_FILE);
  auto executables = cache.find("executables");
  // A key that is absent or holds another type gives an empty list, so callers can loop over the
  // result without checks of their own.
  if (executables == cache.end() || !executables->is_array()) return nlohmann::json::array();
  return *executables;
}

/// Whether `entry` was remembered for the executable at `identity`'s path, whatever it was then.
bool is_entry_for_path(const nlohmann::json& entry, const ExecutableIdentity& identity) {
  // The types are tested first because `find` and `get` are only meaningful on an object and a
  // string; a foreign entry simply does not match.
  if (!entry.is_object()) return false;
  auto path = entry.find("path");
  return path != entry.end() && path->is_string() && path->get<std::string>() == identity.path;
}

}  // namespace

std::optional<std::string> cached_podman_version(const PodmanHost& host, const ExecutableIdentity& identity) {
  const nlohmann::json wanted = identity_json(identity);
  for (const nlohmann::json& entry : remembered_executables(host)) {
    if (!is_entry_for_path(entry, identity)) continue;
    auto version = entry.find("version");
    // The first entry for the path decides, and a flaw in it ends the search, because
    // `remember_podman_version` keeps only one entry per path.
    if (version == entry.end() || !version->is_string()) return std::nullopt;
    // With the version taken out, the rest must equal the wanted identity exactly: the same path
    // with a size of 120 instead of 100 is a miss. Numbers compare by value, so a signed time that
    // was parsed back as unsigned still matches.
    nlohmann::json remembered_identity = entry;
    remembered_identity.erase("version");
    if (remembered_identity != wanted) return std::nullopt;
    std::string text = version->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

void remember_podman_version(const PodmanHost& host, const ExecutableIdentity& identity, std::string_view version) {
  nlohmann::json entry = identity_json(identity);
  entry["version"] = std::string(version);
  // The new entry goes in front and the others follow in their old order, so the list is sorted by
  // when a version was last stored; a cache hit does not move an entry.
  nlohmann::json executables = nlohmann::json::array({entry});
  // The answer for another executable at the same path is out of date; other paths keep theirs.
  for (const nlohmann::json& kept : remembered_executables(host)) {
    // The new entry counts towards the limit: with eight other paths remembered, the first seven
    // stay and the last is dropped.
    if (executables.size() >= MAX_REMEMBERED_EXECUTABLES) break;
    // The object test is needed here as well, since `is_entry_for_path` also answers false for a
    // foreign value, which would then be kept.
    if (kept.is_object() && !is_entry_for_path(kept, identity)) executables.push_back(kept);
  }
  write_cache(host, VERSION_FILE, {{"executables", executables}});
}

ImageFacts cached_image_facts(const PodmanHost& host, std::string_view image) {
  nlohmann::json cache = read_cache(host, IMAGES_FILE);
  auto images = cache.find("images");
  if (images == cache.end() || !images->is_object()) return {};
  auto entry = images->find(std::string(image));
  if (entry == images->end() || !entry->is_object()) return {};
  ImageFacts facts;
  auto seen = entry->find("seen");
  facts.seen = seen != entry->end() && seen->is_boolean() && seen->get<bool>();
  // `has_dcg` stays empty when the key is absent, which keeps "never asked" apart from a
  // remembered false.
  if (auto dcg = entry->find("dcg"); dcg != entry->end() && dcg->is_boolean()) facts.has_dcg = dcg->get<bool>();
  // An entry that does not say the image was seen counts as nothing known, even if it holds an
  // answer for "dcg".
  if (!facts.seen) return {};
  return facts;
}

void remember_image_facts(const PodmanHost& host, std::string_view image, const ImageFacts& facts) {
  nlohmann::json cache = read_cache(host, IMAGES_FILE);
  // A value of another type is replaced, because indexing it by name below would throw. The rest
  // of the file, including what is stored under `CONTENTS_KEY`, is carried over.
  if (!cache.contains("images") || !cache["images"].is_object()) cache["images"] = nlohmann::json::object();
  nlohmann::json& images = cache["images"];
  if (!facts.seen) {
    images.erase(std::string(image));
  } else {
    nlohmann::json entry = {{"seen", true}};
    // The entry is written anew, so facts without `has_dcg`, as after a build, also drop an
    // earlier answer.
    if (facts.has_dcg) entry["dcg"] = *facts.has_dcg;
    images[std::string(image)] = entry;
  }
  write_cache(host, IMAGES_FILE, cache);
}

std::optional<ImageContentFacts> cached_image_content_facts(const PodmanHost& host, std::string_view image) {
  nlohmann::json cache = read_cache(host, IMAGES_FILE);
  auto contents = cache.find(CONTENTS_KEY);
  if (contents == cache.end() || !contents->is_object()) return std::nullopt;
  auto entry = contents->find(std::string(image));
  if (entry == contents->end() || !entry->is_object()) return std::nullopt;
  auto id = entry->find("id");
  if (id == entry->end() || !id->is_string()) return std::nullopt;
  ImageContentFacts facts{id->get<std::string>()};
  // Each pair joins a key to the field it fills. One missing or mistyped value rejects the whole
  // entry, so that a false in the result always means a stored false and not a default.
  for (auto [key, found] : {std::pair{"dcg", &facts.has_dcg}, std::pair{"git", &facts.has_git},
                            std::pair{"ssh-keygen", &facts.has_ssh_keygen}}) {
    auto value = entry->find(key);
    if (value == entry->end() || !value->is_boolean()) return std::nullopt;
    *found = value->get<bool>();
  }
  return facts;
}

void remember_image_content_facts(const PodmanHost& host, std::string_view image, const ImageContentFacts& facts) {
  nlohmann::json cache = read_cache(host, IMAGES_FILE);
  // Indexing creates a null when the key is absent; the next line turns that, or a value of
  // another type, into an object.
  nlohmann::json& contents = cache[CONTENTS_KEY];
  if (!contents.is_object()) contents = nlohmann::json::object();
  contents[std::string(image)] = {
      {"id", facts.id}, {"dcg", facts.has_dcg}, {"git", facts.has_git}, {"ssh-keygen", facts.has_ssh_keygen}};
  write_cache(host, IMAGES_FILE, cache);
}

}  // namespace kiv
