// vistrel-shim: stands in for the host-UI window tool inside the sandbox. It speaks the
// tool's line protocol on standard input and output and forwards everything to the host-UI
// service through the socket named by KIV_HOST_UI_SOCK.

#include <csignal>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"

namespace vistrel_shim {
namespace {

// Used when KIV_HOST_UI_SOCK is absent from the environment; a variable that is set but empty does
// not select it.
constexpr std::string_view default_socket_path = "/run/kiv-host-ui/host-ui.sock";

// The defaults shown here are plain text, so a changed initialiser in CommandLine needs the same
// change here. The first line must stay a complete synopsis, because usage_error prints that line
// alone.
constexpr std::string_view usage_text =
    "Usage: vistrel-shim [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --width <WIDTH>                    [default: 800]\n"
    "  --height <HEIGHT>                  [default: 600]\n"
    "  --title <TITLE>                    [default: Vistrel]\n"
    "  --x <X>\n"
    "  --y <Y>\n"
    "  --frameless\n"
    "  --floating\n"
    "  --transparent\n"
    "  --click-through\n"
    "  --follow-cursor\n"
    "  --follow-mode <FOLLOW_MODE>        [default: snap]\n"
    "  --cursor-anchor <CURSOR_ANCHOR>\n"
    "  --cursor-offset-x <CURSOR_OFFSET_X>\n"
    "  --cursor-offset-y <CURSOR_OFFSET_Y>\n"
    "  --hidden\n"
    "  --auto-close\n"
    "  -h, --help                         Print help\n";

// Starts out with the values that hold when an option is not given. The optional members keep "not
// given" apart from a given zero, so "--x 0" is still sent to the service.
struct CommandLine {
  std::int32_t width = 800;
  std::int32_t height = 600;
  std::string title = "Vistrel";
  std::optional<std::int32_t> x, y;
  bool frameless = false, floating = false, transparent = false, click_through = false, follow_cursor = false;
  std::string follow_mode = "snap";
  std::optional<std::string> cursor_anchor;
  std::optional<double> cursor_offset_x, cursor_offset_y;
  bool hidden = false, auto_close = false;
};

// Ends the process with status 2, which lets the parsing functions return plain values without an
// error path.
[[noreturn]] void usage_error(const std::string& message) {
  print_stderr_line("error: " + message + "\n\n" + std::string(usage_text.substr(0, usage_text.find('\n'))) +
                    "\n\nFor more information, try '--help'.");
  std::exit(2);
}

std::int32_t parse_int(const std::string& option, const std::string& text) {
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit and still reports success: "12px"
  // gives 12 with end at the "p". Only the comparison with the end of the text rejects it. A value
  // such as 2147483648 fails through the error code instead.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    usage_error("invalid value '" + text + "' for '" + option + "': not a 32-bit integer");
  }
  return value;
}

double parse_float(const std::string& option, const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan"; they are refused here because JSON has no number for
  // them.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value)) {
    usage_error("invalid value '" + text + "' for '" + option + "': not a number");
  }
  return value;
}

// Handles the words from left to right and stops at the first bad one, so "--help --bogus" prints
// the help while "--bogus --help" is an error. When an option is repeated, the last value wins.
CommandLine parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Steps i onto the value, so the loop's own increment then moves past it. The next word is
    // taken whatever it looks like: "--x -5" works, and "--title --hidden" sets the title to
    // "--hidden" and leaves the window visible.
    auto value = [&]() -> std::string {
      if (i + 1 >= words.size()) usage_error("a value is required for '" + word + "' but none was supplied");
      return words[++i];
    };
    if (word == "-h" || word == "--help") {
      (void)write_all(STDOUT_FILENO, usage_text, false);
      std::exit(0);
    } else if (word == "--width") line.width = parse_int(word, value());
    else if (word == "--height") line.height = parse_int(word, value());
    else if (word == "--title") line.title = value();
    else if (word == "--x") line.x = parse_int(word, value());
    else if (word == "--y") line.y = parse_int(word, value());
    else if (word == "--frameless") line.frameless = true;
    else if (word == "--floating") line.floating = true;
    else if (word == "--transparent") line.transparent = true;
    else if (word == "--click-through") line.click_through = true;
    else if (word == "--follow-cursor") line.follow_cursor = true;
    else if (word == "--follow-mode") line.follow_mode = value();
    else if (word == "--cursor-anchor") line.cursor_anchor = value();
    else if (word == "--cursor-offset-x") line.cursor_offset_x = parse_float(word, value());
    else if (word == "--cursor-offset-y") line.cursor_offset_y = parse_float(word, value());
    else if (word == "--hidden") line.hidden = true;
    else if (word == "--auto-close") line.auto_close = true;
    else usage_error("unexpected argument '" + word + "' found");
  }
  return line;
}

/// The window options in the order the service documents them; optional members appear only
/// when given.
Json window_options(const CommandLine& line) {
  // Json keeps insertion order, so the order of these assignments is the order on the wire.
  Json options = Json::object();
  options["width"] = line.width;
  options["height"] = line.height;
  options["title"] = line.title;
  if (line.x) options["x"] = *line.x;
  if (line.y) options["y"] = *line.y;
  if (line.frameless) options["frameless"] = true;
  if (line.floating) options["floating"] = true;
  if (line.transparent) options["transparent"] = true;
  if (line.click_through) options["click_through"] = true;
  if (line.follow_cursor) options["follow_cursor"] = true;
  options["follow_mode"] = line.follow_mode;
  if (line.cursor_anchor) options["cursor_anchor"] = *line.cursor_anchor;
  // One offset is enough to send the object, and the other becomes null: "--cursor-offset-x 4"
  // alone gives x 4.0 and y null.
  if (line.cursor_offset_x || line.cursor_offset_y) {
    Json offset = Json::object();
    offset["x"] = line.cursor_offset_x ? Json(*line.cursor_offset_x) : Json();
    offset["y"] = line.cursor_offset_y ? Json(*line.cursor_offset_y) : Json();
    options["cursor_offset"] = offset;
  }
  if (line.hidden) options["hidden"] = true;
  if (line.auto_close) options["auto_close"] = true;
  return options;
}

std::string socket_path_from_environment() {
  // An empty value is passed on as an empty path, which SocketConnection::connect refuses, so the
  // run fails instead of falling back to the default.
  const char* value = std::getenv("KIV_HOST_UI_SOCK");
  return value != nullptr ? std::string(value) : std::string(default_socket_path);
}

}  // namespace
}  // namespace vistrel_shim

int main(int argc, char** argv) {
  using namespace vistrel_shim;
  // A client library that goes away must not kill the shim with SIGPIPE mid-line.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Parsing comes before the connection, so --help and usage errors end the process without
    // contacting the service.
    CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    std::string failure = run_bridge(socket_path_from_environment(), window_options(line));
    print_stderr_line("[vistrel-shim] " + failure);
  } catch (const std::exception& error) {
    print_stderr_line(std::string("[vistrel-shim] ") + error.what());
  }
  // Reached only after a failure, since a session whose window opened exits with status 0 inside
  // run_bridge.
  return 1;
}
