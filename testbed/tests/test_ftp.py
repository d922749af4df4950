"""FTP in passive and extended passive mode: a real server with curl, and the scripted peer."""
import re
import shutil
import subprocess
import unittest

from tests.harness import TestbedCase, connect, recv_until


def command(sock, line):
    sock.sendall(line.encode() + b"\r\n")
    return recv_until(sock, b"\r\n").decode()


@unittest.skipUnless(shutil.which("curl"), "curl missing")
class FtpTest(TestbedCase):
    config = {"pki": False, "listeners": [
        {"name": "ftp", "role": "ftp", "config": {"users": {"ftpuser": "ftppw"},
                                                   "files": {"file.txt": "passive data\n"}}},
        {"name": "script", "role": "ftp_script",
         "config": {"pasv_address": "127,555,555,555", "data": "scripted\r\n",
                    "replies": {"EPSV": "229 Entering Extended Passive Mode (!!!{port}!)"}}},
    ]}

    def test_curl_fetches_in_pasv_and_epsv_mode(self):
        tb = self.start()
        url = "ftp://ftpuser:ftppw@127.0.0.1:%d/file.txt" % tb.port("ftp")
        for mode, extra in (("EPSV", []), ("PASV", ["--disable-epsv"])):
            with self.subTest(mode):
                out = subprocess.run(["curl", "-sS", "--max-time", "15", url] + extra,
                                     capture_output=True, timeout=20)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, b"passive data\n")
                tb.wait("ftp_command", command=mode)
        self.assertEqual(len(tb.records("ftp_file_sent")), 2)

    def test_scripted_peer_names_the_placeholder_address_and_odd_delimiters(self):
        tb = self.start()
        with connect(tb.port("script")) as s:
            self.assertTrue(recv_until(s, b"\r\n").startswith(b"220"))
            self.assertTrue(command(s, "USER anonymous").startswith("331"))
            self.assertTrue(command(s, "PASS x").startswith("230"))
            reply = command(s, "PASV")
            found = re.search(r"\((127,555,555,555),(\d+),(\d+)\)", reply)
            self.assertIsNotNone(found, reply)
            port = int(found.group(2)) * 256 + int(found.group(3))
            with connect(port) as data:
                s.sendall(b"RETR x\r\n")
                self.assertEqual(recv_until(data, b"\x00"), b"scripted\r\n")
            self.assertIn("226", recv_until(s, b"226").decode())
            reply = command(s, "EPSV")
            self.assertRegex(reply, r"^229 .*\(!!!\d+!\)\r\n$")
        self.assertEqual(tb.wait("ftp_command", command="PASS")["arg"], "<hidden>")


if __name__ == "__main__":
    unittest.main()
