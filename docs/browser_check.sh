#!/usr/bin/env bash
# The API reference as a browser shows it: headless Chromium loads the index
# and the CQuorUSBDevice page, runs their scripts (the navigation menu is
# made by them), and the pages it ends with show readFpga.
#
#   browser_check.sh HTML_DIR
# Exit 77 (skipped) when no Chromium is installed (Debian package chromium).
set -euo pipefail
html=$(realpath "$1")

browser=$(command -v chromium || command -v chromium-browser || true)
[[ -n "$browser" ]] || { echo "chromium not found: the reference is not checked in a browser"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAILED: $*"; exit 1; }

# The page as the browser has it once loaded: its document after the scripts.
# A profile of its own, so nothing of the user's is read or written; no
# sandbox, which needs privileges a root or container run lacks.
dom() {
  HOME=$work timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$work/profile" --dump-dom "file://$html/$1" 2>"$work/browser.log" \
    || { cat "$work/browser.log"; fail "chromium could not load $1"; }
}

for page in index.html classCQuorUSBDevice.html; do
  [[ -f "$html/$page" ]] || fail "$html/$page is missing"
  dom "$page" >"$work/page.html"
  # The menu the page's scripts build (the file itself holds an empty one).
  grep -q 'id="main-menu"[^>]*><li><a href="index.html">Main Page</a>' "$work/page.html" ||
    fail "$page: the navigation menu was not built (the page's scripts did not run)"
  case "$page" in
    index.html)
      grep -q 'KEL card host software' "$work/page.html" || fail "$page: no title"
      grep -q 'href="classCQuorUSBDevice.html"' "$work/page.html" || fail "$page: no link to CQuorUSBDevice"
      grep -q 'readFpga' "$work/page.html" || fail "$page: the register example does not show readFpga"
      ;;
    classCQuorUSBDevice.html)
      grep -q 'CQuorUSBDevice Class Reference' "$work/page.html" || fail "$page: no class title"
      # readFpga in the member list, linked to its description.
      grep -q 'href="classCQuorUSBDevice.html#[0-9a-f]*">readFpga</a>' "$work/page.html" ||
        fail "$page: readFpga is not listed"
      ;;
  esac
  passed=$((passed + 1))
done
echo "$passed pages rendered in $("$browser" --version 2>/dev/null | head -n 1)"
