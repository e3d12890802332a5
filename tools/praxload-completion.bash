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
  local subcommands="info check edit wrap probe download simulate station ports"
  local fields="--comment --command --address-range --order-number --sw-revision --device-type --specials --force"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$subcommands -h --help -V --version" -- "$cur"))
    return
  fi
  local tool=${words[0]}
  case $prev in
    -p|--port)
      # The ports and their stable names as `praxload ports` lists them;
      # any file where it lists none.
      local ports
      ports=$("$tool" ports 2>/dev/null | awk '{ print $1 }')
      if [[ -n $ports ]]; then
        COMPREPLY=($(compgen -W "$ports" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return ;;
    -b|--baud)
      # The standard rates, offered in numeric order.
      compopt -o nosort 2>/dev/null
      COMPREPLY=($(compgen -W "50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200
        230400 460800 500000 576000 921600 1000000 1152000 1500000 2000000 2500000 3000000 3500000 4000000" -- "$cur"))
      return ;;
    --fault)
      # The fault forms as `praxload simulate --help` lists them, up to
      # their first number.
      local faults
      faults=$("$tool" simulate --help 2>/dev/null |
        sed -n '/Faults (/,/^ *$/s/^ *\([a-z][a-z-]*:\{0,1\}\)[A-Z ].*/\1/p')
      compopt -o nospace 2>/dev/null
      COMPREPLY=($(compgen -W "$faults" -- "$cur"))
      return ;;
    --after-download)
      COMPREPLY=($(compgen -W "boot run" -- "$cur"))
      return ;;
    -o|--output|--flashed-file|--log)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --comment|--command|--address-range|--order-number|--sw-revision|--device-type|--specials|--accept|--erase-ms|--no-program-ms|--answer-ms|--flash-size|--count|--settle-ms)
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
    simulate) options="--old-bootloader --accept --fault --line-rate --bare-ack --quiet-ms --trace --erase-ms --no-program-ms
      --answer-ms --flash-size --after-download" ;;
    station) options="-p --port --all-usb -b --baud --old-bootloader --count --log --settle-ms --json --trace" ;;
    ports) options="--all --json" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options -h --help -V --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _praxload praxload
