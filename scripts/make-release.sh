#!/usr/bin/env bash
# make-release.sh PROGRAM VERSION BASE_URL SECRET_KEY OUT_DIR [NOTES]
# Makes a release's update package (the program, gzip-compressed), its minisign signature and the
# manifest "latest.json" that the updater reads. The signature's trusted comment names the version and
# the platform, which the updater checks against the manifest. BASE_URL is the https address the package
# will be published under; the secret key is minisign's (it asks for its password unless made with -W).
set -euo pipefail
if [ "$#" -lt 5 ]; then
  echo "usage: make-release.sh PROGRAM VERSION BASE_URL SECRET_KEY OUT_DIR [NOTES]" >&2
  exit 2
fi
program="$1" version="$2" base="${3%/}" seckey="$4" out="$5" notes="${6:-}"
platform=linux-x86_64
case "$base" in https://*) ;; *) echo "BASE_URL must be an https address" >&2; exit 2 ;; esac
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$ ]] || { echo "not a version: $version" >&2; exit 2; }
[ -f "$program" ] || { echo "no program at $program" >&2; exit 2; }
command -v minisign >/dev/null || { echo "minisign is not installed" >&2; exit 2; }

mkdir -p "$out"
package="vellicor-$version-$platform.gz"
gzip -n -9 -c "$program" > "$out/$package"
minisign -S -s "$seckey" -x "$out/$package.minisig" -t "vellicor $version $platform" -m "$out/$package" >/dev/null
VERSION="$version" NOTES="$notes" URL="$base/$package" SIG="$(base64 -w0 "$out/$package.minisig")" \
  PLATFORM="$platform" DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)" node -e '
const e = process.env;
const manifest = { version: e.VERSION, notes: e.NOTES, pub_date: e.DATE,
  platforms: { [e.PLATFORM]: { url: e.URL, signature: e.SIG } } };
process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");' > "$out/latest.json"
echo "$out/$package"
echo "$out/latest.json"
