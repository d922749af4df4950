"""Test PKI made per run in the test's own folder: root, intermediate, server, client, expired
and untrusted certificates, keys in PKCS#8. Nothing of it outlives the folder."""
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ONE_DAY = datetime.timedelta(days=1)


def _key(kind):
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Testbed"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


class Pki:
    """Certificates by name; each has <name>.crt.pem, <name>.key.pem (PKCS#8) and
    <name>.chain.pem (the certificate, then the intermediates up to, not including, its root)."""

    def __init__(self, folder, key_type="ec", server_names=("localhost",),
                 server_ips=("127.0.0.1", "127.0.0.2", "::1")):
        self.folder = folder
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(folder, 0o700)
        self.key_type = key_type
        self.server_names = list(server_names)
        self.server_ips = list(server_ips)
        self.names = []
        self._certs = {}
        self._keys = {}
        self._chains = {}

    def cert_path(self, name):
        return os.path.join(self.folder, name + ".crt.pem")

    def key_path(self, name):
        return os.path.join(self.folder, name + ".key.pem")

    def cert_chain_path(self, name):
        return os.path.join(self.folder, name + ".chain.pem")

    def paths(self):
        return {n: {"cert": self.cert_path(n), "key": self.key_path(n),
                    "chain": self.cert_chain_path(n)} for n in self.names}

    def _issue(self, name, cn, issuer, ca=False, path_len=None, server=False, client=False,
               not_before=None, not_after=None):
        key = _key(self.key_type)
        now = datetime.datetime.now(datetime.timezone.utc)
        not_before = not_before or now - ONE_DAY
        not_after = not_after or now + 30 * ONE_DAY
        if issuer is None:
            issuer_name, issuer_key, chain = _name(cn), key, []
        else:
            issuer_name = self._certs[issuer].subject
            issuer_key = self._keys[issuer]
            chain = ([] if self._is_root(issuer) else [issuer]) + self._chains[issuer]
        builder = (x509.CertificateBuilder()
                   .subject_name(_name(cn)).issuer_name(issuer_name)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(not_before).not_valid_after(not_after)
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=path_len), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                                  critical=False))
        if issuer is not None:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                critical=False)
        if ca:
            builder = builder.add_extension(
                x509.KeyUsage(digital_signature=True, content_commitment=False,
                              key_encipherment=False, data_encipherment=False,
                              key_agreement=False, key_cert_sign=True, crl_sign=True,
                              encipher_only=False, decipher_only=False), critical=True)
        usages = []
        if server:
            usages.append(ExtendedKeyUsageOID.SERVER_AUTH)
            sans = [x509.DNSName(n) for n in self.server_names]
            sans += [x509.IPAddress(ipaddress.ip_address(a)) for a in self.server_ips]
            builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        if client:
            usages.append(ExtendedKeyUsageOID.CLIENT_AUTH)
        if usages:
            builder = builder.add_extension(x509.ExtendedKeyUsage(usages), critical=False)
        cert = builder.sign(issuer_key, hashes.SHA256())
        self._certs[name] = cert
        self._keys[name] = key
        self._chains[name] = chain
        self._write(name)
        self.names.append(name)
        return cert

    def _is_root(self, name):
        return self._certs[name].issuer == self._certs[name].subject

    def _write(self, name):
        pem = self._certs[name].public_bytes(serialization.Encoding.PEM)
        chain = pem + b"".join(self._certs[c].public_bytes(serialization.Encoding.PEM)
                               for c in self._chains[name])
        key = self._keys[name].private_bytes(serialization.Encoding.PEM,
                                             serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption())
        for path, data, mode in ((self.cert_path(name), pem, 0o644),
                                 (self.cert_chain_path(name), chain, 0o644),
                                 (self.key_path(name), key, 0o600)):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
            with os.fdopen(fd, "wb") as f:
                f.write(data)

    def build(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        self._issue("root", "Testbed Root CA", None, ca=True, path_len=1)
        self._issue("intermediate", "Testbed Intermediate CA", "root", ca=True, path_len=0)
        self._issue("server", self.server_names[0], "intermediate", server=True)
        self._issue("client", "Testbed Client", "intermediate", client=True)
        self._issue("expired", self.server_names[0], "intermediate", server=True,
                    not_before=now - 30 * ONE_DAY, not_after=now - ONE_DAY)
        self._issue("untrusted_root", "Testbed Untrusted Root", None, ca=True, path_len=0)
        self._issue("untrusted", self.server_names[0], "untrusted_root", server=True)
        return self
