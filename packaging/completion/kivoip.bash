# bash completion for kivoip(1).
# Commands and options come from the installed program's own 'kivoip --help' and
# 'kivoip COMMAND --help', so they always match it; the settings of 'kivoip set' and their
# values are listed here.

_kivoip_commands() {
    kivoip --help 2>/dev/null | sed -n '/^Commands:/,/^$/ s/^  \([a-z][a-z-]*\) .*/\1/p'
}

# Every option a command's help names, in its usage line or its option list.
_kivoip_options() {
    local help
    help=$(kivoip "$1" --help 2>/dev/null) || true
    {
        printf '%s\n' --help
        sed -n 's/^ \{1,\}\(--[a-z][a-z-]*\).*/\1/p' <<<"$help"
        grep -o '\[--[a-z][a-z-]*' <<<"$help" | tr -d '['
    } | sort -u
}

# The options that take a value: in the option list, followed by a word in capitals.
_kivoip_value_options() {
    kivoip "$1" --help 2>/dev/null | sed -n 's/^ \{1,\}\(--[a-z][a-z-]*\) [A-Z][A-Z_]*.*/\1/p'
}

_kivoip_setting_values() {
    case $1 in
        echo-cancellation|noise-cancellation|agc|mic-mute|mic-boost|surface-mute|db-meter)
            echo "on off" ;;
        mic-preset) echo "normal reverberant-room ambient-noise speech-enhancement" ;;
        speaker-preset) echo "flat bass-shelf treble-shelf bass/treble-shelf speech-enhance" ;;
    esac
}

_kivoip() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_kivoip_commands) --help --version" -- "$cur")
        return
    fi
    local command=${COMP_WORDS[1]}

    # The whole word under the cursor, also when '=' splits words (COMP_WORDBREAKS).
    local line=${COMP_LINE:0:COMP_POINT}
    local word=${line##*[[:space:]]}

    if [[ $prev == --* ]] && grep -qxF -- "$prev" < <(_kivoip_value_options "$command"); then
        return   # a number or a time: nothing to offer
    fi
    if [[ $word == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_kivoip_options "$command")" -- "$word")
        return
    fi

    case $command in
        set)
            if [[ $word == *=* ]]; then
                local setting=${word%%=*} value=${word#*=} prefix=""
                [[ $COMP_WORDBREAKS == *=* ]] || prefix="$setting="
                mapfile -t COMPREPLY < <(compgen -P "$prefix" \
                    -W "$(_kivoip_setting_values "$setting")" -- "$value")
                return
            fi
            local settings="echo-cancellation= noise-cancellation= agc= mic-mute= mic-boost=
                mic-level= speaker-level= mic-preset= speaker-preset= surface-mute= db-meter="
            mapfile -t COMPREPLY < <(compgen -W "$settings" -- "$word"; compgen -A hostname -- "$word")
            # A setting goes on with its value, right after the '='.
            if [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == *= ]]; then
                compopt -o nospace 2>/dev/null
            fi
            ;;
        flash)
            # Devices, then the firmware file (.ldr); directories to get there.
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$word"; compgen -d -- "$word";
                                     compgen -f -X '!*.[lL][dD][rR]' -- "$word" | sort -u)
            compopt -o filenames 2>/dev/null
            ;;
        status|identify|backup|restore)
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$word") ;;
    esac
}
complete -F _kivoip kivoip
