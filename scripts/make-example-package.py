#!/usr/bin/env python3
"""Builds the example release package examples/varnix-demo-1.0.0.zip.

The package holds a second-stage bootloader image at 0x1000, a partition table at
0x8000 and an application image at 0x10000, all for the ESP32. The images are made
here from scratch: their segments hold deterministic filler and a few strings, enough
for the installer to write and verify them. The output is byte-for-byte reproducible.
"""
import hashlib
import json
import random
import struct
import sys
import zipfile
from pathlib import Path

ESP_IMAGE_MAGIC = 0xE9
CHECKSUM_SEED = 0xEF
FLASH_MODE_DIO = 2
FLASH_SIZE_4MB = 0x20
FLASH_FREQ_40M = 0x0


def esp32_image(entry, segments, flash_mode=FLASH_MODE_DIO, size_freq=FLASH_SIZE_4MB | FLASH_FREQ_40M):
    out = bytearray(struct.pack("<BBBBI", ESP_IMAGE_MAGIC, len(segments), flash_mode, size_freq, entry))
    # Extended header: WP pin disabled, drive strengths 0, chip id 0 (ESP32), min rev 0,
    # 8 reserved bytes, digest appended.
    out += struct.pack("<BBBBHB8sB", 0xEE, 0, 0, 0, 0, 0, bytes(8), 1)
    checksum = CHECKSUM_SEED
    for addr, data in segments:
        assert len(data) % 4 == 0
        out += struct.pack("<II", addr, len(data)) + data
        for b in data:
            checksum ^= b
    out += bytes(15 - len(out) % 16)
    out.append(checksum)
    out += hashlib.sha256(out).digest()
    return bytes(out)


def filler(rng, size, text=b""):
    data = bytearray(text) + bytes(rng.getrandbits(8) for _ in range(size - len(text)))
    return bytes(data[:size])


def partition_table():
    entries = [
        # type, subtype, offset, size, label
        (1, 0x02, 0x9000, 0x6000, b"nvs"),
        (1, 0x01, 0xF000, 0x1000, b"phy_init"),
        (0, 0x00, 0x10000, 0x100000, b"factory"),
    ]
    out = bytearray()
    for ptype, subtype, offset, size, label in entries:
        out += struct.pack("<2sBBII16sI", b"\xaa\x50", ptype, subtype, offset, size, label, 0)
    out += b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(out).digest()
    out += b"\xff" * (0xC00 - len(out))
    return bytes(out)


def main():
    root = Path(__file__).resolve().parent.parent
    out_path = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "examples" / "varnix-demo-1.0.0.zip"
    rng = random.Random(20261215)

    # The bootloader is built for "qio" at 80 MHz on 2 MB; the installer rewrites its header
    # to the application's mode and frequency and the detected flash size.
    bootloader = esp32_image(0x40080400, [
        (0x3FFF0000, filler(rng, 0x1000, b"Varnix demo second-stage bootloader\0")),
        (0x40078000, filler(rng, 0x4000)),
        (0x40080400, filler(rng, 0x1000)),
    ], flash_mode=0, size_freq=0x10 | 0xF)
    application = esp32_image(0x40081000, [
        (0x3F400020, filler(rng, 0x8000, b"Varnix demo application 1.0.0\0")),
        (0x3FFB0000, filler(rng, 0x2000)),
        (0x40080000, filler(rng, 0x6000)),
        (0x400D0020, filler(rng, 0x30000)),
    ])
    manifest = {
        "version": "1.0.0",
        "version_date": "2026-12-01",
        "git_commit": "5f3c2a1",
        "files": [
            {"filename": "bootloader.bin", "offset": "0x1000"},
            {"filename": "partitions.bin", "offset": "0x8000"},
            {"filename": "firmware.bin", "offset": "0x10000"},
        ],
    }
    members = [
        ("release.json", json.dumps(manifest, indent=2).encode() + b"\n"),
        ("bootloader.bin", bootloader),
        ("partitions.bin", partition_table()),
        ("firmware.bin", application),
    ]
    out_path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(out_path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    print(out_path)


if __name__ == "__main__":
    main()
