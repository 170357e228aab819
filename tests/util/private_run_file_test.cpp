/*
 * Exercises write_private_run_file in a temporary directory. The file takes its name from a prefix
 * and a process id, has the content and mode asked for, and goes away with the returned guard. The
 * second test hands over the content as several pieces.
 */
#include "util/private_run_file.h"

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(PrivateRunFile, IsTheRunsOwnPrivateFileAndGoesWithTheGuard) {
  TempDir temp;
  const std::filesystem::path runtime = temp / "runtime";
  const auto own = static_cast<std::uint32_t>(getpid());
  // One name belongs to a process that has ended, the other to the parent, which still runs; the
  // call has to tell them apart.
  const std::filesystem::path gone = runtime / ("kiv-test." + std::to_string(test_support::ended_process_id()));
  const std::filesystem::path alive = runtime / ("kiv-test." + std::to_string(getppid()));
  write_text(gone, "a killed run's");
  write_text(alive, "another run's");
  struct Case {
    const char* content;
    unsigned mode;
  };
  for (const Case& c : {Case{"secret", 0600}, Case{"#!/bin/sh\n", 0700}}) {
    {
      auto file = write_private_run_file(runtime, "kiv-test.", own, c.content, c.mode);
      ASSERT_TRUE(file.has_value()) << file.error().display();
      EXPECT_EQ(file->path(), runtime / ("kiv-test." + std::to_string(own)));
      EXPECT_EQ(read_text(file->path()), c.content);
      EXPECT_EQ(mode_of(file->path()), c.mode);
      EXPECT_EQ(mode_of(runtime), 0700u);
    }
    // The guard went out of scope above, so the second round can take the same name again.
    EXPECT_FALSE(std::filesystem::exists(runtime / ("kiv-test." + std::to_string(own))));
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(read_text(alive), "another run's");
  // Group and others could read a 0644 file, and the call answers with an error.
  EXPECT_FALSE(write_private_run_file(runtime, "kiv-test.", own, "", 0644).has_value());
}

TEST(PrivateRunFile, IsWrittenFromItsPiecesInTheirOrder) {
  TempDir temp;
  // The explicit length of 6 keeps the NUL bytes; from the pointer alone the view would end at the
  // first one.
  const std::string_view pieces[] = {"a record", "", std::string_view("\0time\0", 6), "the rest"};
  auto file =
      write_private_run_file(temp / "runtime", "kiv-test.", static_cast<std::uint32_t>(getpid()), std::span(pieces));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // 8 + 0 + 6 + 8 bytes make 22.
  EXPECT_EQ(read_text(file->path()), std::string("a record\0time\0the rest", 22));
  EXPECT_EQ(mode_of(file->path()), 0600u);
}

}  // namespace
}  // namespace kiv
