#pragma once

#include <optional>
#include <string>

#include "cli_args/argument_stream.h"

namespace kiv {

struct UpdateImageOptions {
  std::optional<std::string> config_path;
  bool keep_existing = false;
  bool operator==(const UpdateImageOptions&) const = default;
};

/// `update-image [--config PATH] [--keep-existing]`.
struct UpdateImageCommand {
  UpdateImageOptions options;
  bool operator==(const UpdateImageCommand&) const = default;
};

/// `update`, the deprecated spelling of update-image.
struct UpdateCommand {
  UpdateImageOptions options;
  bool operator==(const UpdateCommand&) const = default;
};

/// Parses the options after `update-image` or `update`.
Parsed<UpdateImageOptions> parse_update_image_args(ArgumentStream& rest);

/// Loads the configuration and rebuilds the sandbox image; the exit code.
int run_update_image_command(const UpdateImageCommand& command);

/// The same after the deprecation warning.
int run_update_command(const UpdateCommand& command);

}  // namespace kiv
