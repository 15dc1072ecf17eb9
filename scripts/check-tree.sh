#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the source tree's layout rules. Run from the repository root:
#   bash scripts/check-tree.sh
# Prints one line per fault and exits 1 when there is any, 0 otherwise.
set -euo pipefail
export LC_ALL=C

if [ ! -f src/README.md ] || [ ! -d src/engine ]; then
  echo "check-tree: run from the repository root" >&2
  exit 2
fi

faults=$(mktemp)
trap 'rm -f "$faults"' EXIT
fault() { printf '%s\n' "$*" >> "$faults"; }

# Source files of a tree, sorted, one a line.
sources() { find "$@" -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null | sort; }

# Files with a line (not a plain comment) matching an extended regex, one
# fault line per file: "file:line: what (and N more lines)".
report_matches() {
  local regex=$1 what=$2
  shift 2
  [ $# -gt 0 ] || return 0
  { grep -nH -E "$regex" "$@" || true; } |
    { grep -v -E '^[^:]+:[0-9]+:[[:space:]]*(//|\*|/\*)' || true; } |
    awk -F: -v what="$what" '
      !($1 in first) { first[$1] = $2; order[++n] = $1 }
      { count[$1]++ }
      END { for (i = 1; i <= n; i++) { f = order[i]
              more = count[f] > 2 ? " (and " count[f] - 1 " more lines)" : count[f] == 2 ? " (and 1 more line)" : ""
              print f ":" first[f] ": " what more } }' >> "$faults"
}

# (a) src/README.md names every source file under src/. A name is a path
# relative to src/ or to the folder of the "## folder/" section it is in,
# with or without its extension (without: the .hpp and the .cpp alike).
names=$(awk '
  /^#+ / { folder = ""; if (match($0, /[A-Za-z0-9_.\/-]+\/[[:space:]]*$/)) {
             folder = substr($0, RSTART, RLENGTH); sub(/[[:space:]]+$/, "", folder) } }
  { line = $0
    while (match(line, /`[^`]+`/)) {
      name = substr(line, RSTART + 1, RLENGTH - 2)
      print name
      if (folder != "") print folder name
      line = substr(line, RSTART + RLENGTH)
    } }' src/README.md | sort -u)
while IFS= read -r file; do
  rel=${file#src/}
  if ! grep -qxF -e "$rel" -e "${rel%.*}" <<< "$names"; then
    fault "$file: not named in src/README.md"
  fi
done < <(sources src)

# (b) The engine is toolkit-free and starts no programs.
engine=$(sources src/engine)
# shellcheck disable=SC2086
report_matches '#[[:space:]]*include[[:space:]]*<Q|\bQ_[A-Z_]+\b|\bQ[A-Z][A-Za-z0-9]*\b|\bq(Debug|Warning|Critical|putenv|getenv|EnvironmentVariable[A-Za-z]*)\b' \
  "uses Qt in the engine" $engine
# shellcheck disable=SC2086
report_matches '\bQProcess\b|\bposix_spawn[a-z_]*\b|\bsystem[[:space:]]*\(|\bpopen[[:space:]]*\(|\bexec[lv]p?e?[[:space:]]*\(|\bfork[[:space:]]*\(' \
  "starts an external program from the engine" $engine

# (c) Jobs and the model know no widgets: of widgets/ they may include only
# the display textures, which need QtGui alone.
below_views=$(sources src/app/jobs src/app/model)
# shellcheck disable=SC2086
{ grep -nH -E '#[[:space:]]*include[[:space:]]*["<]([^">]*/)?widgets/' $below_views || true; } |
  { grep -v 'widgets/display_texture\.hpp' || true; } |
  awk -F: '{ print $1 ":" $2 ": includes a widgets/ header" }' >> "$faults"

# (d) No source file over 1,000 lines.
all=$(sources src tests bench)
# shellcheck disable=SC2086
wc -l $all | awk '$2 != "total" && $1 > 1000 { print $2 ": " $1 " lines (at most 1000)" }' \
  >> "$faults"

# (e) No two modules include each other. A module is a path without its
# extension; an include is looked up beside the file, then under src/ and
# tests/ (the include roots).
# shellcheck disable=SC2086
{ grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' $all || true; } |
  awk -v files="$all" '
    function norm(path,   parts, n, i, out, k) {
      n = split(path, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { k--; continue }
        out[++k] = parts[i]
      }
      path = out[1]; for (i = 2; i <= k; i++) path = path "/" out[i]
      return path
    }
    function module(path) { sub(/\.[^.\/]*$/, "", path); return path }
    BEGIN { n = split(files, list, "\n"); for (i = 1; i <= n; i++) exists[list[i]] = 1 }
    { file = substr($0, 1, index($0, ":") - 1)
      inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      dir = file; sub(/\/[^\/]*$/, "", dir)
      split(dir "\nsrc\ntests", roots, "\n")
      for (r = 1; r <= 3; r++) {
        target = norm(roots[r] "/" inc)
        if (target in exists) {
          from = module(file); to = module(target)
          if (from != to) edge[from " " to] = 1
          break
        }
      } }
    END { for (e in edge) { split(e, m, " ")
            if (m[1] < m[2] && ((m[2] " " m[1]) in edge))
              print m[1] " and " m[2] ": include each other" } }' |
  sort >> "$faults"

# (f) The engine's root holds only the conversion's choices.
find src/engine -maxdepth 1 -type f -name '*.cpp' ! -name choices.cpp | sort |
  while IFS= read -r file; do fault "$file: no .cpp at the engine's root but choices.cpp"; done

# (g) Every header says what it is for right after its licence line.
for file in $(find src -type f \( -name '*.hpp' -o -name '*.h' \) | sort); do
  first=$(sed -n 1p "$file")
  second=$(sed -n 2p "$file")
  if [[ "$first" != "// SPDX-License-Identifier:"* ]]; then
    fault "$file: does not start with the SPDX line"
  elif ! [[ "$second" =~ ^//[[:space:]]*[^[:space:]] ]] || [[ "$second" == "// SPDX"* ]]; then
    fault "$file: no purpose comment right after the SPDX line"
  fi
done

if [ -s "$faults" ]; then
  cat "$faults"
  exit 1
fi
