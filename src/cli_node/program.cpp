#include "cli_node/program.h"

#include <fmt/format.h>

#include "cmd/completions.h"
#include "config/load.h"
#include "cmd/create_aliases.h"
#include "cmd/install.h"
#include "sandbox_tools/release_check.h"
#include "run/run_agent.h"
#include "util/output.h"

namespace kiv {

namespace {

/// The handlers whose subsystems this build does not contain yet.
Result<void> not_available() { return fail("not available in this build"); }

int run_agent_request(const RunArgs& args) {
  // An exit code is one byte; a container's own code above 255 cannot occur.
  return run_agent(args) & 0xff;
}

/// Loads the configuration for a subcommand, then runs `handler` with it; a configuration
/// that cannot be loaded ends with the loader's exit code (its message is already printed).
template <typename Handler>
int with_config(const std::optional<std::string>& path, Handler handler) {
  std::optional<std::filesystem::path> config_path;
  if (path) config_path = std::filesystem::path(*path);
  auto config = load_config(config_path);
  if (!config) return config.error();
  return handler(*config);
}

/// `install` and `uninstall` have their own error type; the dispatcher only needs its text.
Result<void> as_command_result(const InstallResult<void>& result) {
  if (result) return {};
  return std::unexpected(Error(result.error().display()));
}

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

int report_command_error(std::string_view label, const Result<void>& result) {
  if (result) return EXIT_OK;
  (void)write_stderr(fmt::format("{} error: {}\n", label, result.error().display()));
  return EXIT_FAILURE_CODE;
}

bool skips_release_notice(const Command& command) {
  return std::holds_alternative<UpdateImageCommand>(command) || std::holds_alternative<UpdateCommand>(command) ||
         std::holds_alternative<CompletionsCommand>(command) ||
         std::holds_alternative<NodeRuntimeCommand>(command);
}

int dispatch_command(Command command) {
  return std::visit(
      Overloaded{
          [](const SetupCommand&) {
            return with_config(std::nullopt, [](Config&) { return report_command_error("setup", not_available()); });
          },
          [](const DoctorCommand&) {
            return with_config(std::nullopt, [](Config&) { return report_command_error("doctor", not_available()); });
          },
          [](const UpdateImageCommand& c) {
            return with_config(c.options.config_path,
                               [](Config&) { return report_command_error("update-image", not_available()); });
          },
          [](const UpdateCommand& c) {
            return with_config(c.options.config_path, [](Config&) {
              (void)write_stderr("warning: `kiv update` is deprecated; use `kiv update-image` instead.\n");
              return report_command_error("update-image", not_available());
            });
          },
          [](const UpdateAgentsCommand& c) {
            return with_config(c.config_path,
                               [](Config&) { return report_command_error("update-agents", not_available()); });
          },
          [](const InstallCommand& c) {
            return report_command_error("install", as_command_result(run_install(c.options)));
          },
          [](const UninstallCommand&) {
            return report_command_error("uninstall", as_command_result(run_uninstall()));
          },
          [](const CreateAliasesCommand& c) {
            return report_command_error("create-aliases", run_create_aliases(c.options));
          },
          [](const CompletionsCommand& c) {
            return report_command_error("completions", print_completion_script(c.shell));
          },
          [](const ConfigCommand&) { return report_command_error("config", not_available()); },
          [](const ToolsCommand&) { return report_command_error("tools", not_available()); },
          [](const NodeRuntimeCommand& c) {
            return with_config(c.command.config_path,
                               [](Config&) { return report_command_error("node", not_available()); });
          },
      },
      command);
}

int run_program(const std::vector<std::string>& arguments) {
  UpdateCheckState update_check = start_update_check();
  ParseOutcome outcome = parse_command_line(arguments);
  int exit_code = EXIT_OK;
  if (auto* command = std::get_if<Command>(&outcome)) {
    bool quiet = skips_release_notice(*command);
    exit_code = dispatch_command(std::move(*command));
    if (quiet) return exit_code;
  } else if (auto* error = std::get_if<ParseError>(&outcome)) {
    if (error->kind == ParseErrorKind::help_requested) {
      (void)write_stdout(fmt::format("{}\n", usage_text()));
      exit_code = EXIT_OK;
    } else {
      (void)write_stderr(fmt::format("error: {}\n\n{}\n", error->message(), usage_text()));
      exit_code = EXIT_USAGE;
    }
  } else {
    exit_code = run_agent_request(std::get<RunArgs>(outcome));
  }
  print_new_release_notice(update_check);
  return exit_code;
}

}  // namespace kiv
