#!/bin/sh
# Makes the chain tests' PKI in the folder $1 with the openssl command line: a root, an
# intermediate limited to path length 0, a CA under it (which breaks that limit), a CA with
# name constraints, leaves (good, expired, not yet valid, revoked, outside its issuer's
# validity, below the limit, outside the name constraints), CRLs (current, expired, signed by
# an impostor) and a PKCS #7 bundle holding the intermediate and its CRL; and, for the
# document tests, a signer and a recipient issued by the root; for the trust checks, CAs under
# the root that vary in key usage, path length, policy constraints and basic constraints, their
# end certificates and CRLs (current, expired, signed by another key of the same name), and
# the root as a trust-point bundle (DER and PEM).
set -eu
cd "$1"

# ca NAME: a folder with its own database and configuration.
ca() {
    mkdir -p "$1/new"
    : > "$1/index.txt"
    echo 1000 > "$1/serial"
    echo 1000 > "$1/crlnumber"
    cat > "$1/ca.cnf" <<CNF
[ ca ]
default_ca = this
[ this ]
dir = $1
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \$dir/ca.crt
private_key = \$dir/ca.key
default_md = sha256
policy = any
unique_subject = no
default_days = 3650
default_crl_days = 3650
[ any ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
[ ca0_ext ]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
[ nc_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
nameConstraints = critical,permitted;DNS:good.example
[ leaf_ext ]
basicConstraints = CA:false
keyUsage = digitalSignature,keyEncipherment
policyConstraints = requireExplicitPolicy:0
[ good_dns_ext ]
basicConstraints = CA:false
subjectAltName = DNS:www.good.example
[ bad_dns_ext ]
basicConstraints = CA:false
subjectAltName = DNS:www.bad.example
[ document_ext ]
basicConstraints = CA:false
keyUsage = digitalSignature,nonRepudiation,keyEncipherment
[ plain_leaf_ext ]
keyUsage = digitalSignature,nonRepudiation
[ ca_pl1_ext ]
basicConstraints = critical,CA:true,pathlen:1
keyUsage = critical,keyCertSign,cRLSign
[ ca_pl2_ext ]
basicConstraints = critical,CA:true,pathlen:2
keyUsage = critical,keyCertSign,cRLSign
[ ca_certonly_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign
[ ca_nocertsign_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,digitalSignature,cRLSign
[ ca_nobc_ext ]
keyUsage = critical,keyCertSign,cRLSign
[ ca_rep0_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
policyConstraints = requireExplicitPolicy:0
[ ca_rep1_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
policyConstraints = requireExplicitPolicy:1
[ ca_rep3_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
policyConstraints = requireExplicitPolicy:3
CNF
}

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
csr() { openssl req -new -key "$1" -subj "/CN=$2" -out "$3"; }
# sign ISSUER NAME EXT [START END]
sign() {
    key "$2.key"
    csr "$2.key" "$2" "$2.csr"
    dates=""
    [ $# -ge 5 ] && dates="-startdate $4 -enddate $5"
    # shellcheck disable=SC2086
    openssl ca -batch -notext -config "$1/ca.cnf" -extensions "$3" $dates -in "$2.csr" -out "$2.crt" 2>/dev/null
}
# makeca DIR NAME ISSUER EXT: a CA folder whose certificate ISSUER signs (or itself: "self").
makeca() {
    ca "$1"
    key "$1/ca.key"
    if [ "$3" = self ]; then
        openssl req -x509 -new -key "$1/ca.key" -subj "/CN=$2" -days 7300 -sha256 \
            -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
            -out "$1/ca.crt"
    else
        csr "$1/ca.key" "$2" "$1/ca.csr"
        openssl ca -batch -notext -config "$3/ca.cnf" -extensions "$4" -startdate 20200101000000Z \
            -enddate 20400101000000Z -in "$1/ca.csr" -out "$1/ca.crt" 2>/dev/null
    fi
}

makeca root "Test Root" self
makeca inter "Test Intermediate" root ca0_ext
makeca sub "Test Sub CA" inter ca_ext
makeca nc "Test Constrained CA" root nc_ext
makeca impostor "Test Intermediate" self

sign inter good leaf_ext
sign inter expired leaf_ext 20200101000000Z 20200102000000Z
sign inter future leaf_ext 20450101000000Z 20460101000000Z
sign inter revoked leaf_ext
sign inter notnested leaf_ext 20210101000000Z 20450101000000Z
sign sub deep leaf_ext
sign nc inside good_dns_ext
sign nc outside bad_dns_ext

openssl ca -batch -config inter/ca.cnf -revoke revoked.crt 2>/dev/null
openssl ca -batch -config root/ca.cnf -gencrl -out root.crl 2>/dev/null
openssl ca -batch -config inter/ca.cnf -gencrl -out inter.crl 2>/dev/null
openssl ca -batch -config nc/ca.cnf -gencrl -out nc.crl 2>/dev/null
openssl ca -batch -config sub/ca.cnf -gencrl -out sub.crl 2>/dev/null
openssl ca -batch -config inter/ca.cnf -gencrl -crl_lastupdate 20200101000000Z \
    -crl_nextupdate 20200102000000Z -out inter-expired.crl 2>/dev/null
openssl ca -batch -config impostor/ca.cnf -gencrl -out inter-badsig.crl 2>/dev/null
openssl crl2pkcs7 -in inter.crl -certfile inter/ca.crt -out bundle.p7b

cp root/ca.crt root.crt
cp inter/ca.crt inter.crt
cp sub/ca.crt sub.crt
cp nc/ca.crt nc.crt

sign root signer document_ext
sign root recipient document_ext

# The trust checks' chains: EC keys, which are quick to make.
eckey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
# tca DIR NAME ISSUER EXT DAYS: a CA under ISSUER, valid from now for DAYS days (fewer at
# each level, so that every validity lies inside its issuer's).
tca() {
    ca "$1"
    eckey "$1/ca.key"
    csr "$1/ca.key" "$2" "$1/ca.csr"
    openssl ca -batch -notext -config "$3/ca.cnf" -extensions "$4" -days "$5" -in "$1/ca.csr" \
        -out "$1/ca.crt" 2>/dev/null
    openssl ca -batch -config "$1/ca.cnf" -gencrl -out "$1.crl" 2>/dev/null
    openssl ca -batch -config "$1/ca.cnf" -gencrl -crl_lastupdate 20200101000000Z \
        -crl_nextupdate 20200102000000Z -out "$1-expired.crl" 2>/dev/null
    # The same issuer name under another key: a CRL whose signature does not check out.
    ca "$1-impostor"
    eckey "$1-impostor/ca.key"
    openssl req -x509 -new -key "$1-impostor/ca.key" -subj "/CN=$2" -days 7300 -sha256 \
        -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$1-impostor/ca.crt"
    openssl ca -batch -config "$1-impostor/ca.cnf" -gencrl -out "$1-badsig.crl" 2>/dev/null
    cp "$1/ca.crt" "$1.crt"
}
# tleaf ISSUER NAME EXT: an end certificate (NAME.crt, NAME.key).
tleaf() {
    eckey "$2.key"
    csr "$2.key" "$2" "$2.csr"
    openssl ca -batch -notext -config "$1/ca.cnf" -extensions "$3" -in "$2.csr" -out "$2.crt" 2>/dev/null
}
# Five certificates: a CA at position 4 with path length 1 or 2 above two more CAs.
for n in 1 2; do
    tca pl$n "Trust Path $n" root ca_pl${n}_ext 7000
    tca pl${n}a "Trust Path $n A" pl$n ca_ext 6000
    tca pl${n}b "Trust Path $n B" pl${n}a ca_ext 5000
    tleaf pl${n}b pl${n}leaf leaf_ext
done
# Four certificates: a CA at position 2 with requireExplicitPolicy 0, 1 or 3.
tca mid "Trust Mid" root ca_ext 7000
for n in 0 1 3; do
    tca rep$n "Trust Policy $n" mid ca_rep${n}_ext 6000
    tleaf rep$n rep${n}leaf leaf_ext
done
# Three certificates: CAs whose key usage or basic constraints fall short; an end
# certificate without basic constraints.
tca certonly "Trust Cert Only" root ca_certonly_ext 7000
tleaf certonly certonlyleaf leaf_ext
tca nocertsign "Trust No Cert Sign" root ca_nocertsign_ext 7000
tleaf nocertsign nocertsignleaf leaf_ext
tca nobc "Trust No Basic Constraints" root ca_nobc_ext 7000
tleaf nobc nobcleaf leaf_ext
tleaf mid plainleaf plain_leaf_ext
# The root as the trust-point bundle, and a bundle without it.
openssl crl2pkcs7 -nocrl -certfile root.crt -outform DER -out trustpoints.p7b
openssl crl2pkcs7 -nocrl -certfile root.crt -out trustpoints-pem.p7b
openssl crl2pkcs7 -nocrl -certfile inter.crt -outform DER -out otherpoints.p7b
