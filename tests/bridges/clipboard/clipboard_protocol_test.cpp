/*
 * Checks the text layer of the clipboard bridge: a JSON request line parsed into a
 * ClipboardRequest, replies rendered as one JSON line each, base64 payloads decoded under a byte
 * limit, and the message built for a failed tool. No socket is opened and no tool runs. Literals
 * go in and exact strings are compared, so a changed wording or key order fails here.
 */
#include "bridges/clipboard/clipboard_protocol.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ClipboardRequestParsing, TakesWhatItUsesAndIgnoresTheRest) {
  auto request =
      parse_clipboard_request(" {\"v\":1,\"op\":\"write\",\"mime\":\"image/png\",\"data_b64\":\"AA==\",\"x\":3}\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (ClipboardRequest{"write", "image/png", "AA=="}));
  // An empty mime counts as no mime at all.
  EXPECT_EQ(*parse_clipboard_request(R"({"op":"read","mime":""})"),
            (ClipboardRequest{"read", std::nullopt, std::nullopt}));
  // A field of the wrong JSON type is dropped like a missing one, and a document that is no object
  // gives an empty request; neither is a parse error.
  EXPECT_EQ(*parse_clipboard_request(R"({"op":5,"mime":7})"), (ClipboardRequest{}));
  EXPECT_EQ(*parse_clipboard_request("[1,2]"), (ClipboardRequest{}));
}

TEST(ClipboardRequestParsing, InvalidJsonIsNamed) {
  EXPECT_EQ(parse_clipboard_request("").error().display(),
            "invalid JSON: EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(parse_clipboard_request("{\"op\":").error().display(),
            "invalid JSON: EOF while parsing a value at line 1 column 7");
}

TEST(ClipboardReplies, CompactWithSortedKeys) {
  EXPECT_EQ(clipboard_list_reply({"text/plain", "image/png"}),
            "{\"ok\":true,\"types\":[\"text/plain\",\"image/png\"]}\n");
  EXPECT_EQ(clipboard_read_reply("hi", "text/plain"), "{\"data_b64\":\"aGk=\",\"mime\":\"text/plain\",\"ok\":true}\n");
  EXPECT_EQ(clipboard_write_reply(), "{\"ok\":true}\n");
  EXPECT_EQ(clipboard_error_reply("clipboard write disabled"),
            "{\"error\":\"clipboard write disabled\",\"ok\":false}\n");
}

TEST(ClipboardPayload, StrictBase64WithinTheLimit) {
  EXPECT_EQ(decode_clipboard_payload("aGVsbG8=", 5), "hello");
  EXPECT_EQ(decode_clipboard_payload("", 5), "");
  // Eight characters with one pad decode to 6 - 1 = 5 bytes. The limit is inclusive: 5 passes
  // above, 4 is refused.
  EXPECT_EQ(decode_clipboard_payload("aGVsbG8=", 4).error().display(), "clipboard payload is 5 bytes, above limit 4");
  EXPECT_EQ(decode_clipboard_payload("aGVsbG8", 9).error().display(),
            "invalid base64 data: length 7 is not a multiple of 4");
  // The blank makes nine characters, so the length check answers first; the newline below keeps
  // the length at eight and reaches the symbol check.
  EXPECT_EQ(decode_clipboard_payload("aGVs bG8=", 9).error().display(),
            "invalid base64 data: length 9 is not a multiple of 4");
  EXPECT_EQ(decode_clipboard_payload("aGV\nbG8=", 9).error().display(),
            "invalid base64 data: invalid symbol at offset 3");
  // With one pad the low two bits of the last symbol must be zero: '8' is 60 (111100), '9' is 61
  // (111101).
  EXPECT_EQ(decode_clipboard_payload("aGVsbG9=", 9).error().display(),
            "invalid base64 data: invalid last symbol or padding");
  EXPECT_EQ(decode_clipboard_payload("a===", 9).error().display(), "invalid base64 data: invalid padding at offset 1");
  EXPECT_EQ(decode_clipboard_payload("aG-s", 9).error().display(), "invalid base64 data: invalid symbol at offset 2");
}

TEST(ClipboardRequestLine, BoundFollowsTheSizeCap) {
  EXPECT_EQ(max_clipboard_request_line(0), 65536u);
  // Base64 turns each started group of 3 bytes into 4 characters: 3 bytes need 4, 4 bytes need 8.
  // The fixed 65536 leaves room for the rest of the line.
  EXPECT_EQ(max_clipboard_request_line(3), 4u + 65536u);
  EXPECT_EQ(max_clipboard_request_line(4), 8u + 65536u);
  EXPECT_EQ(max_clipboard_request_line(33554432), 44739244u + 65536u);
  // Scaling this cap by 4/3 would overflow, so the bound stops at the largest size_t.
  EXPECT_EQ(max_clipboard_request_line(~0ULL), ~std::size_t{0});
}

TEST(CommandFailureMessage, WithAndWithoutStandardError) {
  EXPECT_EQ(command_failure_message("wl-paste", "  No selection\n"), "wl-paste failed: No selection");
  EXPECT_EQ(command_failure_message("wl-copy", " \n"), "wl-copy failed");
  // The byte 0xff is never valid UTF-8 and is replaced by U+FFFD, three bytes long.
  EXPECT_EQ(command_failure_message("wl-copy", "bad \xff byte"), "wl-copy failed: bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace kiv
