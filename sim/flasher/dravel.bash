# bash completion for dravel, the stand-in flasher      -*- shell-script -*-
# Its five command lines:
#   dravel MAC upgrade [-F] -bc|-mba|-ump IMAGE BACKUP
#   dravel -nseg [-debug] MAC seprg -a IMAGE
#   dravel MAC restorenvram [-anyid] IMAGE
# MACs are those `telvar-nvram report` lists.

_dravel_macs()
{
    local macs
    macs=$(telvar-nvram report --json 2>/dev/null |
        grep -o '"mac": *"[0-9A-Fa-f]*"' | grep -o '[0-9A-Fa-f]\{12\}')
    COMPREPLY=($(compgen -W "$macs" -- "$cur"))
}

_dravel_files() { compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); }

_dravel()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    COMPREPLY=()
    local n=${#words[@]}
    if ((n == 0)); then
        _dravel_macs
        COMPREPLY+=($(compgen -W '-nseg' -- "$cur"))
        return
    fi
    if [[ ${words[0]} == -nseg ]]; then
        # -nseg [-debug] MAC seprg -a IMAGE
        local at=1
        [[ ${words[1]-} == -debug ]] && at=2
        case $((n - at)) in
        0) _dravel_macs
           ((at == 1)) && COMPREPLY+=($(compgen -W '-debug' -- "$cur")) ;;
        1) COMPREPLY=($(compgen -W 'seprg' -- "$cur")) ;;
        2) COMPREPLY=($(compgen -W '-a' -- "$cur")) ;;
        3) _dravel_files ;;
        esac
        return
    fi
    case ${words[1]-} in
    '') COMPREPLY=($(compgen -W 'upgrade restorenvram' -- "$cur")) ;;
    restorenvram)
        if ((n == 2)); then
            _dravel_files
            COMPREPLY+=($(compgen -W '-anyid' -- "$cur"))
        elif ((n == 3)) && [[ ${words[2]} == -anyid ]]; then
            _dravel_files
        fi
        ;;
    upgrade)
        local at=2
        [[ ${words[2]-} == -F ]] && at=3
        case $((n - at)) in
        0) COMPREPLY=($(compgen -W '-bc -mba -ump' -- "$cur"))
           ((at == 2)) && COMPREPLY+=($(compgen -W '-F' -- "$cur")) ;;
        1 | 2) _dravel_files ;;
        esac
        ;;
    esac
}
complete -F _dravel dravel
