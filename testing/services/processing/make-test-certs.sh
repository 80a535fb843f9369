#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates in DIR (never kept):
#   ca.pem              the test CA (trusted through SSL_CERT_FILE)
#   good.pem/key        127.0.0.1, ::1 and localhost, signed by the CA
#   wrongname.pem/key   only "other.invalid", signed by the CA
#   expired.pem/key     127.0.0.1, signed by the CA, expired
#   wildcard.pem/key    a bare "*" name, which must match no host
#   selfsigned.pem/key  127.0.0.1, signed by itself (an unknown CA)
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=QV Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

sign() { # name san days-offset
  local name=$1 san=$2
  q openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$3"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
  local days=2
  # a validity that ended a day before now
  if [ "${4:-}" = expired ]; then days=-1; fi
  q openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days "$days" \
    -extfile "$name.ext"
}
sign good "IP:127.0.0.1,IP:::1,DNS:localhost" "127.0.0.1"
sign wrongname "DNS:other.invalid" "other.invalid"
sign wildcard "DNS:*" "*"
sign expired "IP:127.0.0.1,DNS:localhost" "127.0.0.1" expired

q openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
test -s expired.pem
