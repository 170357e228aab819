#include "cli_node/program.h"

#include <fmt/format.h>

#include "podman/container_watch.h"
#include "run/killed_run_removal.h"
#include "run/run_agent.h"
#include "run/setid_protection.h"
#include "run/warden/warden_process.h"
#include "sandbox_tools/release_check.h"
#include "util/output.h"

namespace kiv {

namespace {

int run_agent_request(const RunArgs& args, RunWorkingDirectory here) {
  // An exit code is one byte; a container's own code above 255 cannot occur.
  return run_agent(args, std::move(here)) & 0xff;
}

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

/// The usage text on standard output for help (exit 0), else the error and the usage text on
/// standard error (exit 2).
int print_usage(const ParseError& error) {
  if (error.kind == ParseErrorKind::help_requested) {
    (void)write_stdout(fmt::format("{}\n", usage_text()));
    return EXIT_OK;
  }
  (void)write_stderr(fmt::format("error: {}\n\n{}\n", error.message(), usage_text()));
  return EXIT_USAGE;
}

}  // namespace

bool skips_release_notice(const Command& command) {
  return std::holds_alternative<UpdateImageCommand>(command) || std::holds_alternative<UpdateCommand>(command) ||
         std::holds_alternative<CompletionsCommand>(command) || std::holds_alternative<NodeRuntimeCommand>(command);
}

int dispatch_command(Command command) {
  return std::visit(Overloaded{
                        [](const SetupCommand& c) { return run_setup_command(c); },
                        [](const DoctorCommand& c) { return run_doctor_command(c); },
                        [](const UpdateImageCommand& c) { return run_update_image_command(c); },
                        [](const UpdateCommand& c) { return run_update_command(c); },
                        [](const UpdateAgentsCommand& c) { return run_update_agents_command(c); },
                        [](const InstallCommand& c) { return run_install_command(c); },
                        [](const UninstallCommand& c) { return run_uninstall_command(c); },
                        [](const CreateAliasesCommand& c) { return run_create_aliases_command(c); },
                        [](const CompletionsCommand& c) { return run_completions_command(c); },
                        [](const ConfigCommand& c) { return run_config_command(c); },
                        [](const ToolsCommand& c) { return run_tools_command(c); },
                        [](const NodeRuntimeCommand& c) { return run_node_command(c); },
                    },
                    command);
}

int run_program(const std::vector<std::string>& arguments) {
  // A run's sweep for set-id bits, started by the run itself inside podman's user namespace.
  if (!arguments.empty() && arguments.front() == SETID_SWEEP_ENTRY) {
    return run_setid_sweep_entry({arguments.begin() + 1, arguments.end()});
  }
  // What a killed run leaves, finished by the watcher that outlives it.
  if (!arguments.empty() && arguments.front() == KILLED_RUN_REMOVAL_ENTRY) {
    return run_killed_run_removal_entry({arguments.begin() + 1, arguments.end()});
  }
  // A run's warden, started by the run before its container.
  if (!arguments.empty() && arguments.front() == RUN_WARDEN_ENTRY) {
    return run_warden_entry({arguments.begin() + 1, arguments.end()});
  }
  killed_run_removal_entry_available();
  // Parsing is pure and comes first only so that a command line answered by the usage text
  // alone costs no more than printing it: no release-check thread, no file read for a notice
  // that a pipe would never show.
  ParseOutcome outcome = parse_command_line(arguments);
  if (auto* error = std::get_if<ParseError>(&outcome)) {
    int exit_code = print_usage(*error);
    print_cached_release_notice();
    return exit_code;
  }
  // A run asks git about where it stands before anything else: git answers while the release
  // check and the configuration are read.
  std::optional<RunWorkingDirectory> here;
  if (std::holds_alternative<RunArgs>(outcome)) here.emplace(RunWorkingDirectory::start());
  UpdateCheckState update_check = start_update_check();
  int exit_code = EXIT_OK;
  if (auto* command = std::get_if<Command>(&outcome)) {
    bool quiet = skips_release_notice(*command);
    exit_code = dispatch_command(std::move(*command));
    if (quiet) return exit_code;
  } else {
    exit_code = run_agent_request(std::get<RunArgs>(outcome), std::move(*here));
  }
  print_new_release_notice(update_check);
  return exit_code;
}

}  // namespace kiv
