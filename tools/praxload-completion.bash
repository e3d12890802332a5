# bash completion for praxload; installed as
# share/bash-completion/completions/praxload.
_praxload() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local subcommands="info check edit wrap probe download simulate ports"
  local fields="--comment --command --address-range --order-number --sw-revision --device-type --specials --force"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$subcommands -h --help --version" -- "$cur"))
    return
  fi
  case $prev in
    -p|--port)
      COMPREPLY=($(compgen -f -X '!*tty*' -- "${cur:-/dev/tty}") $(compgen -f -- "${cur:-/dev/serial/by-id/}"))
      return ;;
    -b|--baud)
      COMPREPLY=($(compgen -W "9600 19200 38400 57600 115200 230400 460800 921600" -- "$cur"))
      return ;;
    -o|--output|--flashed-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --comment|--command|--address-range|--order-number|--sw-revision|--device-type|--specials|--accept|--fault|--erase-ms|--no-program-ms)
      return ;;
  esac
  local options
  case ${words[1]} in
    info) options="--json" ;;
    check) options="--json" ;;
    edit) options="-o --output $fields" ;;
    wrap) options="-o --output $fields" ;;
    probe) options="-p --port --old-bootloader --trace --json" ;;
    download) options="-p --port -b --baud --simulate --no-probe --old-bootloader --trace -v --verbose -q --quiet --json" ;;
    simulate) options="--old-bootloader --accept --fault --line-rate --bare-ack --quiet-ms --trace --erase-ms --no-program-ms" ;;
    ports) options="--all --json" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options -h --help --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _praxload praxload
