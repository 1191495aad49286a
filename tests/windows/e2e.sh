#!/usr/bin/env bash
# End-to-end checks of itemgate.exe under Wine, driven from Linux:
# help text and exit codes, a config file found beside the .exe, /hello and
# envelope answers over HTTP from curl, Ctrl-C (SIGINT) shutdown lines.
# Usage: tests/windows/e2e.sh BUILD_WIN_DIR   (Wine server already running)
set -uo pipefail
dir=$1
exe=$dir/itemgate.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# Help text: exact bytes and status 0.
for arg in -h --help -help -h=false; do
  out=$(cd "$work" && timeout -s INT -k 10 60 wine "$exe" "$arg" | od -An -c | tr -s ' ')
  want=$(printf 'USAGE\n    main\n\n' | od -An -c | tr -s ' ')
  if [ "$out" = "$want" ]; then pass "help $arg"; else fail "help $arg: $out"; fi
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A copy of the executable with a config file beside it, started from
# another working directory.
mkdir -p "$work/bin" "$work/cwd"
cp "$exe" "$work/bin/"
port=$(free_port)
printf 'server:\n  address: "127.0.0.1:%s"\n' "$port" >"$work/bin/config.yaml"
(cd "$work/cwd" && exec wine "$work/bin/itemgate.exe" >"$work/out.log" 2>&1) &
pid=$!
ready=0
for _ in $(seq 1 300); do
  if grep -q 'listening on' "$work/out.log" 2>/dev/null; then ready=1; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if [ $ready -eq 1 ] && grep -q "127.0.0.1:$port" "$work/out.log"; then
  pass "config beside the exe, listening on $port"
else
  fail "server did not start on $port"; cat "$work/out.log"
fi

if [ $ready -eq 1 ]; then
  body=$(curl -s --max-time 10 "http://127.0.0.1:$port/hello")
  [ "$body" = "Hello World!" ] && pass "/hello" || fail "/hello: $body"
  ctype=$(curl -s --max-time 10 -o /dev/null -w '%{content_type}' "http://127.0.0.1:$port/hello")
  [ "$ctype" = "text/plain; charset=utf-8" ] && pass "/hello content type" || fail "/hello content type: $ctype"
  env=$(curl -s --max-time 10 "http://127.0.0.1:$port/articulo/update?productid=0")
  [ "$env" = '{"code":50,"data":null,"message":"Productid is 0"}' ] && pass "envelope" || fail "envelope: $env"
  code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X PUT "http://127.0.0.1:$port/articulo/scan")
  [ "$code" = "404" ] && pass "404" || fail "404: $code"
fi

# Ctrl-C: the console-control path prints the shutdown lines and exits 0.
kill -INT $pid 2>/dev/null
status=124
for _ in $(seq 1 200); do
  if ! kill -0 $pid 2>/dev/null; then wait $pid; status=$?; break; fi
  sleep 0.1
done
if [ $status -eq 0 ] && grep -q 'gracefully shutting down by signal: interrupt' "$work/out.log" &&
   grep -q 'all servers shutdown' "$work/out.log"; then
  pass "Ctrl-C shutdown"
else
  fail "Ctrl-C shutdown (status $status)"; cat "$work/out.log"
  kill -KILL $pid 2>/dev/null
fi

[ $failures -eq 0 ]
