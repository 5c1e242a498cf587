#!/usr/bin/env bash
# The browser tests' pinned npm packages, installed while the network is there.
set -euo pipefail
bash tests/browser/setup.sh
