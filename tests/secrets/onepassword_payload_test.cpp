/*
 * Runs the fetch of a 1Password item against a shell script that stands in for the client, and
 * checks the descriptor or the error that comes back. A test writes the script with
 * `install_client`, calls `fetch`, then compares the sealed memory file, the error text or the
 * arguments the script noted. The script is found through the PATH in the host facts, so it has to
 * be installed before the fetch, and a later install in the same test replaces the earlier script.
 */
#include "secrets/onepassword_payload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// A stand-in 1Password client on a PATH of its own, given to the fetch through host facts.
class FetchOnePasswordItemTest : public ::testing::Test {
 protected:
  // The script first writes its arguments to `arguments`, each followed by `|`, so one that holds
  // a space still shows as a single word. Only then does it run `body`.
  void install_client(const std::string& body, unsigned mode = 0755) {
    write_text(temp_ / "bin/op", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + (temp_ / "arguments").string() + "\"\n" + body,
               mode);
  }

  std::expected<OnePasswordPayload, OnePasswordPayloadError> fetch(const OnePasswordSource& source) {
    return fetch_onepassword_item(source, "op", facts_);
  }

  // The directory iterator holds a descriptor of its own, which is counted too. Both sides of a
  // before-and-after comparison include it, so they stay comparable.
  static std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  TempDir temp_;
  // Uses `temp_`, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  HostFacts facts_ = test_support::fake_host({{"PATH", (temp_ / "bin").string() + ":/usr/bin:/bin"}});
};

TEST_F(FetchOnePasswordItemTest, TheItemLandsInASealedMemoryFileAtItsStart) {
  const std::string item = R"({"category":"SECURE_NOTE","fields":[{"label":"TOKEN","value":"t0p"}]})";
  install_client("printf '%s' '" + item + "'\n");
  auto payload = fetch({"My Vault", "the item"});
  ASSERT_TRUE(payload.has_value()) << payload.error().display();
  EXPECT_EQ(read_text(temp_ / "arguments"), "item|get|the item|--vault|My Vault|--format=json|--reveal|");
  int fd = payload->descriptor.get();
  EXPECT_EQ(payload->source, (OnePasswordSource{"My Vault", "the item"}));
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The exact set is compared. `F_SEAL_SEAL` belongs to it because without it further seals could
  // still be added.
  EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  // Writing the item moves the offset to its end; a reader handed the descriptor there would read
  // nothing.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  // Ten bytes longer than the item, so that anything after the item would show in the count `read`
  // returns.
  std::string content(item.size() + 10, '\0');
  ASSERT_EQ(read(fd, content.data(), content.size()), static_cast<ssize_t>(item.size()));
  content.resize(item.size());
  EXPECT_EQ(content, item);
  // Nobody can change, shrink, grow or re-seal it.
  EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(ftruncate(fd, 1), -1);
  EXPECT_EQ(ftruncate(fd, 1 << 20), -1);
  EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), -1);
}

TEST_F(FetchOnePasswordItemTest, SizesFromOneByteToOneMebibyteAreAccepted) {
  install_client("head -c " + std::to_string(ONEPASSWORD_ITEM_LIMIT) + " /dev/zero\n");
  auto limit = fetch({"v", "i"});
  ASSERT_TRUE(limit.has_value()) << limit.error().display();
  struct stat status {};
  ASSERT_EQ(fstat(limit->descriptor.get(), &status), 0);
  EXPECT_EQ(static_cast<std::size_t>(status.st_size), ONEPASSWORD_ITEM_LIMIT);

  install_client("head -c " + std::to_string(ONEPASSWORD_ITEM_LIMIT + 1) + " /dev/zero\n");
  EXPECT_EQ(fetch({"v", "i"}).error().display(), "op returned an oversized item for v/i");
  // `true` exits with status 0 and prints nothing, so an empty item is an error even when the
  // client reports success.
  install_client("true\n");
  EXPECT_EQ(fetch({"v", "i"}).error().display(), "op returned an empty item for v/i");
}

TEST_F(FetchOnePasswordItemTest, FailuresNameTheItemAndLeaveNoDescriptorOpen) {
  std::size_t before = open_descriptors();
  install_client("echo '[ERROR] item not found' >&2; exit 1\n");
  EXPECT_EQ(fetch({"v", "i/j"}).error().display(), "op lookup failed for v/i/j (status 1)");
  // `$$` is the script's own shell. A client ended by a signal has no exit status, which the
  // message shows as -1.
  install_client("kill -KILL $$\n");
  EXPECT_EQ(fetch({"v", "i"}).error().display(), "op lookup failed for v/i (status -1)");
  // Found on PATH only with an execute bit; named by its path, it cannot be started without.
  install_client("echo x\n", 0644);
  EXPECT_EQ(fetch({"v", "i"}).error().display(),
            "op is not installed or not on PATH; required by --op-secret-set for v/i");
  // Goes past `fetch` to name the client by its path, so the failure comes from starting it and
  // not from the search on PATH.
  EXPECT_EQ(fetch_onepassword_item({"v", "i"}, (temp_ / "bin/op").string(), facts_).error().display(),
            "could not start op for v/i: permission denied");
  std::filesystem::remove(temp_ / "bin/op");
  EXPECT_EQ(fetch({"v", "i"}).error().display(),
            "op is not installed or not on PATH; required by --op-secret-set for v/i");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FetchOnePasswordItemTest, AVaultOrItemThatLooksLikeAnOptionIsRefusedBeforeTheClientRuns) {
  install_client("echo '{}'\n");
  for (const OnePasswordSource& source : {OnePasswordSource{"-v", "i"}, OnePasswordSource{"v", "--help"}}) {
    auto fetched = fetch(source);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().display(), "invalid 1Password source (vault and item may not begin with '-')");
  }
  // Noting the arguments is the first thing the script does, so a missing file shows it never ran.
  EXPECT_FALSE(std::filesystem::exists(temp_ / "arguments"));
}

}  // namespace
}  // namespace kiv
