#!/usr/bin/env bash
# Writes the certificates the verifier tests use into $1:
#   root-a (CA) -> inter-a (CA) -> good (good.test, 127.0.0.1), good-expired,
#                                  other-name (other.test), good-other-key
#   root-b (CA) -> inter-b (CA) -> private (chat.corp.test)
#   pinned-self (self-signed pinned.test), pinned-self-expired (same key, expired)
# Each NAME has NAME.pem, NAME.key and NAME.der; chains are NAME-chain.pem.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
export OPENSSL_CONF=/dev/null

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = dflt
[ dflt ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
email_in_dn = no
[ any ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
CNF
: > index.txt
echo 1000 > serial

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# sign NAME CN ISSUER(or self) EXT START END
sign() {
  local name=$1 cn=$2 issuer=$3 ext=$4 start=$5 end=$6 keyname=${7:-$1}
  openssl req -new -key "$keyname.key" -subj "/CN=$cn" -out "$name.csr" 2>/dev/null
  if [ "$issuer" = self ]; then
    openssl ca -batch -config ca.cnf -selfsign -keyfile "$keyname.key" -in "$name.csr" -out "$name.pem" \
      -extensions "$ext" -startdate "$start" -enddate "$end" -notext 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -cert "$issuer.pem" -keyfile "$issuer.key" -in "$name.csr" -out "$name.pem" \
      -extensions "$ext" -startdate "$start" -enddate "$end" -notext 2>/dev/null
  fi
  openssl x509 -in "$name.pem" -outform der -out "$name.der"
}

now=20200101000000Z
later=20991231000000Z
export SAN=DNS:unused
for ca in a b; do
  key root-$ca; sign root-$ca "Root $ca" self ca_ext $now $later
  key inter-$ca; sign inter-$ca "Intermediate $ca" root-$ca ca_ext $now $later
done

SAN="DNS:good.test,IP:127.0.0.1" key good
SAN="DNS:good.test,IP:127.0.0.1" sign good good.test inter-a leaf_ext $now $later
SAN="DNS:good.test" sign good-expired good.test inter-a leaf_ext 20200101000000Z 20200201000000Z good
SAN="DNS:other.test" key other-name
SAN="DNS:other.test" sign other-name other.test inter-a leaf_ext $now $later
SAN="DNS:good.test,DNS:pinned.test" key good-other-key
SAN="DNS:good.test,DNS:pinned.test" sign good-other-key good.test inter-a leaf_ext $now $later
SAN="DNS:chat.corp.test" key private
SAN="DNS:chat.corp.test" sign private chat.corp.test inter-b leaf_ext $now $later
SAN="DNS:pinned.test" key pinned-self
SAN="DNS:pinned.test" sign pinned-self pinned.test self leaf_ext $now $later
SAN="DNS:pinned.test" sign pinned-self-expired pinned.test self leaf_ext 20200101000000Z 20200201000000Z pinned-self

for leaf in good good-expired other-name good-other-key; do cp inter-a.pem $leaf-chain.pem; done
cp inter-b.pem private-chain.pem
rm -f ./*.csr
