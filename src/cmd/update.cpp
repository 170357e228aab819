#include "cmd/update.h"

#include "cmd/command_support.h"
#include "util/output.h"

namespace kiv {

Parsed<UpdateImageOptions> parse_update_image_args(ArgumentStream& rest) {
  UpdateImageOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(ParseErrorKind::help_requested);
    if (*argument == "--keep-existing") {
      options.keep_existing = true;
      continue;
    }
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(ParseErrorKind::missing_config_value);
      options.config_path = *match.value;
      continue;
    }
    return unrecognised_argument(*argument);
  }
  return options;
}

int run_update_image_command(const UpdateImageCommand& command) {
  return run_with_config(command.options.config_path,
                         [](Config&) { return report_command_error("update-image", not_available_in_this_build()); });
}

int run_update_command(const UpdateCommand& command) {
  return run_with_config(command.options.config_path, [](Config&) {
    (void)write_stderr("warning: `kiv update` is deprecated; use `kiv update-image` instead.\n");
    return report_command_error("update-image", not_available_in_this_build());
  });
}

}  // namespace kiv
