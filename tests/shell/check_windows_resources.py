"""Compiles windows/velmorind_mail.rc with the MinGW resource compiler and checks what the
executable would carry: icon group 32512 (32, 16, 24, 48, 64, 256 px PNG), the version
resource and the Common Controls 6.0 manifest.

usage: check_windows_resources.py WINDRES SOURCE_DIR OUTPUT.res
"""
import os
import struct
import subprocess
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def read_id(data, at):
    if struct.unpack_from("<H", data, at)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def resources(data):
    at, out = 0, []
    while at + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, at)
        rtype, p = read_id(data, at + 8)
        name, p = read_id(data, p)
        if size:
            out.append((rtype, name, data[at + header: at + header + size]))
        at += header + size
        at = (at + 3) & ~3
    return out


def main():
    windres, source_dir, output = sys.argv[1:4]
    rc = os.path.join(source_dir, "windows", "velmorind_mail.rc")
    subprocess.run([windres, "--preprocessor=gcc", "--preprocessor-arg=-E", "--preprocessor-arg=-xc",
                    "--preprocessor-arg=-DRC_INVOKED", "-i", rc, "-O", "res", "-o", output],
                   check=True, cwd=os.path.dirname(rc))
    res = resources(open(output, "rb").read())
    by_type = {}
    for rtype, name, body in res:
        by_type.setdefault(rtype, {})[name] = body

    group = by_type[RT_GROUP_ICON][32512]
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    assert kind == 1 and count == 6, (kind, count)
    sizes = []
    for i in range(count):
        w, h, _, _, planes, bits, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        image = by_type[RT_ICON][icon_id]
        assert image[:8] == b"\x89PNG\r\n\x1a\n", "PNG image"
        pw, ph, depth, color = struct.unpack_from(">IIBB", image, 16)
        assert (pw, ph, depth, color) == (w or 256, h or 256, 8, 6), (pw, ph, depth, color)
        assert len(image) == nbytes
        sizes.append(pw)
    assert sizes == [32, 16, 24, 48, 64, 256], sizes

    version = by_type[RT_VERSION][1]
    sig, struc, file_ms, file_ls, prod_ms, prod_ls, mask, flags, os_, ftype = struct.unpack_from(
        "<IIIIIIIIII", version, 40)
    assert sig == 0xFEEF04BD
    assert (file_ms, file_ls, prod_ms, prod_ls) == (0x00000001, 0, 0x00000001, 0), "0.1.0.0"
    assert (flags, os_, ftype) == (0, 0x40004, 1)
    text = version.decode("utf-16-le", "replace")
    for key, value in (("CompanyName", "velmorind"), ("FileDescription", "Velmorind Mail"),
                       ("FileVersion", "0.1.0"), ("ProductName", "Velmorind Mail"),
                       ("ProductVersion", "0.1.0")):
        assert key in text and value in text, key
    assert "000004b0" in text and "Translation" in text
    assert version.endswith(struct.pack("<HH", 0, 1200)), "translation 0 / 1200"

    manifest = by_type[RT_MANIFEST][1].decode()
    assert "Microsoft.Windows.Common-Controls" in manifest and 'version="6.0.0.0"' in manifest
    assert 'processorArchitecture="*"' in manifest and 'language="*"' in manifest
    print("windows resources: icon group 32512", sizes, "version 0.1.0.0, manifest: ok")


if __name__ == "__main__":
    main()
