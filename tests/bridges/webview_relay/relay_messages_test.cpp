/*
 * Runs a table of answer lines through two readers, read_relay_answer_in_place and
 * read_relay_response, and requires the same outcome from both. An expected outcome is either a
 * response or the exact error text, down to the column. The in-place reader hands back the body as
 * a view into the line, apart from the response, so the test joins the two before comparing.
 */
#include "bridges/webview_relay/relay_messages.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64.h"

namespace kiv {
namespace {

// Status defaults to nullopt, so a case whose text has no "status" member compares equal without
// naming one.
RelayResponse answer(std::string body, std::optional<std::uint16_t> status = std::nullopt,
                     std::vector<HttpHeader> headers = {}) {
  RelayResponse response;
  response.ok = true;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

TEST(RelayAnswerInPlace, ReadsEveryAnswerAsTheWholeTextWouldBeRead) {
  struct Case {
    std::string name;
    std::string line;
    std::variant<RelayResponse, std::string> expected;  // the answer or the error
  };
  // This is 200,004 bytes, or 266,672 Base64 characters without padding; the different ending
  // makes a body that was cut short show up.
  const std::string large = std::string(200'000, 'L') + "tail";
  // The columns count from 1. In the duplicate case column 49 is the closing quote of the second
  // key; in the case of an unescaped quote the string ends at column 28, so the b at 29 is the
  // first wrong character.
  const std::vector<Case> cases = {
      {"as the shim writes it",
       R"({"ok": true, "status": 200, "headers": [["A", "b"]], "body_base64": "aGVsbG8="})",
       answer("hello", 200, {{"A", "b"}})},
      {"white space between the tokens and around the text",
       " \t{\"ok\":true,\"body_base64\"  :\r\n  \"aGk=\"  }  ", answer("hi")},
      {"a large body", R"({"ok": true, "body_base64": ")" + base64_encode(large) + R"("})", answer(large)},
      {"an empty body", R"({"ok": true, "body_base64": ""})", answer("")},
      {"the body before other members", R"({"body_base64": "aGk=", "ok": true, "status": 201})", answer("hi", 201)},
      {"the body with an escaped slash", R"({"ok": true, "body_base64": "Pz8\/"})", answer("???")},
      {"a body that is not canonical Base64", R"({"ok": true, "body_base64": "aGk"})", answer("")},
      {"a null body", R"({"ok": true, "body_base64": null})", answer("")},
      {"the body given twice", R"({"ok": true, "body_base64": "aGk=", "body_base64": "aGk="})",
       "duplicate field `body_base64` at line 1 column 49"},
      {"nothing but the body", R"({"body_base64": "aGk="})", "missing field `ok` at line 1 column 23"},
      {"a comma with nothing before it", R"({, "body_base64": "aGk="})", "key must be a string at line 1 column 2"},
      {"a trailing body without ok", R"({"status": 200, "body_base64": "aGk="})",
       "missing field `ok` at line 1 column 38"},
      {"the tokens inside a string", R"({"ok": true, "reason": "q, "body_base64": "aGk="})",
       "expected `,` or `}` at line 1 column 29"},
      {"an array before the tokens", R"(["ok", "body_base64": "aGk="})", "expected `,` or `]` at line 1 column 21"},
      {"text after the object", R"({"ok": true, "body_base64": "aGk="} x)", "trailing characters at line 1 column 37"},
      {"a refusal", R"({"ok": false, "error": "boom"})",
       [] {
         // ok is left untouched, so this case relies on a default response matching "ok": false.
         RelayResponse refused;
         refused.error = "boom";
         return refused;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The in-place reader gets a copy of its own, while the other reader sees the case's text
    // unchanged. The copy must outlive in_place, whose body points into it.
    std::string line = c.line;
    auto in_place = read_relay_answer_in_place(line);
    auto whole = read_relay_response(c.line);
    if (const std::string* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(in_place.has_value());
      EXPECT_EQ(in_place.error(), *error);
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error(), *error);
      continue;
    }
    const RelayResponse& expected = std::get<RelayResponse>(c.expected);
    ASSERT_TRUE(in_place.has_value()) << in_place.error();
    RelayResponse read = in_place->response;
    // The body must be handed over in one place, not copied into the response as well.
    EXPECT_TRUE(read.body.empty());
    read.body = std::string(in_place->body);
    EXPECT_EQ(read, expected);
    // The body lies in the line it was read from.
    if (!in_place->body.empty()) {
      EXPECT_GE(in_place->body.data(), line.data());
      EXPECT_LE(in_place->body.data() + in_place->body.size(), line.data() + line.size());
    }
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(*whole, expected);
  }
}

}  // namespace
}  // namespace kiv
