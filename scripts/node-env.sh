# Sourced by the build, test and start scripts (and by hand, `. scripts/node-env.sh`, for a shell that runs
# the page's tools itself): puts the project's own Node.js (scripts/fetch-node.sh) first on PATH, whatever
# Node.js the system has.
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
if ! cached "$(node_dir)" "$(cat "$vellicor_scripts/node.integrity")"; then
  echo "The project's Node.js is not in $(node_dir): run scripts/setup.sh first." >&2
  return 1 2>/dev/null || exit 1
fi
case ":$PATH:" in
  "$(node_dir)/bin:"*) ;;
  *) export PATH="$(node_dir)/bin:$PATH" ;;
esac
# Vite and ESLint keep Node.js's compile cache in the temporary folder unless told where, and npm its
# downloads and logs in the home folder: tools' caches, kept with the project's other downloads.
export NODE_COMPILE_CACHE="$vellicor_cache/node-compile-cache"
export npm_config_cache="$vellicor_cache/npm"
export npm_config_update_notifier=false
