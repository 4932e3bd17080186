#!/usr/bin/python3
"""update.download of a 256 MiB package from the test instance (fetch over
pinned TLS, size and SHA-256 check, ZIP directory check, staged on disk)
beside curl fetching the same URL to a file followed by sha256sum; then
hash_file beside sha256sum on the same file. Rounds alternate so that the
machine's load weighs on both sides; the figures are medians.

    update_download.py CORE_DRIVER TEST_INSTANCE HASH_BENCH [ROUNDS]

Targets: the download at most 1.2 times curl + sha256sum; hash_file at
least as fast as sha256sum; the driver's peak resident memory at most the
package + 64 MiB.
"""
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

DRIVER, INSTANCE, HASH_BENCH = sys.argv[1:4]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
MIB = 1024 * 1024
RUNNING, NEW = "0.9.9", "0.10.0"

work = tempfile.mkdtemp(prefix="update_download.")
env = dict(os.environ, BRINDLE_CREDENTIAL_DIR=os.path.join(work, "credentials"),
           XDG_CONFIG_HOME=os.path.join(work, "config"))
package = os.path.join(work, "package.zip")
with zipfile.ZipFile(package, "w", zipfile.ZIP_STORED) as z:
    z.writestr("Brindle/brindle", b"#!/bin/sh\n")
    chunk = os.urandom(MIB)
    for name in ("a", "b"):  # two entries: a package entry may hold at most 192 MiB
        with z.open(f"Brindle/resources/{name}.dat", "w") as f:
            for i in range(128 * MIB // len(chunk) - 1):
                f.write(chunk)
            f.write(chunk[: MIB - 4096])
size = os.path.getsize(package)
assert size <= 268435456, size

config = os.path.join(work, "instance.json")
with open(config, "w") as f:
    json.dump({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
               "accounts": [{"handle": "alice", "password": "alice long password"}]}, f)
inst = subprocess.Popen([INSTANCE, "--config", config, "--control"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True)
ready = json.loads(inst.stdout.readline())


def command(*words):
    inst.stdin.write(json.dumps(list(words)) + "\n")
    inst.stdin.flush()
    return json.loads(inst.stdout.readline())


command("update_publish", NEW, package, "Corrections.", "Fixes.")
data = os.path.join(work, "data")
driver = subprocess.Popen([DRIVER, "--data-dir", data, "--origin", ready["origin"], "--pin", ready["pin"],
                           "--resolve", f"localhost={ready['port']}", "--version", RUNNING,
                           "--update-key", ready["update_key"]],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)


def call(request):
    driver.stdin.write(json.dumps(request) + "\n")
    driver.stdin.flush()
    while True:
        got = json.loads(driver.stdout.readline())
        if "event" not in got:
            return got


host = {"origin": ready["origin"], "host": "localhost", "port": ready["port"], "pin": ready["pin"], "lan": None}
assert call({"op": "account.login", "handle": "alice@localhost", "password": "alice long password",
             "replace_device": False, "host": host})["ok"]["kind"] == "ok"
staged = os.path.join(data, "updates", "staged")
pin = "sha256//" + base64.b64encode(base64.urlsafe_b64decode(ready["pin"] + "=")).decode()
url = f"{ready['origin']}/app/Brindle-{NEW}-linux-x64.zip"
out = os.path.join(work, "curl.zip")

ours, peers = [], []
for _ in range(ROUNDS):
    shutil.rmtree(staged, ignore_errors=True)
    t = time.perf_counter()
    answer = call({"op": "update.download"})
    ours.append(time.perf_counter() - t)
    assert answer == {"ok": {"state": "ok", "version": NEW}}, answer

    t = time.perf_counter()
    subprocess.run(["curl", "-sS", "-k", "--pinnedpubkey", pin, "--resolve", f"localhost:{ready['port']}:127.0.0.1",
                    "-o", out, url], check=True)
    digest = subprocess.run(["sha256sum", out], check=True, capture_output=True, text=True).stdout.split()[0]
    peers.append(time.perf_counter() - t)
    os.remove(out)

with open(f"/proc/{driver.pid}/status") as f:
    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
driver.stdin.close()
driver.wait()

hashed = subprocess.run([HASH_BENCH, package, str(ROUNDS)], check=True, capture_output=True, text=True).stdout
inst.stdin.close()
inst.terminate()
inst.wait()
shutil.rmtree(work, ignore_errors=True)

o, p = statistics.median(ours), statistics.median(peers)
print(f"package: {size / MIB:.1f} MiB, {ROUNDS} rounds")
print(f"update.download: {o:.3f} s   curl + sha256sum: {p:.3f} s   ratio {o / p:.2f} (target <= 1.2) "
      f"{'met' if o / p <= 1.2 else 'MISSED'}")
print(f"driver peak RSS: {peak / MIB:.1f} MiB, limit {size / MIB + 64:.1f} MiB "
      f"{'met' if peak <= size + 64 * MIB else 'MISSED'}")
print(hashed, end="")
