#!/usr/bin/env bash
# Brings the translation sources (i18n/*.ts) up to date with the texts in the
# code: new texts are added unfinished, texts gone from the code are dropped.
# Translate the unfinished ones (Qt Linguist, or by hand) and commit the .ts
# files; the build compiles them. The translations test fails while a text
# of the code has no finished translation in both languages.
set -euo pipefail
cd "$(dirname "$0")/.."
lupdate=$(command -v lupdate || echo /usr/lib/qt6/bin/lupdate)
"$lupdate" -silent -no-obsolete -locations none -extensions cpp,h \
  app alarms components controller service composition \
  -ts i18n/brantle_cs.ts i18n/brantle_en.ts
