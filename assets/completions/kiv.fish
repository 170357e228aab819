complete -c kiv -f

# fish completion for kiv. Keep it where fish looks for completions:
#   kiv completions --shell fish > ~/.config/fish/completions/kiv.fish

set -l __kiv_subcommands setup doctor update-image update-agents install uninstall create-aliases completions tools node runtime runtimes
set -l __kiv_agents pi claude codex gemini opencode shell
set -l __kiv_shells fish zsh bash
set -l __kiv_modes wrappers aliases both

# The conditions are expanded here, so the lists need not outlive this file.
set -l run_mode "not __fish_seen_subcommand_from $__kiv_subcommands; and not contains -- -- (commandline -opc)"

# Command words, only where a command word may stand.
complete -c kiv -n __fish_use_subcommand -a setup -d 'Generate SSH keys and configure secrets'
complete -c kiv -n __fish_use_subcommand -a doctor -d 'Run environment and config health checks'
complete -c kiv -n __fish_use_subcommand -a update-image -d 'Rebuild sandbox image'
complete -c kiv -n __fish_use_subcommand -a update-agents -d 'Reconcile selected agent CLIs'
complete -c kiv -n __fish_use_subcommand -a install -d 'Install assets/config layout'
complete -c kiv -n __fish_use_subcommand -a uninstall -d 'Reserved no-op'
complete -c kiv -n __fish_use_subcommand -a create-aliases -d 'Create wrappers and/or aliases'
complete -c kiv -n __fish_use_subcommand -a completions -d 'Print completion script'
complete -c kiv -n __fish_use_subcommand -a tools -d 'Choose sandbox tools by profession'
complete -c kiv -n __fish_use_subcommand -a 'node runtime runtimes' -d 'Install or list user-managed Node versions'

# Run flags.
complete -c kiv -n $run_mode -l agent -x -a "$__kiv_agents" -d 'Agent to run'
complete -c kiv -n $run_mode -l browser -d 'Enable browser sidecar'
complete -c kiv -n $run_mode -l tmux -d 'Launch the agent inside a tmux session'
complete -c kiv -n $run_mode -l psp -d 'Enable podman-socket-proxy mode (policy-gated)'
complete -c kiv -n $run_mode -l psp-keep -d 'Keep PSP-managed containers on exit (debug; requires --psp)'
complete -c kiv -n $run_mode -l yolo -d 'Disable KIV guard integrations for this run'
complete -c kiv -n $run_mode -l root -d 'Run agent with root access inside the sandbox'
complete -c kiv -n $run_mode -l lockdown -d 'Minimize host exposure for this run'
complete -c kiv -n $run_mode -l wayland-compositor-passthrough -d 'Mount the real Wayland compositor socket'
complete -c kiv -n $run_mode -l stop-when-done -d 'Exit container when the agent finishes in tmux mode'
complete -c kiv -n $run_mode -l defaults -s D -d 'Apply KIV-managed defaults for the selected agent harness'
complete -c kiv -n $run_mode -l config -r -F -d 'Override config file path'
complete -c kiv -n $run_mode -l add-dir -s d -x -a '(__fish_complete_directories (commandline -ct | string replace -r -- "^--add-dir=" ""))' -d 'Add an extra same-path directory mount for this run'
complete -c kiv -n $run_mode -l env -x -d 'Set a container environment variable (NAME=VALUE; repeatable)'
complete -c kiv -n $run_mode -l op-secret-set -s 1 -x -d 'Inject fields from a 1Password Secure Note'
complete -c kiv -n $run_mode -s h -l help -d 'Show help'

# update-image and update-agents
complete -c kiv -n '__fish_seen_subcommand_from update-image' -l keep-existing -d 'Keep the previous image after a successful rebuild'
complete -c kiv -n '__fish_seen_subcommand_from update-image' -l config -r -F -d 'Config file to build from'
complete -c kiv -n '__fish_seen_subcommand_from update-agents' -l config -r -F -d 'Config file to reconcile from'

# install
complete -c kiv -n '__fish_seen_subcommand_from install' -l link-self -d 'Link kiv to ~/.local/bin/kiv'
complete -c kiv -n '__fish_seen_subcommand_from install' -l force -d 'Replace existing target'
complete -c kiv -n '__fish_seen_subcommand_from install' -l add-agent-mounts -d 'Append default [[agent_mount]] entries'

# create-aliases
complete -c kiv -n '__fish_seen_subcommand_from create-aliases' -l shell -x -a "$__kiv_shells" -d 'Target shell'
complete -c kiv -n '__fish_seen_subcommand_from create-aliases' -l mode -x -a "$__kiv_modes" -d 'wrappers|aliases|both'
complete -c kiv -n '__fish_seen_subcommand_from create-aliases' -l force -d 'Replace existing non-managed targets'

# completions
complete -c kiv -n '__fish_seen_subcommand_from completions' -l shell -x -a "$__kiv_shells" -d 'Shell to generate for'

# node, runtime, runtimes
complete -c kiv -n '__fish_seen_subcommand_from node runtime runtimes; and not __fish_seen_subcommand_from install list' -a 'install list' -d 'Node runtime action'
complete -c kiv -n '__fish_seen_subcommand_from node runtime runtimes' -l config -r -F -d 'Config file'

# tools
complete -c kiv -n '__fish_seen_subcommand_from tools' -F -d 'Tool catalog JSON file'
complete -c kiv -n '__fish_seen_subcommand_from tools' -l packages -r -F -d 'Tool catalog JSON file'
complete -c kiv -n '__fish_seen_subcommand_from tools' -l config -r -F -d 'Config file to update'

for subcommand in setup doctor uninstall
    complete -c kiv -n "__fish_seen_subcommand_from $subcommand" -s h -l help -d 'Show help'
end
