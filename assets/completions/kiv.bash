# bash completion for kiv
#
# Load it for the current shell with:   source <(kiv completions --shell bash)
# or keep it where bash-completion finds it:
#   kiv completions --shell bash > ~/.local/share/bash-completion/completions/kiv

_kiv_completion() {
    local commands="setup doctor update-image update-agents install uninstall create-aliases completions tools node runtime runtimes"
    local agents="pi claude codex gemini opencode shell"
    local shells="fish zsh bash"
    local modes="wrappers aliases both"
    local run_flags="--agent --browser --tmux --psp --psp-keep --yolo --root --lockdown --wayland-compositor-passthrough --stop-when-done --defaults -D --config --add-dir -d --env --op-secret-set -1 -h --help"

    COMPREPLY=()

    local cword=$COMP_CWORD
    local cur="${COMP_WORDS[COMP_CWORD]}"
    # With '=' in COMP_WORDBREAKS, bash hands us "--mode=w" as the three words "--mode", "=" and
    # "w". Join them again so the rules below see the word as it was typed; readline then
    # replaces only the text after '=', so the candidates must not carry the "--flag=" prefix.
    local split_at_equals=0
    if [[ $cur == "=" ]] && ((cword >= 2)); then
        cur="${COMP_WORDS[cword - 1]}="
        cword=$((cword - 1))
        split_at_equals=1
    elif [[ ${COMP_WORDS[cword - 1]} == "=" ]] && ((cword >= 3)); then
        cur="${COMP_WORDS[cword - 2]}=$cur"
        cword=$((cword - 2))
        split_at_equals=1
    fi
    local prev=""
    if ((cword > 1)); then
        prev="${COMP_WORDS[cword - 1]}"
    fi

    # Everything after "--" belongs to the agent. The word being typed does not count: it may
    # be the start of a long option.
    local i
    for i in "${!COMP_WORDS[@]}"; do
        if ((i != COMP_CWORD)) && [[ ${COMP_WORDS[i]} == "--" ]]; then
            return 0
        fi
    done

    local words="" files=0 directories=0 prefix=""

    if ((cword <= 1)); then
        words="$commands $run_flags"
    else
        case "${COMP_WORDS[1]}" in
        update-image | update-agents)
            if [[ $prev == "--config" ]]; then
                files=1
            elif [[ $cur == --config=* ]]; then
                prefix="--config="
                files=1
            elif [[ ${COMP_WORDS[1]} == "update-image" ]]; then
                words="--keep-existing --config -h --help"
            else
                words="--config -h --help"
            fi
            ;;
        node | runtime | runtimes)
            if [[ $prev == "--config" ]]; then
                files=1
            else
                words="install list --config -h --help"
            fi
            ;;
        tools)
            if [[ $prev == "--packages" || $prev == "--config" ]]; then
                files=1
            elif [[ $cur == --packages=* ]]; then
                prefix="--packages="
                files=1
            elif [[ $cur == --config=* ]]; then
                prefix="--config="
                files=1
            elif [[ $cur != -* ]]; then
                files=1
                words="--packages --config -h --help"
            else
                words="--packages --config -h --help"
            fi
            ;;
        setup | doctor | uninstall)
            words="-h --help"
            ;;
        install)
            words="--link-self --force --add-agent-mounts -h --help"
            ;;
        create-aliases)
            if [[ $prev == "--shell" ]]; then
                words="$shells"
            elif [[ $prev == "--mode" ]]; then
                words="$modes"
            elif [[ $cur == --shell=* ]]; then
                prefix="--shell="
                words="$shells"
            elif [[ $cur == --mode=* ]]; then
                prefix="--mode="
                words="$modes"
            else
                words="--shell --mode --force -h --help"
            fi
            ;;
        completions)
            if [[ $prev == "--shell" ]]; then
                words="$shells"
            elif [[ $cur == --shell=* ]]; then
                prefix="--shell="
                words="$shells"
            else
                words="--shell -h --help"
            fi
            ;;
        *)
            case "$prev" in
            --agent)
                words="$agents"
                ;;
            --config | --add-dir | -d)
                directories=1
                ;;
            --env | --op-secret-set | -1)
                return 0
                ;;
            *)
                if [[ $cur == --agent=* ]]; then
                    prefix="--agent="
                    words="$agents"
                elif [[ $cur == --config=* ]]; then
                    prefix="--config="
                    files=1
                elif [[ $cur == --add-dir=* ]]; then
                    prefix="--add-dir="
                    directories=1
                else
                    words="$run_flags"
                fi
                ;;
            esac
            ;;
        esac
    fi

    local value="${cur#"$prefix"}"
    local -a candidates=()
    if [[ -n $words ]]; then
        mapfile -t -O "${#candidates[@]}" candidates < <(compgen -W "$words" -- "$value")
    fi
    if ((files || directories)); then
        # Quote special characters and mark directories with a slash; compopt exists only
        # while bash is completing, so its complaint elsewhere is dropped.
        compopt -o filenames 2>/dev/null
        if ((files)); then
            mapfile -t -O "${#candidates[@]}" candidates < <(compgen -f -- "$value")
        else
            mapfile -t -O "${#candidates[@]}" candidates < <(compgen -d -- "$value")
        fi
    fi

    if [[ -n $prefix ]] && ((!split_at_equals)); then
        for i in "${!candidates[@]}"; do
            candidates[i]="$prefix${candidates[i]}"
        done
    fi
    COMPREPLY=("${candidates[@]}")
    return 0
}

complete -F _kiv_completion kiv
