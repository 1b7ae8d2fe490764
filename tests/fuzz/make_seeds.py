#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/TARGET/. Run from anywhere;
the output is deterministic, so the committed seeds are what this script makes.

With --sized DIR it writes, into DIR/TARGET/, the inputs that need size (deep nesting,
long lines, large lists, frames without end): the fuzzer's input limit keeps it away from
them, so the build makes them and the replay tests run them."""
import hashlib
import io
import json
import os
import random
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def slip(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def request(op, body, chk=0):
    return struct.pack("<BBHI", 0, op, len(body), chk) + body


def response(op, value, body):
    return struct.pack("<BBHI", 1, op, len(body), value) + body


def checksum(data):
    c = 0xEF
    for b in data:
        c ^= b
    return c


def data_block(data, seq):
    return struct.pack("<IIII", len(data), seq, 0, 0) + data


def words(*ws):
    return struct.pack("<%dI" % len(ws), *ws)


def pieces(*sizes):
    """The piece list a target reads first: a count (taken modulo 5), then the sizes."""
    return bytes([len(sizes)]) + bytes(sizes)


OUT = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def link_responses():
    u16 = lambda v: struct.pack("<H", v)
    reg = slip(response(0x0A, 0x12345678, b"\0\0\0\0"))
    write("link_responses", "read_reg", b"\x00" + u16(0) + pieces() + reg)
    write("link_responses", "read_reg_noise_first", b"\x00" + u16(0) + pieces(3, 1) + b"\x01\x02" + reg)
    write("link_responses", "refused", b"\x01" + u16(0) + pieces() + slip(response(0x0D, 0, b"\x01\x05")))
    write("link_responses", "escapes", b"\x01" + u16(0) + pieces(1) + slip(response(0x0D, 0, b"\xc0\xdb\0\0")))
    md5 = hashlib.md5(b"\xff" * 4096).digest()
    write("link_responses", "md5", b"\x02" + u16(0) + pieces() + slip(response(0x13, 0, md5 + b"\0\0")))
    data = bytes(range(256)) * 16 + b"tail"
    stream = slip(response(0xD2, 0, b"\0\0")) + slip(data[:4096]) + slip(data[4096:]) + slip(hashlib.md5(data).digest())
    write("link_responses", "read_flash", b"\x03" + u16(len(data) - 1) + pieces(200, 7) + stream)


def sim_commands():
    sync = request(0x08, b"\x07\x07\x12\x20" + b"\x55" * 32)
    rom = [slip(sync), slip(request(0x0A, words(0x3FF5A00C))), slip(request(0x09, words(0x3FF5A00C, 1, 0xFFFFFFFF, 0))),
           slip(request(0x0D, words(0, 0))), slip(request(0x0B, words(0, 0x400000, 0x10000, 0x1000, 256, 0xFFFF)))]
    block = b"\x5a" * 64
    flash = [slip(request(0x02, words(64, 1, 64, 0x1000))), slip(request(0x03, data_block(block, 0), checksum(block))),
             slip(request(0x13, words(0x1000, 64, 0, 0))), slip(request(0x04, words(1)))]
    packed = zlib.compress(b"hello flash" * 50, 9)
    defl = [slip(request(0x10, words(550, 1, 0x4000, 0x2000))),
            slip(request(0x11, data_block(packed, 0), checksum(packed))), slip(request(0x12, words(1)))]
    for chip in range(5):
        write("sim_commands", "rom_%d" % chip, bytes([chip]) + pieces() + b"".join(rom + flash))
        write("sim_commands", "stub_%d" % chip, bytes([0x80 | chip]) + pieces(5, 40) + b"".join(rom[1:] + flash + defl))
        write("sim_stub_cpu", "stub_%d" % chip, bytes([0x80 | chip]) + pieces(5, 40) + b"".join(rom[1:] + flash + defl))
    reads = slip(request(0xD2, words(0, 0x2000, 0x1000, 64))) + slip(words(0x1000)) + slip(words(0x2000))
    write("sim_commands", "stub_read", b"\x81" + pieces() + reads + slip(request(0xD0, b"")))
    write("sim_stub_cpu", "stub_read", b"\x81" + pieces() + reads + slip(request(0xD0, b"")))
    write("sim_commands", "rom_baud", b"\x01" + pieces() + slip(request(0x0F, words(460800, 0))) + slip(sync))


def firmware_image(segments, entry=0x40080000, esp32=True, mode=2, size_freq=0x20):
    out = struct.pack("<BBBBI", 0xE9, len(segments), mode, size_freq, entry)
    if esp32:
        out += bytes([0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
    chk = 0xEF
    for addr, data in segments:
        out += struct.pack("<II", addr, len(data)) + data
        for b in data:
            chk ^= b
    out += b"\0" * (15 - len(out) % 16) + bytes([chk])
    return out


def package():
    image = firmware_image([(0x3F400020, b"\x01\x02\x03\x04" * 8)])
    manifest = {"version": "1.0.0", "version_date": "2024-01-01", "git_commit": "abc",
                "files": [{"filename": "bootloader.bin", "offset": "0x1000"},
                          {"filename": "firmware.bin", "offset": "10000"}]}
    for name, members in {
        "minimal": {"release.json": json.dumps(manifest), "firmware.bin": image, "bootloader.bin": image},
        "no_firmware": {"release.json": json.dumps({"files": [{"filename": "a.bin", "offset": "0"}]}), "a.bin": b"x"},
        "bad_offset": {"release.json": json.dumps({"files": [{"filename": "firmware.bin", "offset": "0xFFFFFFFF1"}]}),
                       "firmware.bin": image},
        "nested_version": {"release.json": '{"version": [[[{"a": 1}]]], "files": []}'},
    }.items():
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for member, content in members.items():
                info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, content)
        write("package", name, buf.getvalue())


def image():
    write("image", "esp32", b"\x01" + firmware_image([(0x3F400020, b"abcd" * 4), (0x40080000, b"\x00" * 32)]))
    write("image", "esp32c3", b"\x04" + firmware_image([(0x3C000020, b"wxyz" * 8)], entry=0x40380000))
    write("image", "esp8266_v1", b"\x00" + firmware_image([(0x40100000, b"\x11" * 16)], esp32=False))
    v2 = struct.pack("<BBBBI", 0xEA, 4, 0, 0x20, 0x40100000) + struct.pack("<II", 0x40100000, 16) + b"\x22" * 16
    write("image", "esp8266_v2", b"\x00" + v2 + firmware_image([(0x3FFE8000, b"\x33" * 8)], esp32=False))


def catalog():
    src = os.path.join(ROOT, "examples", "catalog", "firmware")
    for name, path in (("platforms", "platforms.json"), ("releases", os.path.join("demo", "releases.json"))):
        with open(os.path.join(src, path), "rb") as f:
            write("catalog", name, f.read())
    write("catalog", "mixed", b'{"platforms": [1, {"name": "x"}], "releases": [{"version": 2}, null]}')


def console_escapes():
    write("console_escapes", "colours", b"I (31) boot: \x1b[0;32mready\x1b[0m done\x1b[1;31;44mX\x1b[m")
    write("console_escapes", "osc", b"\x1b]0;title\x07text\x1b]2;t\x1b\\more\x1b]unterminated")
    write("console_escapes", "utf8", "caf\u00e9 \u2603 \U0001F600".encode() + b"\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80")
    write("console_escapes", "lines", b"\x1b[12\nm\x1b]x\r\x07\x1b[99999999999m\x1b[;;m")


def url():
    base = b"http://a/b/c/d;p?q"
    for i, ref in enumerate([b"g:h", b"../g", b"//g", b"?y#s", b"../../../g", b"./g/.", b"g;x=1/../y", b""]):
        write("url", "rfc_%d" % i, base + b"\n" + ref)
    write("url", "no_scheme", b"a/b\nc")
    write("url", "odd", b"HTTPS://[::1]:80/%2e%2E/x\n..//..//.")


def package_url():
    for i, text in enumerate([b"https://varnix.io/firmware/esp32/release.zip", b"http://www.example.com",
                              b"http://localhost/x.zip", b"https://varnix.IO/x.zip", b"http://a.b.c.de_x",
                              b"https://" + b"a." * 130 + b"io", b"/home/me/https://varnix.io.zip"]):
        write("package_url", "url_%d" % i, text)


def minisign():
    """Key and signature files made by minisign (tests/flasher/signatures), a signature
    followed by the file it signs, and near misses."""
    fixtures = os.path.join(HERE, "..", "flasher", "signatures")

    def fixture(name):
        with open(os.path.join(fixtures, name), "rb") as f:
            return f.read()

    release = fixture("release.bin")
    write("minisign", "key", fixture("publisher.pub"))
    write("minisign", "key_line", fixture("other.pub").split(b"\n")[1])
    write("minisign", "signed_prehashed", fixture("release.bin.minisig") + release)
    write("minisign", "signed_legacy", fixture("release.bin.legacy.minisig") + release)
    write("minisign", "other_publisher", fixture("release.bin.other.minisig") + release)
    write("minisign", "crlf", fixture("release.bin.minisig").replace(b"\n", b"\r\n"))
    write("minisign", "truncated", fixture("release.bin.minisig")[:150])


def stub_commands():
    block = bytes(range(200))
    packed = zlib.compress(block * 10, 6)
    stream = [slip(request(0x0B, words(0, 0x40000, 0x10000, 0x1000, 256, 0xFFFF))),
              slip(request(0x02, words(200, 1, 0x200, 0x3010))), slip(request(0x03, data_block(block, 0), checksum(block))),
              slip(request(0x04, words(1))), slip(request(0x13, words(0x3000, 0x100, 0, 0))),
              slip(request(0x10, words(2000, 1, 0x4000, 0x8000))),
              slip(request(0x11, data_block(packed, 0), checksum(packed))), slip(request(0x12, words(1))),
              slip(request(0xD1, words(0x10000, 0x1000))), slip(request(0xD2, words(0x8000, 0x1800, 0x1000, 0x1000))),
              slip(words(0x1000)), slip(words(0x1800)), slip(request(0x0A, words(0x1234))), slip(request(0xD0, b""))]
    write("stub_commands", "session", pieces() + b"".join(stream))
    write("stub_commands", "session_pieces", pieces(0, 3, 17) + b"".join(stream))
    write("stub_commands", "bad_frames", pieces() + b"\xc0\xdb\x01\xc0" + b"\xc0" + b"\x00" * 40 + b"\xc0junk")


def stub_codecs():
    rng = random.Random(12)
    text = b"the quick brown fox jumps over the lazy dog " * 20
    noise = bytes(rng.randrange(256) for _ in range(300))
    write("stub_codecs", "fixed", pieces() + zlib.compress(b"abcabcabc" * 10, 9))
    write("stub_codecs", "dynamic", pieces(7, 1) + zlib.compress(text, 9))
    write("stub_codecs", "stored", pieces(2) + zlib.compress(noise, 0))
    write("stub_codecs", "empty", pieces() + zlib.compress(b"", 9))
    write("stub_codecs", "truncated", pieces() + zlib.compress(text, 6)[:40])
    write("stub_codecs", "bad_adler", pieces() + zlib.compress(text, 1)[:-1] + b"\x00")
    write("stub_codecs", "raw_bytes", pieces() + noise[:64])


def stub_flash():
    rng = random.Random(5)
    for i in range(6):
        write("stub_flash", "random_%d" % i, bytes(rng.randrange(256) for _ in range(24 + 8 * i)))
        write("stub_flash_images", "random_%d" % i, bytes(rng.randrange(256) for _ in range(40 + 8 * i)))


def elf_file(machine, entry, sections):
    """A 32-bit little-endian executable: header, section data, names, section table."""
    names = b"\0.shstrtab\0" + b"".join(n.encode() + b"\0" for n, _, _ in sections)
    body = b""
    offsets = []
    for _, _, data in sections:
        offsets.append(52 + len(body))
        body += data
    names_off = 52 + len(body)
    body += names
    body += b"\0" * (-len(body) % 4)
    shoff = 52 + len(body)
    table = struct.pack("<10I", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    name_pos = len(b"\0.shstrtab\0")
    for (name, addr, data), off in zip(sections, offsets):
        table += struct.pack("<10I", name_pos, 1, 6, addr, off, len(data), 0, 0, 4, 0)
        name_pos += len(name) + 1
    table += struct.pack("<10I", 1, 3, 0, 0, names_off, len(names), 0, 0, 1, 0)
    count = len(sections) + 2
    header = b"\x7fELF\x01\x01\x01" + b"\0" * 9 + struct.pack(
        "<HHIIIIIHHHHHH", 2, machine, 1, entry, 0, shoff, 0, 52, 0, 0, 40, count, count - 1)
    return header + body + table


def elf():
    write("elf", "xtensa", elf_file(0x5E, 0x40080004, [(".iram0.text", 0x40080000, b"\x36\x41\x00" * 8),
                                                        (".dram0.data", 0x3FFB0000, b"data" * 4)]))
    write("elf", "riscv", elf_file(0xF3, 0x40380000, [(".text", 0x40380000, b"\x13\x00\x00\x00" * 4)]))
    write("elf", "no_sections", elf_file(0x5E, 0, []))


def zip_of(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for member, content in members:
            info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, content)
    return buf.getvalue()


def sized():
    image = firmware_image([(0x3F400020, b"\x01\x02\x03\x04" * 8)])
    deep = 100000
    files = [{"filename": "firmware.bin", "offset": "0x10000"}]
    write("package", "deep_version", zip_of([
        ("release.json", '{"version": ' + "[" * deep + "]" * deep + ', "files": ' + json.dumps(files) + "}"),
        ("firmware.bin", image)]))
    write("package", "deep_files", zip_of([("release.json", '{"files": ' + "[" * deep + "]" * deep + "}")]))
    # One 16 MB member named 200 times: a small archive that asks for gigabytes.
    write("package", "member_named_often", zip_of([
        ("release.json", json.dumps({"files": [{"filename": "big.bin", "offset": "0x%x" % (i * 0x1000)}
                                               for i in range(200)] + files})),
        ("big.bin", b"\0" * (16 << 20)), ("firmware.bin", image)]))
    release = {"version": "1.0", "url": "r.zip", "sha256": "00" * 32, "description": "x"}
    write("catalog", "many_releases", json.dumps({"releases": [release] * 30000}).encode())
    write("catalog", "many_platforms", json.dumps({"platforms": [{"name": "p", "url": "u", "build": "b"}] * 30000}).encode())
    write("catalog", "deep", b'{"releases": ' + b"[" * deep + b"]" * deep + b"}")
    write("console_escapes", "unterminated_osc", b"\x1b]" * (256 << 10))
    write("console_escapes", "unterminated_csi", b"\x1b[" + b"1;" * (256 << 10))
    write("console_escapes", "long_line", b"I (1) x: " + b"a" * (1 << 20))
    write("url", "many_dot_segments", b"http://a/b\n" + b"../x/./" * (64 << 10))
    write("package_url", "long_path", b"http://ab.com/" + b"a" * (100 << 10))
    write("package_url", "long_host", b"https://" + b"a" * (100 << 10) + b".com")
    # Frames without end: the host, the board and the stub each meet a megabyte of them.
    endless = b"\xc0" + b"\x01" * (1 << 20)
    u16 = struct.pack("<H", 0)
    for mode in range(4):
        write("link_responses", "endless_frame_%d" % mode, bytes([mode]) + u16 + pieces() + endless)
    write("sim_commands", "endless_frame_rom", b"\x01" + pieces() + endless)
    write("sim_commands", "endless_frame_stub", b"\x81" + pieces() + endless)
    write("stub_commands", "endless_frame", pieces() + endless)


if len(sys.argv) == 3 and sys.argv[1] == "--sized":
    OUT = sys.argv[2]
    sized()
else:
    for make in (elf, link_responses, sim_commands, package, image, catalog, console_escapes, url, package_url, stub_commands,
                 stub_codecs, stub_flash, minisign):
        make()
