# bash completion for telvarnicfwupg                    -*- shell-script -*-
# Offers the options of the usage text that make an accepted command line
# with those already typed: -s with -F or -y, -F with -s, -y with -s; -p, -c
# and -h stand alone. The hidden -i is not offered.

_telvarnicfwupg()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i given=
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        given+=" ${COMP_WORDS[i]}"
    done
    local offer='-s -F -y -p -c -h'
    case $given in
    '') ;;
    *-[pch]*) offer= ;;
    *-s*-[Fy]* | *-[Fy]*-s* | *-F*-y* | *-y*-F*) offer= ;;
    *-s*) offer='-F -y' ;;
    *-[Fy]*) offer='-s' ;;
    *) ;;
    esac
    COMPREPLY=($(compgen -W "$offer" -- "$cur"))
}
complete -F _telvarnicfwupg telvarnicfwupg
