#!/bin/sh
# Builds the reference oracle (a test tool on the general-purpose serde_json)
# into oracle-build/ from the read-only copy beside the repository, offline,
# against Debian's packaged crates.
set -e
here="$(cd "$(dirname "$0")/.." && pwd)"
src="${1:-$here/../shared/json-oracle}"
dst="$here/oracle-build"
need=""
for p in cargo librust-serde-dev librust-serde-derive-dev librust-serde-json-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
fi
mkdir -p "$dst/.cargo"
cp -r "$src/Cargo.toml" "$src/src" "$dst/"
[ -f "$src/Cargo.lock" ] && cp "$src/Cargo.lock" "$dst/"
cat > "$dst/.cargo/config.toml" <<'CFG'
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "/usr/share/cargo/registry"
CFG
cd "$dst" && cargo build --release --offline -q
echo "$dst/target/release/jsonoracle"
