#!/usr/bin/env bash
# Runs the js-libp2p test node from an installed copy in $JSNODE_DIR (a
# build-tree directory). The first start installs the npm packages pinned by
# package-lock.json there; concurrent starts wait on one lock and install once.
#
#   run.sh            the node itself (line protocol on stdin/stdout)
#   run.sh install    install only
#   run.sh selfcheck  the js-to-js check of every capability
#
# npm's output goes to stderr: stdout belongs to the node.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${JSNODE_DIR:?JSNODE_DIR must name the directory to install into}
node=${JSNODE_NODE:-node}

if ! command -v "$node" >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "jsnode: node and npm are needed (scripts/install-deps installs them)" >&2
  exit 127
fi
major=$("$node" -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "jsnode: Node.js >= 20 needed, found $("$node" --version)" >&2
  exit 127
fi

mkdir -p "$dir"
files=(package.json package-lock.json .npmrc compat.mjs node.mjs driver.mjs selfcheck.mjs)
stamp=$(cd "$src" && cat package.json package-lock.json | sha256sum | cut -c1-16)
(
  flock 9
  for f in "${files[@]}"; do
    if ! cmp -s "$src/$f" "$dir/$f"; then
      cp "$src/$f" "$dir/.$f.tmp" && mv -f "$dir/.$f.tmp" "$dir/$f"
    fi
  done
  if [ "$(cat "$dir/node_modules/.jsnode-stamp" 2>/dev/null || true)" != "$stamp" ]; then
    echo "jsnode: installing npm packages into $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >&2
    echo "$stamp" >"$dir/node_modules/.jsnode-stamp"
  fi
) 9>"$dir/.install.lock"

case "${1:-}" in
  install) exit 0 ;;
  selfcheck) cd "$dir" && exec "$node" --test selfcheck.mjs ;;
  *) exec "$node" "$dir/node.mjs" ;;
esac
