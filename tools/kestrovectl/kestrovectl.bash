# bash completion for kestrovectl: its commands, their options, the global
# options and the settings that `set` writes. Plain bash (compgen, compopt):
# it needs none of the bash-completion package's helpers.

_kestrovectl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=''
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='status summary metrics watch history report log cache set reset settings map reload stop help'
    local globals='--root --timeout --bytes --si --help -h --version -V'
    COMPREPLY=()

    # The value of an option: folders, files, or nothing to offer.
    case $prev in
    --root | --textfile | --early-warning)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --svg | --log | --html | --alert-program)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    --timeout | --every | --hours | --days | --weeks | --periods | --tail | --since | --wifi | --cellular | --hotspot)
        return 0
        ;;
    esac

    # The command is the first word that is neither an option nor the value
    # of a global option; the words after it are its arguments.
    local command='' operands=0 i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $command ]]; then
            case $word in
            --root | --timeout) ((i++)) ;;
            -*) ;;
            *) command=$word ;;
            esac
            continue
        fi
        case $word in
        --root | --timeout | --every | --hours | --days | --weeks | --periods | --tail | --since | --svg | --log | \
            --html | --wifi | --cellular | --hotspot | --textfile | --early-warning | --alert-program) ((i++)) ;;
        -*) ;;
        *) ((operands++)) ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$globals" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return 0
    fi

    local options='' files=''
    case $command in
    summary) options='--full --json --wide' ;;
    metrics) options='--openmetrics --textfile --early-warning --alert-program' ;;
    watch) options='--every' ;;
    history) options='--hours --days --weeks --periods --json --svg --log' ;;
    report) options='--html --log' ;;
    log) options='--json --tail --since' files=yes ;;
    cache) options='--json' files=yes ;;
    reset) options='--wifi --cellular --hotspot' ;;
    settings) options='--json' ;;
    map)
        # CATEGORY LINK pairs: a category at even places, a link at odd
        # ones; only categories after --remove.
        options='--remove'
        if [[ $cur != -* ]]; then
            if [[ " ${COMP_WORDS[*]} " == *" --remove "* ]] || ((operands % 2 == 0)); then
                mapfile -t COMPREPLY < <(compgen -W 'wifi cellular hotspot' -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur")
            fi
            return 0
        fi
        ;;
    set)
        # SETTING VALUE pairs: a name at even places, a value at odd ones.
        if ((operands % 2 == 0)); then
            mapfile -t COMPREPLY < <(compgen -W 'billing-day wifi-limit cellular-limit early-warning' -- "$cur")
        elif [[ $prev == *-limit ]]; then
            mapfile -t COMPREPLY < <(compgen -W 'none' -- "$cur")
        fi
        return 0
        ;;
    help)
        ((operands == 0)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return 0
        ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options --root --timeout --bytes --si --help" -- "$cur")
    elif [[ -n $files && $operands -eq 0 ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}

complete -F _kestrovectl kestrovectl
