#!/usr/bin/env bash
# Installs the Python package into a virtual environment in the build tree,
# offline, the way README tells users: Debian's interpreter (the `python3`
# first on PATH may be another installation that sees no Debian package),
# its pytest, setuptools and wheel, no build isolation.
#
#   install_package.sh PACKAGE_SOURCE FOLDER     venv in FOLDER/venv
set -euo pipefail
source="$1"
folder="$2"
python=/usr/bin/python3

if ! "$python" -c 'import ensurepip, pytest, setuptools, wheel' 2>/dev/null; then
  echo "Debian's python3-venv, python3-pytest, python3-setuptools or python3-wheel is missing:" \
       "run scripts/install-deps.sh --tests"
  exit 1
fi
mkdir -p "$folder"
[[ -x "$folder/venv/bin/python" ]] || "$python" -m venv --system-site-packages "$folder/venv"
# pip builds in the folder it is given: a copy keeps the checkout clean.
rm -rf "$folder/source"
cp -r "$source" "$folder/source"
rm -rf "$folder/source/build" "$folder"/source/src/*.egg-info
"$folder/venv/bin/pip" install --quiet --disable-pip-version-check --no-build-isolation --force-reinstall \
  "$folder/source"
"$folder/venv/bin/python" -c 'import kelcard; print("kelcard", kelcard.__version__, "installed")'
