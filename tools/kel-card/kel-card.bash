# bash completion for kel-card
_kel_card()
{
    local cur prev words cword
    _init_completion || return

    local globals="--card --serial --usb --sim --capture --json --quiet -q --verbose -v --version --help -h"
    local commands="list info load reg eeprom i2c cpld display refclk idcodes firmware prom listen"

    case $prev in
        --capture|-o|--output)
            _filedir
            return ;;
        --card|--serial|--usb|--reg)
            return ;;
    esac

    # The command and its subcommand, as far as typed.
    local i command="" sub=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --card|--serial|--usb|--capture|-o|--output|--reg) ((i++)) ;;
            -*) ;;
            *) if [[ -z $command ]]; then command=${words[i]}; elif [[ -z $sub ]]; then sub=${words[i]}; fi ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$globals $commands" -- "$cur"))
        return
    fi
    case $command in
        load) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--force" -- "$cur")) || _filedir ;;
        eeprom)
            if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "read write" -- "$cur"))
            elif [[ $sub == write ]]; then _filedir
            else COMPREPLY=($(compgen -W "-o --output" -- "$cur")); fi ;;
        i2c)
            if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "read write" -- "$cur"))
            elif [[ $sub == read ]]; then COMPREPLY=($(compgen -W "--reg" -- "$cur")); fi ;;
        cpld)
            [[ -z $sub ]] && COMPREPLY=($(compgen -W "read write" -- "$cur")) ;;
        reg)
            COMPREPLY=($(compgen -W "--fixed" -- "$cur")) ;;
        prom)
            if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "erase write" -- "$cur"))
            elif [[ $sub == write ]]; then _filedir; fi ;;
        firmware)
            if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "version check run update" -- "$cur"))
            elif [[ $sub != version ]]; then _filedir; fi ;;
        listen)
            COMPREPLY=($(compgen -W "--count" -- "$cur")) ;;
        *)
            COMPREPLY=($(compgen -W "$globals" -- "$cur")) ;;
    esac
}
complete -F _kel_card kel-card
