#!/bin/sh
# Serves the page that scripts/build-wasm.sh built, at http://127.0.0.1:PORT/ (8000 when no port
# is given), with the headers that make it cross-origin isolated: only then does a browser give
# it shared memory, and the conversions their threads.
set -eu
cd "$(dirname "$0")/../build-wasm/web"
exec python3 - "${1:-8000}" <<'PYTHON'
import http.server
import sys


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

    def log_message(self, format, *args):
        pass


port = int(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print(f"serving http://127.0.0.1:{server.server_address[1]}/", flush=True)
server.serve_forever()
PYTHON
