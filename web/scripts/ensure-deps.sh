#!/bin/sh
# Installs the locked npm packages when node_modules is missing or was
# installed from another lock file.
set -eu
cd "$(dirname "$0")/.."
stamp=node_modules/.vz-lock-stamp
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  echo "web: node_modules up to date"
  exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
