#!/usr/bin/env bash
# (Re)writes the example catalog under examples/catalog/ from the packages examples/*.zip:
# one release per package, with the package's SHA-256. Serve examples/ on 127.0.0.1 and point
# the window at it:
#   python3 -m http.server --bind 127.0.0.1 --directory examples 8000 &
#   VARNIX_CATALOG_URL=http://127.0.0.1:8000/catalog build/flasher/quorvinflasher
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import hashlib
import json
import pathlib
import re

examples = pathlib.Path("examples")
firmware = examples / "catalog" / "firmware"
(firmware / "demo").mkdir(parents=True, exist_ok=True)

platforms = {"platforms": [{
    "name": "Varnix Demo Board (ESP32)",
    "url": "demo/releases.json",
    "description": "ESP32 development board with the Varnix demo firmware.",
    "build": "demo",
}]}

releases = []
for package in sorted(examples.glob("*.zip")):
    match = re.search(r"-(\d+(?:\.\d+)*)\.zip$", package.name)
    version = match.group(1) if match else package.stem
    releases.append({
        "version": version,
        # The release list is /catalog/firmware/demo/releases.json; packages sit in examples/.
        "url": "../../../" + package.name,
        "sha256": hashlib.sha256(package.read_bytes()).hexdigest(),
        "version_date": "2021-06-01 12:00",
        "build_date": "2021-06-01 11:42",
        "description": "Demo firmware " + version + " for trying the installer without the internet.",
    })

def write(path, document):
    path.write_text(json.dumps(document, indent=2) + "\n")
    print(path)

write(firmware / "platforms.json", platforms)
write(firmware / "demo" / "releases.json", {"releases": releases})
if not releases:
    print("note: no examples/*.zip yet; the release list is empty")
PY
