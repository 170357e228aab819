#include "util/date_time.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ParseRfc3339Seconds, AcceptedForms) {
  struct Case {
    std::string text;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:45Z", 1709209845},
      {"2024-02-29t12:30:45z", 1709209845},
      {"2024-02-29 12:30:45Z", 1709209845},
      {"2024-02-29T12:30:45.999999Z", 1709209845},  // the fraction is dropped
      {"2024-02-29T14:30:45+02:00", 1709209845},
      {"2024-02-29T10:00:45-02:30", 1709209845},
      {"2016-12-31T23:59:60Z", 1483228799},  // a leap second counts as the second before it
      {"1969-12-31T23:59:59Z", -1},
      {"2000-03-01T00:00:00Z", 951868800},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.seconds) << c.text;
}

TEST(ParseRfc3339Seconds, RefusedForms) {
  for (const char* text : {"",
                           "2024-02-29",
                           "2024-02-29T12:30:45",
                           "2023-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z",
                           "2024-13-01T00:00:00Z",
                           "2024-00-01T00:00:00Z",
                           "2024-04-31T00:00:00Z",
                           "2024-01-01T24:00:00Z",
                           "2024-01-01T00:60:00Z",
                           "2024-01-01T00:00:61Z",
                           "2024-01-01T00:00:00.Z",
                           "2024-01-01T00:00:00+2:00",
                           "2024-01-01T00:00:00+24:00",
                           "2024-01-01T00:00:00+0200",
                           "2024-01-01T00:00:00Z ",
                           " 2024-01-01T00:00:00Z",
                           "24-01-01T00:00:00Z",
                           "2024-1-01T00:00:00Z",
                           "2024-01-01X00:00:00Z",
                           "+2024-01-01T00:00:00Z"}) {
    EXPECT_EQ(parse_rfc3339_seconds(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kiv
