#!/bin/sh
# Serves the page that scripts/build-wasm.sh built, at http://127.0.0.1:PORT/ (8000 when no port
# is given), with the headers that make it cross-origin isolated: only then does a browser give
# it shared memory, and the conversions their threads. Its text and wasm files go gzipped to a
# browser that asks for gzip.
set -eu
cd "$(dirname "$0")/../build-wasm/web"
exec python3 - "${1:-8000}" <<'PYTHON'
import gzip
import http.server
import os
import sys

compressible = (".html", ".js", ".mjs", ".css", ".wasm")
# Each file gzipped once, until it changes.
gzipped = {}


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".js": "text/javascript",
        ".mjs": "text/javascript",
        ".wasm": "application/wasm",
    }

    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def do_GET(self):
        path = self.translate_path(self.path)
        if os.path.isdir(path):
            path = os.path.join(path, "index.html")
        wants = "gzip" in self.headers.get("Accept-Encoding", "")
        if not wants or not path.endswith(compressible) or not os.path.isfile(path):
            return super().do_GET()
        key = (path, os.stat(path).st_mtime_ns)
        if key not in gzipped:
            with open(path, "rb") as file:
                gzipped[key] = gzip.compress(file.read(), 9)
        body = gzipped[key]
        self.send_response(200)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Vary", "Accept-Encoding")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


port = int(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print(f"serving http://127.0.0.1:{server.server_address[1]}/", flush=True)
server.serve_forever()
PYTHON
