#!/usr/bin/env bash
# The configure step of a keyed build: a key file that holds a private key
# (alone, or combined with its public key in either order) stops the
# configuration with a message, as does anything but one P-256 public key;
# an accepted file is embedded as its public key block only.
#   trusted_keys_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir="$1"; work="$2"
rm -rf "$work"; mkdir -p "$work"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

openssl ecparam -name prime256v1 -genkey -noout -out "$work/private.pem" 2>/dev/null &&
  openssl ec -in "$work/private.pem" -pubout -out "$work/public.pem" 2>/dev/null &&
  openssl pkcs8 -topk8 -nocrypt -in "$work/private.pem" -out "$work/private_pkcs8.pem" 2>/dev/null &&
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.pem" 2>/dev/null &&
  openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa_public.pem" 2>/dev/null || {
  echo "FAILED: cannot make the test keys with openssl"; exit 1; }
cat "$work/private.pem" "$work/public.pem" >"$work/combined.pem"
cat "$work/public.pem" "$work/private_pkcs8.pem" >"$work/public_then_private.pem"
{ echo "Studio release key, made on the signing machine"; cat "$work/public.pem"; echo "trailing note"; } >"$work/annotated.pem"
cat "$work/public.pem" "$work/public.pem" >"$work/two_keys.pem"
public_body="$(grep -v -- '-----' "$work/public.pem" | tr -d '\n')"

# case | key files (;-separated) | expected: ok, or a text the error must hold
cases=(
  "public key|public.pem|ok"
  "public key with notes around it|annotated.pem|ok"
  "combined private and public key|combined.pem|holds a private key"
  "public key, then a PKCS#8 private key|public_then_private.pem|holds a private key"
  "private key alone|private.pem|holds a private key"
  "a good key beside a combined one|public.pem;combined.pem|holds a private key"
  "RSA public key|rsa_public.pem|not an ECDSA P-256 public key"
  "two public keys in one file|two_keys.pem|holding one public key"
  "missing file|absent.pem|does not exist"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r what files expected <<<"$c"
  n=$((n + 1))
  pems=""
  IFS=';' read -ra names <<<"$files"
  for f in "${names[@]}"; do pems="${pems:+$pems;}$work/$f"; done
  out="$work/build$n"
  log="$(cmake -S "$source_dir/tests/cmake/trusted_keys_project" -B "$out" -G Ninja \
           -DVARNHOLT_SOURCE_DIR="$source_dir" "-DPEMS=$pems" 2>&1)"
  rc=$?
  generated="$out/trusted_keys.cpp"
  if [ "$expected" = ok ]; then
    [ $rc -eq 0 ] || { fail "$what: configure failed: $log"; continue; }
    grep -q "PRIVATE" "$generated" && fail "$what: the generated source holds a private key"
    grep -q "note" "$generated" && fail "$what: text around the key was embedded"
    [ "$(grep -v -- '-----' "$generated" | grep -c '^[A-Za-z0-9+/=]*$')" -ge 2 ] || fail "$what: no key lines"
    [ "$(sed -n '/BEGIN PUBLIC KEY/,/END PUBLIC KEY/p' "$generated" | grep -v -- '-----' | tr -d '\n')" = "$public_body" ] ||
      fail "$what: the embedded key is not the file's public key"
  else
    [ $rc -ne 0 ] || fail "$what: configure accepted it"
    # CMake wraps its messages: compare with the lines joined.
    tr -s ' \n' '  ' <<<"$log" | grep -qF -- "$expected" || fail "$what: the message does not say \"$expected\": $log"
    [ -e "$generated" ] && grep -q "PRIVATE" "$generated" && fail "$what: a private key was written out"
  fi
done
rm -rf "$work"
[ $failed -eq 0 ] && echo "all ${#cases[@]} cases passed"
exit $failed
