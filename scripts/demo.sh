#!/bin/sh
# Serves the demo page and the web client on http://localhost:<port> and prints the address.
# Usage: scripts/demo.sh [port]   (default 8000; 0 picks a free one)
# The agent must run too (scripts/run.sh). A page on localhost reaches the agent without any
# local-network permission prompt.
set -eu
cd "$(dirname "$0")/../web"
exec python3 -u -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=".")
handler.func.extensions_map[".js"] = "text/javascript"
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler)
print("http://localhost:%d/demo/" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
' "${1:-8000}"
