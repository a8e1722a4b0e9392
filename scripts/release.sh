#!/usr/bin/env bash
# Signs an update bundle and writes the update feed that offers it:
#   scripts/release.sh BUNDLE.tar.gz SECRET_KEY BASE_URL
# BUNDLE.tar.gz is CPack's tar.gz of a build configured with the deployment's
# -DLARKMOOR_UPDATE_PUBKEY and -DLARKMOOR_UPDATE_ENDPOINT (scripts/package.sh); SECRET_KEY is the
# minisign secret key of that public key (minisign asks for its password, if it has one); BASE_URL
# is the HTTPS address under which the bundle will be served. Beside the bundle it writes
# BUNDLE.tar.gz.minisig and latest.json, to be served as /feeds/desktop/latest.json. The version is
# the bundle's own, read from its install marker, and the signature's trusted comment names it.
#
# A bundle its clients could never update from again is refused, and nothing is written: one whose
# built-in public key is not the signing key's, or whose built-in update feed is not HTTPS (plain
# HTTP to this machine aside, for tests).
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 BUNDLE.tar.gz SECRET_KEY BASE_URL" >&2
  exit 2
fi
bundle=$1 key=$2 base=${3%/}
name=$(basename "$bundle")
dir=$(cd "$(dirname "$bundle")" && pwd)
refuse() {
  echo "$0: $bundle refused: $*" >&2
  exit 1
}

# The bundle's version, and the feed address and the public key's line built into its app library.
if ! facts=$(python3 - "$bundle" 2>&1 <<'PY'
import base64, binascii, ipaddress, json, re, struct, sys, tarfile, urllib.parse

def member(tar, path):
    """The file at `path` in the bundle, at its top or inside its one folder."""
    for m in tar.getmembers():
        if m.isfile() and (m.name == path or re.fullmatch(r"(\./)?[^/]+/" + re.escape(path), m.name)):
            return tar.extractfile(m).read()
    sys.exit(f"the archive holds no {path}")

with tarfile.open(sys.argv[1]) as tar:
    marker = json.loads(member(tar, "share/com.larkmoor.desktop/install.json"))
    library = member(tar, "lib/larkmoor/liblarkmoor-app.so")
if marker.get("identifier") != "com.larkmoor.desktop" or marker.get("install") != "bundle":
    sys.exit("the archive is no bundle of the app")

def section(elf, name):
    """The bytes of the ELF file's section `name`, or None."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        sys.exit("its app library is no 64-bit ELF file")
    (offset,) = struct.unpack_from("<Q", elf, 0x28)
    size, count, names_index = struct.unpack_from("<HHH", elf, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", elf, offset + i * size) for i in range(count)]
    names = headers[names_index][4]
    for header in headers:
        start = names + header[0]
        if elf[start:elf.index(b"\0", start)] == name:
            return elf[header[4]:header[4] + header[5]]
    return None

# The feed address and the key the app library was built with, in a section of their own.
built_in = section(library, b".larkmoor.update")
if built_in is None:
    sys.exit("its app library names no update feed and key")
texts = [t.decode() for t in built_in.split(b"\0") if t]
keys, feeds = set(), set()
for text in texts:
    if not text.startswith("dW50cnVzdGVkIGNvbW1lbnQ6"):
        feeds.add(text)
        continue
    try:
        lines = base64.b64decode(text, validate=True).decode().split("\n")
    except (binascii.Error, UnicodeDecodeError):
        sys.exit("its update public key does not read")
    if len(lines) < 2 or not re.fullmatch(r"RW[A-Za-z0-9+/]{54}", lines[1]):
        sys.exit("its update public key does not read")
    keys.add(lines[1])
if len(keys) != 1:
    sys.exit(f"its app library holds {len(keys)} update public keys, not one")
if len(feeds) != 1:
    sys.exit(f"its app library holds {len(feeds)} update feed addresses, not one")
feed = feeds.pop()
address = urllib.parse.urlsplit(feed)

def on_this_machine(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False

if address.scheme != "https" and not (address.scheme == "http" and on_this_machine(address.hostname or "")):
    sys.exit(f"its update feed is not HTTPS: {feed}")
print(marker["version"], feed, keys.pop())
PY
); then
  refuse "${facts##*$'\n'}"
fi
read -r version feed built_in <<<"$facts"

signature="$dir/$name.minisig"
minisign -S -s "$key" -m "$bundle" -x "$signature.partial" \
  -t "timestamp:$(date +%s) file:$name version:$version"
# Its clients verify with the key built into it: the signature must verify with that key.
if ! minisign -V -q -P "$built_in" -m "$bundle" -x "$signature.partial" >/dev/null 2>&1; then
  rm -f "$signature.partial"
  refuse "its built-in public key is not the signing key's: its clients would take no update signed with it"
fi
mv "$signature.partial" "$signature"

python3 - "$version" "$base/$name" "$signature" >"$dir/latest.json.partial" <<'PY'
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
echo "$dir/latest.json offers $version at $base/$name (its clients ask $feed)" >&2
