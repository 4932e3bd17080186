"""nginx serving a folder over loopback, the yardstick of the page-load
benchmarks (bench/assets, bench/vmedia).

    with Nginx(folder) as n:
        n.origin   # "http://127.0.0.1:<port>"

Every answer carries "Cache-Control: no-store", as the shell's do, so each
load goes to the server."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX = "/usr/sbin/nginx"

TYPES = {
    "text/html": "html", "text/css": "css", "application/javascript": "js mjs", "application/json": "json",
    "application/wasm": "wasm", "image/png": "png", "image/jpeg": "jpg jpeg", "image/gif": "gif",
    "image/webp": "webp", "image/svg+xml": "svg", "font/woff2": "woff2", "font/woff": "woff",
    "font/ttf": "ttf",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, root, default_type="application/octet-stream"):
        self.root = os.path.abspath(root)
        self.default_type = default_type
        self.proc = None
        self.work = None
        self.port = None

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def __enter__(self):
        if not os.access(NGINX, os.X_OK):
            raise FileNotFoundError(NGINX)
        self.work = tempfile.mkdtemp(prefix="bench-nginx-")
        self.port = free_port()
        types = "".join("    %s %s;\n" % (t, e) for t, e in TYPES.items())
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            # As root nginx's workers would run as nobody, who cannot read a
            # private temporary folder: they keep this user.
            if os.geteuid() == 0:
                f.write("user root;\n")
            f.write("""worker_processes 1;
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  client_body_temp_path %(work)s/body;
  proxy_temp_path %(work)s/proxy;
  fastcgi_temp_path %(work)s/fastcgi;
  uwsgi_temp_path %(work)s/uwsgi;
  scgi_temp_path %(work)s/scgi;
  types {
%(types)s  }
  default_type %(default_type)s;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    etag off;
    add_header Cache-Control no-store always;
    add_header Access-Control-Allow-Origin * always;
    location / { try_files $uri $uri/ =404; }
  }
}
""" % {"work": self.work, "port": self.port, "root": self.root, "types": types,
       "default_type": self.default_type})
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-e", os.path.join(self.work, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("nginx did not start")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
