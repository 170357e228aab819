/*
 * Checks the list of listening Unix sockets against live sockets and against a fixed table text.
 * The live test binds sockets here and in a child process, then works out the expected entries
 * independently: the socket's inode from its descriptor, the file's identity from its path. The
 * live table covers other processes too, so lookups go through a filter by bound name. The parser
 * test needs no sockets and shows which rows are kept.
 */
#include "util/unix_socket_table.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::TempDir;

/// A socket bound at `path`, listening when `listening`.
UniqueFd bound_socket(const std::filesystem::path& path, bool listening) {
  UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(bound.get(), 8), 0);
  }
  return bound;
}

// Uses lstat, so the identity is that of the directory entry at `path` itself, even if it were a
// symbolic link.
UnixSocketFile file_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return UnixSocketFile{status.st_dev, status.st_ino};
}

// The inode of the socket object, taken through its descriptor. It differs from the inode of the
// file that bind creates, which is why an expected entry needs both.
std::uint64_t inode_of(const UniqueFd& socket) {
  struct stat status {};
  EXPECT_EQ(fstat(socket.get(), &status), 0);
  return status.st_ino;
}

/// The sockets of the table that were bound under `name`.
std::vector<ListeningUnixSocket> named(const std::string& name) {
  std::vector<ListeningUnixSocket> found;
  for (const ListeningUnixSocket& socket : listening_unix_sockets()) {
    if (socket.name == name) found.push_back(socket);
  }
  return found;
}

TEST(ListeningUnixSockets, ListsEachListenerWithItsNameAsBoundAndTheFileItMade) {
  TempDir temp;
  const UniqueFd listener = bound_socket(temp / "listens.sock", true);
  const UniqueFd quiet = bound_socket(temp / "bound-only.sock", false);
  EXPECT_EQ(named((temp / "listens.sock").string()),
            (std::vector<ListeningUnixSocket>{
                {inode_of(listener), (temp / "listens.sock").string(), file_of(temp / "listens.sock"), geteuid()}}));
  // Binding alone makes the file but no listener, so this name must be missing from the table.
  EXPECT_TRUE(named((temp / "bound-only.sock").string()).empty());

  // Bound under a relative name by a process in that directory: the name stays relative, the
  // file tells where it is.
  SpawnRequest request({"python3", "-c",
                        "import socket, time\ns = socket.socket(socket.AF_UNIX)\ns.bind('relative.sock')\n"
                        "s.listen()\ntime.sleep(600)\n"});
  // The child's relative bind creates its file in this directory, where the test later looks it
  // up.
  request.working_directory = temp.path().string();
  auto child = Child::spawn(request);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  // Spawning returns before Python has bound and begun to listen, so the table is polled until the
  // name appears.
  ASSERT_TRUE(test_support::wait_for_condition([&] { return !named("relative.sock").empty(); }));
  const std::vector<ListeningUnixSocket> relative = named("relative.sock");
  std::vector<UnixSocketFile> files;
  for (const ListeningUnixSocket& socket : relative) files.push_back(socket.file.value_or(UnixSocketFile{}));
  // Another process may have bound the same relative name elsewhere, so one match by file among
  // the entries is enough.
  EXPECT_NE(std::find(files.begin(), files.end(), file_of(temp / "relative.sock")), files.end());
  // Otherwise the child would sleep on for up to 600 seconds.
  child->kill_and_wait();
}

TEST(ParseProcNetUnix, TakesTheListenersWithTheirPathsAsBound) {
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 209635 rel.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 209636 /run/a dir/with spaces.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 209637 /run/connected.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0005 01 209638 @abstract\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01  6199\n"
      "0000000000000000: 00000002 00000000 0001zz00 0001 01 209639 /run/bad-flags.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 x /run/bad-inode.sock\n";
  // Dropped are 209637, whose flags lack the 00010000 bit, 6199, which has no path, and the rows
  // with an unreadable flag or inode. A path runs to the end of its row, blanks included. The text
  // alone tells neither file nor owner, so both stay empty.
  EXPECT_EQ(parse_proc_net_unix(table),
            (std::vector<ListeningUnixSocket>{{209635, "rel.sock", std::nullopt, std::nullopt},
                                              {209636, "/run/a dir/with spaces.sock", std::nullopt, std::nullopt},
                                              {209638, "@abstract", std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace kiv
