#!/bin/sh
# Runs the MCP conformance suite's client scenarios against qc-mcp-conformance-client.
#   run-conformance.sh <path to qc-mcp-conformance-client>
# Needs `npm ci` in this folder (the suite is pinned in package-lock.json).
set -u
here=$(cd "$(dirname "$0")" && pwd)
client=${1:?usage: run-conformance.sh <qc-mcp-conformance-client>}
cd "$here" || exit 2
if [ ! -f node_modules/@modelcontextprotocol/conformance/dist/index.js ]; then
  echo "the conformance suite is not installed: run npm ci in $here"
  exit 77
fi
status=0
for scenario in tools_call auth/metadata-default auth/metadata-var1 auth/metadata-var2 auth/metadata-var3 \
  auth/token-endpoint-auth-none auth/resource-mismatch auth/2025-03-26-oauth-metadata-backcompat \
  auth/2025-03-26-oauth-endpoint-fallback; do
  if node node_modules/@modelcontextprotocol/conformance/dist/index.js client --command "$client" \
    --scenario "$scenario" --expected-failures conformance-baseline.yml >"${TMPDIR:-/tmp}/qc-conformance.log" 2>&1; then
    echo "ok   $scenario"
  else
    echo "FAIL $scenario"
    tail -n 30 "${TMPDIR:-/tmp}/qc-conformance.log"
    status=1
  fi
done
exit $status
