#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli_args/parse_error.h"

namespace kiv {

/// The arguments still to read, left to right. Subcommand parsers take what they own from it.
class ArgumentStream {
 public:
  explicit ArgumentStream(const std::vector<std::string>& arguments, std::size_t start = 0)
      : arguments_(arguments), next_(start) {}
  bool empty() const { return next_ >= arguments_.size(); }
  std::optional<std::string> take();
  std::vector<std::string> take_rest();

 private:
  const std::vector<std::string>& arguments_;
  std::size_t next_;
};

/// Either the parsed value or the usage error that ends parsing.
template <typename T>
using Parsed = std::variant<T, ParseError>;

/// A usage error of `kind`, carrying `value` where the kind shows one.
ParseError usage_error(ParseErrorKind kind, std::string value = {});

/// The error for an argument nobody claimed: a flag when it starts with "-", else a
/// positional word.
ParseError unrecognised_argument(const std::string& argument);

/// "-h" or "--help".
bool is_help_flag(const std::string& argument);

/// Whether `argument` is the long option `flag`, and its value: the next argument for the
/// bare flag, the text after '=' for the joined form. `value` is nothing when the bare flag is
/// last or the joined form is empty; `require_non_empty` also refuses an empty next argument.
struct ValueMatch {
  bool matched = false;
  std::optional<std::string> value;
};
ValueMatch match_value_option(std::string_view flag, const std::string& argument, ArgumentStream& rest,
                              bool require_non_empty);

/// Parses the options of a subcommand that takes only `--config PATH` (non-empty).
Parsed<std::optional<std::string>> parse_config_only_args(ArgumentStream& rest);

}  // namespace kiv
