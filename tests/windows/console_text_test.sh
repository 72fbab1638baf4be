#!/usr/bin/env bash
# The helper's messages in a console, as cmd.exe shows them: the helper runs under Wine in a terminal
# (script(1) gives it one), and Wine draws the console on that terminal. Standard output (--help) and
# standard error (the usage of a service started by hand) must show their Portuguese letters.
# Usage: console_text_test.sh VarnelTavoHelper.exe   (WINEPREFIX as scripts/wine-tests.sh sets it)
set -euo pipefail
helper="$1"

# What the console showed: the terminal's escape sequences dropped, its cursor moves made spaces.
screen() {
  # The helper's exit code is not what is tested here.
  { script -qec "stty cols 250; wine '$helper' $1" /dev/null </dev/null || true; } |
    perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\r//g'
}

failed=0
expect_line() {  # expect_line ARGS TEXT: the screen of the helper run with ARGS has a line starting with TEXT
  local shown
  shown="$(screen "$1")"
  if ! grep -qF -- "$2" <<<"$shown"; then
    echo "FALHOU: '$1' não mostrou: $2"
    echo "mostrou:"
    echo "$shown"
    failed=1
  fi
}

expect_line "--help" ": Varnel Tavo - serviço auxiliar."
expect_line "--help" "O gerenciador de serviços do sistema o inicia sem argumentos; à mão, como administrador:"
expect_line "" "Este programa é um serviço do Windows. Use: VarnelTavoHelper.exe install | uninstall | --console ("
exit "$failed"
