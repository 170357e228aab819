/*
 * Turns path, command and list settings as written into values ready for use, or into an error
 * that names the setting by its label. A path passes through a control-character check, tilde
 * expansion, variable expansion, the same check again and a purely textual join to the current
 * directory. The host is reached through the ExpansionHost argument, so the results depend on its
 * lookups and not on shared state. Error messages quote the value as written, which is why it
 * travels along beside its expanded form.
 */
#include "config/parse_expand.h"

#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

// The error_code overload reports a current directory that was removed or cannot be read as a
// failed Result instead of throwing.
Result<std::filesystem::path> process_current_dir() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  if (error) return os_failure(error.value());
  return path;
}

// The ranges are spelled out so that the locale has no say and bytes above 0x7F are never letters.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_ascii_digit(c); }

/// The value of `name` when it can be inserted: set and valid UTF-8. A name with a NUL byte
/// cannot name a variable at all.
std::optional<std::string> insertable_variable(std::string_view name, const HostFacts& facts) {
  // getenv receives a C string that ends at the first NUL, so "A\0B" would otherwise fetch the
  // variable A.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  auto value = facts.getenv(std::string(name).c_str());
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

ExpansionHost ExpansionHost::real() { return ExpansionHost{HostFacts::real(), process_current_dir}; }

ConfigResult<void> refuse_control_characters(std::string_view value, std::string_view label) {
  for (std::size_t index = 0; index < value.size(); ++index) {
    // Where char is signed, bytes from 0x80 up would compare as negative and fall below 0x20, so
    // without the cast all non-ASCII text would be refused.
    const auto c = static_cast<unsigned char>(value[index]);
    const bool c0 = c < 0x20 && c != '\t';
    const bool c1 = c == 0xC2 && index + 1 < value.size() && static_cast<unsigned char>(value[index + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[index + 1]) <= 0x9F;
    if (c0 || c == 0x7F || c1) {
      return invalid_config("{} must not contain a NUL byte or other control characters", label);
    }
  }
  return {};
}

std::unexpected<ConfigError> non_empty_failure(std::string_view label) {
  return invalid_config("{} must be a non-empty string", label);
}

ConfigResult<std::string> expand_home(std::string_view value, const HostFacts& facts) {
  // "~name" does not match either form and stays as it is; other users' home directories are not
  // looked up.
  if (value != "~" && !value.starts_with("~/")) return std::string(value);
  auto home = home_dir(facts);
  if (!home) return invalid_config("cannot determine home directory");
  // Dropping just the tilde keeps the slash, so with the home "/home/u" the value "~/x" gives
  // "/home/u/x" and "~" gives "/home/u".
  return home->native() + std::string(value.substr(1));
}

// One pass from left to right: index moves over the input alone, so inserted text is not scanned
// again and a variable that mentions itself cannot loop.
std::string expand_env_vars(std::string_view value, const HostFacts& facts) {
  if (value.find('$') == std::string_view::npos) return std::string(value);
  std::string result;
  std::size_t index = 0;
  while (index < value.size()) {
    const char c = value[index];
    // A "$" in last place has nothing after it to inspect and is copied like an ordinary
    // character.
    if (c != '$' || index + 1 >= value.size()) {
      result += c;
      ++index;
      continue;
    }
    const char next = value[index + 1];
    if (next == '{') {
      // The first "}" closes the reference, with no nesting. In "${A}x" close is 3, the name is
      // the one character at 2, and scanning resumes at 4.
      const std::size_t close = value.find('}', index + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace the whole rest is copied, so a later "$B" in "${A $B" is not
        // expanded either.
        result.append(value.substr(index));
        break;
      }
      const std::string_view name = value.substr(index + 2, close - index - 2);
      if (auto replacement = insertable_variable(name, facts)) {
        result += *replacement;
      } else {
        result.append(value.substr(index, close + 1 - index));
      }
      index = close + 1;
    } else if (is_name_start(next)) {
      // The character at index + 1 has already passed as a name start. For "$AB-c" end stops at 3
      // and the name is "AB".
      std::size_t end = index + 2;
      while (end < value.size() && is_name_char(value[end])) ++end;
      const std::string_view name = value.substr(index + 1, end - index - 1);
      if (auto replacement = insertable_variable(name, facts)) {
        result += *replacement;
      } else {
        result.append(value.substr(index, end - index));
      }
      index = end;
    } else {
      // Just the "$" is consumed, so the next character is examined afresh: "$$A" yields "$"
      // followed by the value of A.
      result += '$';
      ++index;
    }
  }
  return result;
}

Result<std::string> make_absolute_lexically(std::string_view value, const ExpansionHost& host) {
  // This check also protects the front() and back() calls below, which need at least one
  // character.
  if (value.empty()) return fail("cannot make an empty path absolute");
  std::string result;
  // An absolute value does not ask for the current directory, so a failure to read that cannot
  // affect it.
  if (value.front() == '/') {
    // POSIX leaves the meaning of exactly two leading slashes to the system, so they stay.
    result = value.starts_with("//") && !value.starts_with("///") ? "//" : "/";
  } else {
    auto current = host.current_dir();
    if (!current) return std::unexpected(std::move(current.error()));
    result = current->native();
  }
  std::size_t start = 0;
  // With "/w" as current directory, "a/./b//" gives "/w/a", skips ".", gives "/w/a/b", skips the
  // empty components and gets one slash back at the end. A start equal to the size is still valid
  // for find and substr and yields an empty component.
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view component = value.substr(start, end - start);
    // ".." is appended like any name, because removing it together with the component before it
    // could change the target when that component is a symbolic link.
    if (!component.empty() && component != ".") {
      if (result.empty() || result.back() != '/') result += '/';
      result.append(component);
    }
    start = end + 1;
  }
  // A trailing slash asks for a directory when the path is resolved, so it is kept.
  if (value.back() == '/' && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

namespace {

/// The value with the home directory and the variables put in, control characters refused.
ConfigResult<std::string> expand_path_value(std::string_view value, std::string_view label, const ExpansionHost& host) {
  if (auto clean = refuse_control_characters(value, label); !clean) return std::unexpected(clean.error());
  // The tilde goes first, so a "~" brought in by a variable's value stays literal.
  auto home_expanded = expand_home(value, host.facts);
  if (!home_expanded) return std::unexpected(std::move(home_expanded.error()));
  std::string expanded = expand_env_vars(*home_expanded, host.facts);
  // A variable or the home directory may bring in what the value itself did not hold.
  if (auto clean = refuse_control_characters(expanded, label); !clean) return std::unexpected(clean.error());
  return expanded;
}

// The value as written serves the message alone; the path comes from the expanded text. A set but
// empty variable can make that text empty, which fails here.
ConfigResult<std::filesystem::path> absolute_from_expanded(std::string_view value, std::string_view expanded,
                                                           std::string_view label, const ExpansionHost& host) {
  auto absolute = make_absolute_lexically(expanded, host);
  if (!absolute) {
    return invalid_config("{}: failed to resolve path '{}': {}", label, escaped_text(value), absolute.error().message);
  }
  return std::filesystem::path(std::move(*absolute));
}

}  // namespace

ConfigResult<std::filesystem::path> resolve_config_path(std::string_view value, std::string_view label,
                                                        const ExpansionHost& host) {
  auto expanded = expand_path_value(value, label, host);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  return absolute_from_expanded(value, *expanded, label, host);
}

ConfigResult<std::filesystem::path> resolve_absolute_config_path(std::string_view value, std::string_view label,
                                                                 const ExpansionHost& host) {
  auto expanded = expand_path_value(value, label, host);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  // This must be tested before the path is made absolute, since afterwards a relative one could no
  // longer be told apart. With DIR set to "rel", "$DIR/x" becomes "rel/x" and is refused.
  if (!expanded->starts_with('/')) {
    // Resolved against the current directory, such a path would put kiv's files wherever kiv
    // happened to be started.
    std::string expansion;
    if (*expanded != value) expansion = fmt::format(" (expanded to '{}')", escaped_text(*expanded));
    return invalid_config("{} must be an absolute path after ~ and variable expansion, got '{}'{}", label,
                          escaped_text(value), expansion);
  }
  return absolute_from_expanded(value, *expanded, label, host);
}

ConfigResult<std::string> resolve_command_path(std::string_view value, std::string_view label,
                                               const ExpansionHost& host) {
  if (is_blank(value)) return non_empty_failure(label);
  // The bare-name return below bypasses resolve_config_path and its checks, so control characters
  // have to be refused here.
  if (auto clean = refuse_control_characters(value, label); !clean) return std::unexpected(clean.error());
  // A bare name is not expanded: "$TOOL" stays literal, while "$DIR/tool" contains a slash and
  // goes through expansion.
  if (value.find('/') == std::string_view::npos && !value.starts_with("~")) return std::string(value);
  auto path = resolve_config_path(value, label, host);
  if (!path) return std::unexpected(std::move(path.error()));
  return to_utf8_lossy(path->native());
}

ConfigResult<std::vector<std::string>> validate_string_list(const std::vector<std::string>& values,
                                                            std::string_view label) {
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (is_blank(values[index])) return invalid_config("{}[{}] must be a non-empty string", label, index);
    if (auto clean = refuse_control_characters(values[index], fmt::format("{}[{}]", label, index)); !clean) {
      return std::unexpected(clean.error());
    }
  }
  return values;
}

ConfigResult<std::vector<std::string>> validate_extra_dnf_packages(const std::vector<std::string>& packages) {
  constexpr std::string_view label = "[sandbox].extra_dnf_packages";
  // The general check covers the whole list first, so for {"-x", ""} the blank element 1 is
  // reported before the bad name at 0.
  auto checked = validate_string_list(packages, label);
  if (!checked) return checked;
  for (std::size_t index = 0; index < packages.size(); ++index) {
    if (!is_valid_package_name(packages[index])) {
      return invalid_config("{}[{}] must be a package name, not an option or shell expression", label, index);
    }
  }
  return checked;
}

bool is_valid_package_name(std::string_view name) {
  // Requiring a letter or digit in front keeps out anything starting with "-", which a command
  // line could take as an option; "gcc-c++" passes. The empty test must precede front().
  if (name.empty() || !(is_ascii_letter(name.front()) || is_ascii_digit(name.front()))) return false;
  for (char c : name.substr(1)) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace kiv
