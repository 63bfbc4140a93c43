#!/usr/bin/env bash
# Runs one lab scenario in namespaces of its own: tests/lab/run.sh <scenario> <build-dir>
# A scenario is tests/lab/scenarios/<scenario>.sh and defines scenario_main; it finds the
# lab's names and addresses in the LAB_* variables (see lab.sh) and the build in $BUILD.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scenario=${1:?usage: run.sh <scenario> <build-dir>}
BUILD=$(cd "${2:?usage: run.sh <scenario> <build-dir>}" && pwd)
# shellcheck source=lab.sh
source "$here/lab.sh"
# shellcheck disable=SC1090
source "$here/scenarios/$scenario.sh"
lab_init
lab_up
scenario_main
