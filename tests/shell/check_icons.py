"""The committed icons are exactly what tools/make_icons draws.

usage: check_icons.py MAKE_ICONS ICONS_DIR
"""
import filecmp
import subprocess
import sys
import tempfile

NAMES = ["32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"]


def main():
    tool, icons = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([tool, "icons", out], check=True)
        match, mismatch, errors = filecmp.cmpfiles(out, icons, NAMES, shallow=False)
        if mismatch or errors:
            sys.exit(f"icons differ from the generator's output: {mismatch + errors}; "
                     f"regenerate with: make_icons icons {icons}")
    print("icons up to date:", ", ".join(match))


if __name__ == "__main__":
    main()
