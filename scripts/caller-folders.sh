# Sourced by scripts/test.sh: what the caller's home and temporary folder hold when the command starts, so
# that its end can say what the run left there. The project's download cache (and the folders that lead to
# it) is the one thing a run may add; the home is read where programs put their files: its top, .cache,
# .config and .local/{share,state}.
caller_home="$HOME"
caller_tmp="${TMPDIR:-/tmp}"
caller_entries() {
  local cache="${VELLICOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellicor}" dir entry
  for dir in "$caller_tmp" "$caller_home" "$caller_home/.cache" "$caller_home/.config" "$caller_home/.local" \
    "$caller_home/.local/share" "$caller_home/.local/state"; do
    [ -d "$dir" ] || continue
    for entry in "$dir"/* "$dir"/.[!.]* "$dir"/..?*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      case "$cache/" in "$entry"/*) continue ;; esac
      # The test session's own folder, removed when the command ends.
      [ "$entry" = "${private:-}" ] && continue
      echo "$entry"
    done
  done | sort -u
}
caller_before=$(caller_entries)
caller_folders_unchanged() {
  local left
  left=$(comm -13 <(echo "$caller_before") <(caller_entries) | sed 's/^/  /')
  [ -z "$left" ] && return 0
  echo "the tests left these in the caller's home or temporary folder:"
  echo "$left"
  return 1
}
