#!/usr/bin/env bash
# Installs what is needed, builds both programs, and runs the product against the stand-in server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh debug

echo
echo "Construído em build/debug. Ainda não há cliente nem serviço auxiliar para executar:"
echo "esta demonstração roda, por enquanto, o que já existe — a biblioteca comum e seus testes rápidos."
ctest --preset debug -L unit -j "$(nproc)" | tail -n 3
