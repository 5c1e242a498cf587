#!/usr/bin/env bash
# Installs what the browser tests need, before any network namespace: the
# pinned playwright-core from package-lock.json (no browser is downloaded; the
# tests drive Debian's chromium). Needs Debian's nodejs/npm and chromium.
set -euo pipefail
cd "$(dirname "$0")"
for command in node npm chromium; do
  command -v "$command" >/dev/null || { echo "browser setup: $command is missing (Debian: nodejs npm chromium)" >&2; exit 1; }
done
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
echo "browser setup: playwright-core $(node -p 'require("playwright-core/package.json").version') on node $(node --version)"
