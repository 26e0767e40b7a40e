#!/usr/bin/env python3
"""Checks that every text the code shows has a finished translation in each
shipped language: lupdate reads the code into copies of the committed .ts
files, and any text it adds, or any translation left unfinished or empty,
is a failure that names the text."""
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

FOLDERS = ["app", "alarms", "components", "controller", "service", "composition"]


def messages(path):
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            translation = message.find("translation")
            forms = [f.text or "" for f in translation.iter("numerusform")] or [translation.text or ""]
            finished = translation.get("type") not in ("unfinished", "vanished", "obsolete")
            found[(name, message.findtext("source"))] = finished and all(f.strip() for f in forms)
    return found


def main():
    root = Path(sys.argv[1])
    lupdate = sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for committed in sorted((root / "i18n").glob("brantle_*.ts")):
            copy = Path(scratch) / committed.name
            shutil.copy(committed, copy)
            subprocess.run([lupdate, "-silent", "-no-obsolete", "-locations", "none",
                            "-extensions", "cpp,h", *FOLDERS, "-ts", str(copy)],
                           cwd=root, check=True, capture_output=True)
            before = messages(committed)
            for key, finished in messages(copy).items():
                if key not in before:
                    failures.append(f"{committed.name}: not in the file: {key[0]}: {key[1]!r}")
                elif not finished:
                    failures.append(f"{committed.name}: not translated: {key[0]}: {key[1]!r}")
    for failure in failures:
        print(failure)
    if failures:
        print("Run scripts/update-translations.sh and translate what it adds.")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
