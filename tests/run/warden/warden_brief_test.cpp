/*
 * Checks the text form of a WardenBrief and the channel that carries text together with open
 * descriptors. The brief tests write a filled and a bare brief, read both back, and then damage
 * good text in one way per case to see it refused. The channel test works both ends of a connected
 * pair from one thread, so messages are queued before they are read.
 */
#include "run/warden/warden_brief.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/warden/warden_channel.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

WardenBrief full_brief() {
  WardenBrief brief;
  brief.podman = "/usr/bin/podman";
  brief.container = "kiv-work-1234";
  brief.runtime_directory = "/run/user/1000/kiv";
  brief.process_id = 4242;
  brief.workspace = "/home/user/work";
  brief.census_kept = true;
  brief.common = "/home/user/work/.git";
  brief.directories = {{"/home/user/work/.git", {"commondir", "config.worktree"}, true},
                       {"/home/user/work/sub/.git", {}, false}};
  brief.index = WardenBrief::Index{"/home/user/work", "/home/user/work/.git", "/home/user/work"};
  brief.held_sockets = 2;
  return brief;
}

TEST(WardenBrief, ReadsBackAsWrittenAndNamesItsDescriptors) {
  const WardenBrief brief = full_brief();
  EXPECT_EQ(brief.descriptors(), 1u + 1u + 2u);
  auto read = parse_warden_brief(format_warden_brief(brief));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, brief);
  // No directories, index or sockets are given here, so the parts left at their defaults must
  // survive the round trip too.
  WardenBrief bare;
  bare.podman = "/usr/bin/podman";
  bare.container = "kiv-x";
  bare.runtime_directory = "/tmp/kiv";
  bare.process_id = 1;
  auto bare_read = parse_warden_brief(format_warden_brief(bare));
  ASSERT_TRUE(bare_read.has_value()) << bare_read.error().display();
  EXPECT_EQ(*bare_read, bare);
}

TEST(WardenBrief, AnythingElseDoesNotRead) {
  const std::string good = format_warden_brief(full_brief());
  struct Case {
    const char* description;
    std::string text;
  };
  std::string relative = good;
  // Both strings are 15 characters long, so the field keeps its length and just loses its leading
  // slash. If the path were not found, replace would throw rather than leave the case undamaged.
  relative.replace(relative.find("/usr/bin/podman"), 15, "usr/bin/podman!");
  std::string dotted = good;
  // A directory's names are joined by '/' in the text, so this reads as commondir, .. and
  // config.work, and .. cannot name a file.
  dotted.replace(dotted.find("commondir/config.worktree"), 25, "commondir/../config.work");
  // The second case swaps what stands before the first NUL and keeps the rest; the fourth adds a
  // properly terminated field, so it must be refused for the surplus alone.
  const Case cases[] = {
      {"empty", ""},
      {"another version", "kiv-warden-brief 9" + good.substr(good.find('\0'))},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a field more", good + "extra" + std::string(1, '\0')},
      {"a relative program", relative},
      {"a name that is none", dotted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_FALSE(parse_warden_brief(c.text).has_value());
  }
}

TEST(WardenChannel, AMessageOfManyPacketsArrivesWholeWithItsDescriptorsAndTheEndIsSeen) {
  auto ends = WardenChannel::pair();
  ASSERT_TRUE(ends.has_value());
  const std::string text(3 * WardenChannel::PACKET_TEXT + 17, 'x');
  UniqueFd passed(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int descriptors[] = {passed.get()};
  ASSERT_TRUE(ends->first.send('B', "brief", descriptors).has_value());
  ASSERT_TRUE(ends->first.send('C', text).has_value());
  auto brief = ends->second.receive(64, 1);
  ASSERT_TRUE(brief.has_value() && brief->has_value());
  EXPECT_EQ((*brief)->kind, 'B');
  EXPECT_EQ((*brief)->text, "brief");
  ASSERT_EQ((*brief)->descriptors.size(), 1u);
  // Close-on-exec belongs to a descriptor and does not travel with it, so the receiving side has
  // to set it anew.
  EXPECT_EQ(fcntl((*brief)->descriptors.front().get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto census = ends->second.receive(text.size());
  ASSERT_TRUE(census.has_value() && census->has_value());
  EXPECT_EQ((*census)->text, text);
  // Too long for what the reader takes: refused.
  ASSERT_TRUE(ends->first.send('C', text).has_value());
  // The limit is inclusive: text.size() was accepted above, one byte less is refused.
  auto too_long = ends->second.receive(text.size() - 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().os_code, EMSGSIZE);
  // The other end closed between messages: the end, not a failure.
  auto closed = WardenChannel::pair();
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(closed->first.send('W', "warning: last").has_value());
  closed->first = WardenChannel();
  auto last = closed->second.receive(64);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->text, "warning: last");
  auto end = closed->second.receive(64);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // A wait that is given runs out.
  auto again = WardenChannel::pair();
  ASSERT_TRUE(again.has_value());
  auto waited = again->second.receive(64, 0, std::chrono::milliseconds(10));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().os_code, ETIMEDOUT);
}

}  // namespace
}  // namespace kiv
