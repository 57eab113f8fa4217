#!/usr/bin/env bash
# Names the key that signs the package's UEFI boot loaders. A builder's own key and certificate
# (PEM) are taken from TARNWICK_SIGNING_KEY and TARNWICK_SIGNING_CERT; without them a key is made
# once in KEY_DIR and kept there for later builds (never in the repository, never in the package).
# Prints two lines: the key's path and the certificate's path.
# Usage: package_key.sh KEY_DIR
set -eu
key_dir=$1
if [ -n "${TARNWICK_SIGNING_KEY:-}" ] || [ -n "${TARNWICK_SIGNING_CERT:-}" ]; then
  if [ ! -r "${TARNWICK_SIGNING_KEY:-}" ] || [ ! -r "${TARNWICK_SIGNING_CERT:-}" ]; then
    echo "TARNWICK_SIGNING_KEY and TARNWICK_SIGNING_CERT must both name readable files" >&2
    exit 1
  fi
  if ! openssl x509 -in "$TARNWICK_SIGNING_CERT" -noout 2>/dev/null; then
    echo "$TARNWICK_SIGNING_CERT is no PEM certificate" >&2
    exit 1
  fi
  printf '%s\n%s\n' "$TARNWICK_SIGNING_KEY" "$TARNWICK_SIGNING_CERT"
  exit 0
fi
key=$key_dir/package-key.pem
cert=$key_dir/package-cert.pem
if [ ! -s "$key" ] || [ ! -s "$cert" ]; then
  mkdir -p "$key_dir"
  chmod 700 "$key_dir"
  (umask 077
   openssl req -new -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 \
     -subj "/CN=Tarnwick package key $(hostname -s 2>/dev/null || echo build)/" \
     -keyout "$key.new" -out "$cert.new" 2>/dev/null)
  mv "$key.new" "$key"
  mv "$cert.new" "$cert"
fi
printf '%s\n%s\n' "$key" "$cert"
