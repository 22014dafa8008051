#!/usr/bin/env bash
# scripts/debian_mirror against small apt configurations: which entry of the
# machine's own sources names the Debian archive for the release.
#   debian_mirror_test.sh SCRIPT
set -uo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0; passed=0

# case NAME EXPECTED FILE=CONTENT...   (EXPECTED "-" means: no archive found)
case_() {
  local name="$1" want="$2"; shift 2
  local dir="$work/$name"
  mkdir -p "$dir/sources.list.d"
  local entry
  for entry in "$@"; do printf '%s\n' "${entry#*=}" >"$dir/${entry%%=*}"; done
  local got rc
  got="$("$script" "$dir" bookworm 2>/dev/null)"; rc=$?
  if [[ "$want" == - ]]; then
    if [[ $rc -ne 0 && -z "$got" ]]; then passed=$((passed + 1)); return; fi
  elif [[ $rc -eq 0 && "$got" == "$want" ]]; then passed=$((passed + 1)); return; fi
  echo "FAILED $name: got '$got' (exit $rc), expected '$want'"
  failed=$((failed + 1))
}

case_ deb822_skips_disabled_security_and_foreign "http://mirror.example/debian /usr/share/keyrings/a.gpg" \
"sources.list.d/a.sources=Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

# a comment inside a stanza does not end it
Types: deb deb-src
URIs: http://mirror.example/debian http://second.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/a.gpg" \
"sources.list.d/b.sources=Types: deb
URIs: http://vendor.example/node
Suites: nodistro
Components: main"

case_ deb822_inline_key_is_not_a_file "http://mirror.example/debian " \
"sources.list.d/debian.sources=Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBF
 -----END PGP PUBLIC KEY BLOCK-----"

case_ one_line_with_options "http://mirror.example/debian /k.gpg" \
"sources.list=# deb http://commented.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb http://mirror.example/debian bookworm contrib
deb [ arch=amd64 signed-by=/k.gpg ] http://mirror.example/debian bookworm main contrib
deb http://later.example/debian bookworm main"

case_ one_line_after_deb822_without_the_release "http://list.example/debian " \
"sources.list.d/x.sources=Types: deb
URIs: http://old.example/debian
Suites: bullseye
Components: main" \
"sources.list.d/extra.list=deb [arch=amd64] http://list.example/debian bookworm main"

case_ nothing_for_the_release - \
"sources.list=deb http://mirror.example/debian bullseye main
deb http://mirror.example/debian bookworm-updates main"

case_ no_sources_at_all -

echo "debian_mirror: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
