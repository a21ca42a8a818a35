#!/usr/bin/env python3
"""Makes the certificates of the TLS tests into a folder:
ca (a CA), good (from ca, for localhost and 127.0.0.1), self (self-signed, for
localhost), wrongname (from ca, for other.example), expired (from ca, for
localhost, ended yesterday) and client (from ca, CN=vellum-client), each as
NAME.pem and NAME.key."""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

folder = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def write(name, cert, private):
    with open(os.path.join(folder, name + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, name + ".key"), "wb") as f:
        f.write(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject, public, issuer, signer, start, end, ca=False, sans=None, usage=ExtendedKeyUsageOID.SERVER_AUTH):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public)
         .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return b.sign(signer, hashes.SHA256())


ca_key = key()
ca = cert(name("Vellum Test CA"), ca_key.public_key(), name("Vellum Test CA"), ca_key, now - datetime.timedelta(days=1),
          now + datetime.timedelta(days=30), ca=True)
write("ca", ca, ca_key)
local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
for label, cn, sans, start, end in (
        ("good", "localhost", local, now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)),
        ("wrongname", "other.example", [x509.DNSName("other.example")], now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)),
        ("expired", "localhost", local, now - datetime.timedelta(days=30), now - datetime.timedelta(days=1))):
    k = key()
    write(label, cert(name(cn), k.public_key(), ca.subject, ca_key, start, end, sans=sans), k)
k = key()
write("self", cert(name("localhost"), k.public_key(), name("localhost"), k, now - datetime.timedelta(days=1),
                   now + datetime.timedelta(days=30), sans=local), k)
k = key()
write("client", cert(name("vellum-client"), k.public_key(), ca.subject, ca_key, now - datetime.timedelta(days=1),
                     now + datetime.timedelta(days=30), usage=ExtendedKeyUsageOID.CLIENT_AUTH), k)
# Names for the matching rules: alternative names x1 and x1.y (common name zz),
# a common name X1.Y alone, a wildcard common name, and client certificates B and C.
for label, cn, sans, usage in (("san", "zz", [x509.DNSName("x1"), x509.DNSName("x1.y")], ExtendedKeyUsageOID.SERVER_AUTH),
                               ("cnonly", "X1.Y", None, ExtendedKeyUsageOID.SERVER_AUTH),
                               ("wild", "*.y", None, ExtendedKeyUsageOID.SERVER_AUTH),
                               ("B", "B", None, ExtendedKeyUsageOID.CLIENT_AUTH),
                               ("C", "C", None, ExtendedKeyUsageOID.CLIENT_AUTH)):
    k = key()
    write(label, cert(name(cn), k.public_key(), ca.subject, ca_key, now - datetime.timedelta(days=1),
                      now + datetime.timedelta(days=30), sans=sans, usage=usage), k)
