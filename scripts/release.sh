#!/usr/bin/env bash
# Signs an update bundle and writes the update feed that offers it:
#   scripts/release.sh BUNDLE.tar.gz SECRET_KEY BASE_URL
# BUNDLE.tar.gz is CPack's tar.gz of a build configured with the deployment's
# -DLARKMOOR_UPDATE_PUBKEY and -DLARKMOOR_UPDATE_ENDPOINT; SECRET_KEY is the minisign secret key of
# that public key (minisign asks for its password, if it has one); BASE_URL is the HTTPS address
# under which the bundle will be served. Beside the bundle it writes BUNDLE.tar.gz.minisig and
# latest.json, to be served as /feeds/desktop/latest.json. The version is the bundle's own, read
# from its install marker, and the signature's trusted comment names it.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 BUNDLE.tar.gz SECRET_KEY BASE_URL" >&2
  exit 2
fi
bundle=$1 key=$2 base=${3%/}
name=$(basename "$bundle")
dir=$(cd "$(dirname "$bundle")" && pwd)

marker=$(tar -xzOf "$bundle" --wildcards --no-anchored 'share/com.larkmoor.desktop/install.json')
version=$(printf '%s' "$marker" | python3 -c '
import json, sys
marker = json.load(sys.stdin)
if marker.get("identifier") != "com.larkmoor.desktop" or marker.get("install") != "bundle":
    sys.exit("the archive is no bundle of the app")
print(marker["version"])')

minisign -S -s "$key" -m "$bundle" -x "$dir/$name.minisig.partial" \
  -t "timestamp:$(date +%s) file:$name version:$version"
mv "$dir/$name.minisig.partial" "$dir/$name.minisig"

python3 - "$version" "$base/$name" "$dir/$name.minisig" >"$dir/latest.json.partial" <<'PY'
import base64, datetime, json, sys
version, url, signature = sys.argv[1:]
with open(signature, "rb") as f:
    signed = base64.b64encode(f.read()).decode()
feed = {
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": url, "signature": signed}},
}
json.dump(feed, sys.stdout, indent=2)
print()
PY
mv "$dir/latest.json.partial" "$dir/latest.json"
echo "$dir/latest.json offers $version at $base/$name" >&2
