/*
 * Checks when clipboard access needs the user's consent, how long a consent lasts, and what the
 * dialog says. The fixture replaces the dialog with a recorded canned answer and the clock with a
 * variable, so a test steers both and then counts the dialogs to see whether the user was really
 * asked. The dialog's content and the duration labels are checked apart from that, by calling
 * their functions directly.
 */
#include "bridges/clipboard/clipboard_approval.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;

/// An approver whose dialog answers `answer`, on a clock the test moves.
class ApprovalTest : public ::testing::Test {
 protected:
  // The callbacks keep `this` and read `answer_` and `now_` at each call, so a test can change
  // either after the approver is built. The approver must not outlive the fixture.
  DialogClipboardApprover approver(ClipboardApprovalSettings settings) {
    DesktopOperations operations;
    operations.show_dialog = [this](const HostDialog& dialog, const std::optional<HostUiEndpoint>&) {
      dialogs_.push_back(dialog);
      return answer_;
    };
    return DialogClipboardApprover(std::move(settings), std::move(operations), [this] { return now_; });
  }

  HostDialogOutcome answer_ = DialogAnswer("allow_window");
  std::vector<HostDialog> dialogs_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
};

TEST_F(ApprovalTest, WritesNeedApprovalOnlyWhenAskedFor) {
  // The first setting turns approval on at all and the second extends it to writes. With the first
  // off, as in `nothing` below, the second has no effect.
  auto reads_only = approver({true, false, 300, std::nullopt});
  EXPECT_TRUE(reads_only.approve(true, "text/plain"));
  EXPECT_TRUE(dialogs_.empty());
  auto nothing = approver({false, true, 300, std::nullopt});
  EXPECT_TRUE(nothing.approve(false, std::nullopt));
  EXPECT_TRUE(nothing.approve(true, "text/plain"));
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(ApprovalTest, AWindowCoversReadsAndWritesUntilItEnds) {
  auto windowed = approver({true, true, 300, std::nullopt});
  EXPECT_TRUE(windowed.approve(false, std::nullopt));
  EXPECT_EQ(dialogs_.size(), 1u);
  // From here a new dialog would refuse, so a success proves that the window was used.
  answer_ = DialogAnswer("deny");
  now_ += 299s;
  EXPECT_TRUE(windowed.approve(true, "image/png"));
  EXPECT_TRUE(windowed.approve(false, "text/plain"));
  EXPECT_EQ(dialogs_.size(), 1u);
  // The window opened at 1000 s and ends at 1300 s: 1299 s is still inside, 1300 s is not. The
  // uses at 1299 s did not extend it.
  now_ += 1s;
  EXPECT_EQ(windowed.approve(false, std::nullopt).error().display(), "clipboard access denied by user");
  EXPECT_EQ(dialogs_.size(), 2u);
}

TEST_F(ApprovalTest, AllowOnceLeavesNoWindow) {
  answer_ = DialogAnswer("allow_once");
  auto once = approver({true, true, 300, std::nullopt});
  EXPECT_TRUE(once.approve(false, std::nullopt));
  EXPECT_TRUE(once.approve(false, std::nullopt));
  EXPECT_EQ(dialogs_.size(), 2u);
}

TEST_F(ApprovalTest, RefusalTexts) {
  auto asking = approver({true, true, 300, std::nullopt});
  // An answer without a choice and an id that no button has are refused just like "deny".
  for (HostDialogOutcome answer : {HostDialogOutcome{DialogAnswer()}, HostDialogOutcome{DialogAnswer{"x"}}}) {
    answer_ = answer;
    EXPECT_EQ(asking.approve(false, std::nullopt).error().display(), "clipboard access denied by user");
  }
  answer_ = std::unexpected(NoDialogTool{});
  EXPECT_EQ(asking.approve(false, std::nullopt).error().display(),
            "clipboard access denied: no dialog tool available (enable [host_ui] or install zenity/kdialog, or set "
            "[clipboard].approval_required = false)");
}

TEST_F(ApprovalTest, AHugeWindowSaturatesInsteadOfWrapping) {
  // ~0ULL seconds do not fit the clock's range; a wrapped deadline could lie in the past and make
  // the approver ask again.
  auto forever = approver({true, true, ~0ULL, std::nullopt});
  EXPECT_TRUE(forever.approve(false, std::nullopt));
  answer_ = DialogAnswer("deny");
  // A hundred years is about 3.2e18 ns, which still fits a signed 64-bit count, so `now_` itself
  // does not overflow.
  now_ += std::chrono::hours(24 * 365 * 100);
  EXPECT_TRUE(forever.approve(false, std::nullopt));
  EXPECT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(saturating_deadline(now_, ~0ULL), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now_, 5), now_ + 5s);
}

TEST(ClipboardApprovalDialog, ReadWithTheDefaultWindow) {
  HostDialog dialog = clipboard_approval_dialog(false, std::nullopt, 300);
  EXPECT_EQ(dialog.title, "KIV Clipboard");
  EXPECT_EQ(dialog.heading, "Allow sandbox clipboard access?");
  EXPECT_EQ(dialog.message, "A sandbox process wants to read host clipboard contents.");
  EXPECT_EQ(dialog.details,
            (std::vector<DialogDetail>{{"Operation", "Read host clipboard"}, {"MIME type", "default selection"}}));
  // The ids are what comes back as the dialog's answer, so they must agree with those the approver
  // accepts; the labels are only shown.
  EXPECT_EQ(dialog.choices, (std::vector<DialogChoice>{{"allow_window", "Allow for 5 minutes", ChoiceRole::primary},
                                                       {"allow_once", "Allow once", ChoiceRole::secondary},
                                                       {"deny", "Deny", ChoiceRole::cancel}}));
  EXPECT_EQ(dialog.note,
            "This grants clipboard access through the narrow KIV bridge; it does not expose the raw Wayland compositor "
            "socket.");
  EXPECT_EQ(dialog.width, 540u);
  EXPECT_EQ(dialog.height, 380u);
}

TEST(ClipboardApprovalDialog, WriteWithoutAWindow) {
  // With a window of 0 seconds the choice "allow_window" is left out and "allow_once" takes over
  // the primary role.
  HostDialog dialog = clipboard_approval_dialog(true, "image/png", 0);
  EXPECT_EQ(dialog.message, "A sandbox process wants to write to the host clipboard.");
  EXPECT_EQ(dialog.details[0].value, "Write host clipboard");
  EXPECT_EQ(dialog.details[1].value, "image/png");
  EXPECT_EQ(dialog.choices, (std::vector<DialogChoice>{{"allow_once", "Allow once", ChoiceRole::primary},
                                                       {"deny", "Deny", ChoiceRole::cancel}}));
}

// The largest unit that divides the time exactly is used: 7200 gives 2 hours, but 90 is no whole
// number of minutes and stays in seconds.
TEST(ClipboardApprovalDialog, DurationLabels) {
  EXPECT_EQ(approval_duration(3600), "1 hour");
  EXPECT_EQ(approval_duration(7200), "2 hours");
  EXPECT_EQ(approval_duration(60), "1 minute");
  EXPECT_EQ(approval_duration(90), "90 seconds");
  EXPECT_EQ(approval_duration(1), "1 second");
}

}  // namespace
}  // namespace kiv
