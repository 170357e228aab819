/*
 * Checks the JSON messages that the shim and the auth proxy exchange, one object per message.
 * Lines from the shim are parsed into a ShimMessage, whose kind holds one of several alternatives,
 * and refused lines must give an exact error with its position. Messages from the proxy go the
 * other way and are compared as complete text, so member order and spacing are part of what is
 * fixed here.
 */
#include "bridges/auth_proxy/messages.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ShimMessages, OpenUrlWithTypeAnywhereAndUnknownMembersIgnored) {
  // The type comes after other members, so the parser cannot rely on having seen it first. Blanks
  // before the object and the line end after it are accepted.
  auto message = parse_shim_message(
      "  {\"session_id\":\"1-2\",\"extra\":[1],\"url\":\"https://a.example/\",\"type\":\"open_url\","
      "\"callback_port\":8976}\n");
  ASSERT_TRUE(message.has_value()) << message.error().display();
  EXPECT_EQ(*message, (ShimMessage{ShimMessage::OpenUrl{"1-2", "https://a.example/", 8976}}));
}

TEST(ShimMessages, NullOrMissingCallbackPortMeansNoCallback) {
  auto null_port = parse_shim_message(R"({"type":"open_url","session_id":"s","url":"u","callback_port":null})");
  auto missing = parse_shim_message(R"({"type":"open_url","session_id":"s","url":"u"})");
  // Both results must hold a value before they are dereferenced below, and std::get throws if the
  // message is of another kind.
  ASSERT_TRUE(null_port && missing);
  EXPECT_EQ(std::get<ShimMessage::OpenUrl>(null_port->kind).callback_port, std::nullopt);
  EXPECT_EQ(std::get<ShimMessage::OpenUrl>(missing->kind).callback_port, std::nullopt);
}

TEST(ShimMessages, CallbackResponse) {
  auto message = parse_shim_message(R"({"type":"callback_response","session_id":"s","request_id":"s-cb","status":200,)"
                                    R"("headers":[["Content-Type","text/html"],["X-A","1"]],"body":"<p>done</p>"})");
  ASSERT_TRUE(message.has_value()) << message.error().display();
  // Headers stay a list of pairs and not a map, so their order and any repeated names survive.
  EXPECT_EQ(*message, (ShimMessage{ShimMessage::CallbackResponse{
                          "s", "s-cb", 200, {{"Content-Type", "text/html"}, {"X-A", "1"}}, "<p>done</p>"}}));
}

// A line the parser must refuse, with the full error text. The description serves as the test
// name.
struct RefusedCase {
  std::string description;
  std::string line;
  std::string error;
};

// Lets GoogleTest print the description instead of the bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.description; }

class RefusedShimMessage : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedShimMessage, NamesTheFault) {
  auto message = parse_shim_message(GetParam().line);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().display(), GetParam().error);
}

// The column counts from 1 and points at the last character read when the fault was noticed. For
// 70000, which is above the u16 maximum of 65535, that is its final digit at column 67. A missing
// member shows only at the closing brace, column 36 for the absent url. A repeated member is
// refused as soon as its second name ends, at column 51, before its value is read.
INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedShimMessage,
    ::testing::Values(
        RefusedCase{"PortTooLarge", R"({"type":"open_url","session_id":"s","url":"u","callback_port":70000})",
                    "invalid value: integer `70000`, expected u16 at line 1 column 67"},
        RefusedCase{"PortAsString", R"({"type":"open_url","session_id":"s","url":"u","callback_port":"80"})",
                    "invalid type: string \"80\", expected u16 at line 1 column 66"},
        RefusedCase{"NegativePort", R"({"type":"open_url","session_id":"s","url":"u","callback_port":-1})",
                    "invalid value: integer `-1`, expected u16 at line 1 column 64"},
        RefusedCase{"MissingUrl", R"({"type":"open_url","session_id":"s"})", "missing field `url` at line 1 column 36"},
        RefusedCase{"MissingType", R"({"session_id":"s","url":"u"})", "missing field `type` at line 1 column 28"},
        RefusedCase{"UnknownType", R"({"type":"close","session_id":"s"})",
                    "unknown variant `close`, expected `open_url` or `callback_response` at line 1 column 15"},
        RefusedCase{"DuplicateMember", R"({"type":"open_url","session_id":"s","url":"u","url":"v"})",
                    "duplicate field `url` at line 1 column 51"},
        RefusedCase{"HeaderNotAPair",
                    R"({"type":"callback_response","session_id":"s","request_id":"r","status":200,)"
                    R"("headers":[["a"]],"body":""})",
                    "invalid type: sequence, expected a [name, value] pair of strings at line 1 column 87"},
        RefusedCase{"TrailingText", R"({"type":"open_url","session_id":"s","url":"u"} x)",
                    "trailing characters at line 1 column 48"},
        RefusedCase{"Blank", "   ", "EOF while parsing a value at line 1 column 1"}),
    [](const auto& test) { return test.param.description; });

// The expected texts hold no line end, so whoever sends a message has to add the one that
// separates it from the next.
TEST(ProxyMessages, CompactWithMembersInOrderAndUtf8AsIs) {
  EXPECT_EQ(serialize_proxy_message({ProxyMessage::PromptResult{"s", true}}),
            R"({"type":"prompt_result","session_id":"s","allowed":true})");
  // The accented letter is written as its two UTF-8 bytes, not as an escape. The empty body is
  // still written out, so the member is present even when there is nothing to carry.
  EXPECT_EQ(serialize_proxy_message({ProxyMessage::CallbackRequest{
                "s", "s-cb", "GET", "/cb?code=\xc3\xa9", {{"Host", "localhost:1"}}, ""}}),
            "{\"type\":\"callback_request\",\"session_id\":\"s\",\"request_id\":\"s-cb\",\"method\":\"GET\","
            "\"path\":\"/cb?code=\xc3\xa9\",\"headers\":[[\"Host\",\"localhost:1\"]],\"body\":\"\"}");
  EXPECT_EQ(serialize_proxy_message({ProxyMessage::SessionComplete{"s"}}),
            R"({"type":"session_complete","session_id":"s"})");
  EXPECT_EQ(serialize_proxy_message({ProxyMessage::Error{"unknown", "expected open_url as first message"}}),
            R"({"type":"error","session_id":"unknown","message":"expected open_url as first message"})");
}

}  // namespace
}  // namespace kiv
