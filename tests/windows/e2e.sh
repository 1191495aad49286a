#!/usr/bin/env bash
# End-to-end checks of itemgate.exe under Wine, driven from Linux:
#   - help text and exit codes (help, a file that cannot be parsed, a port in use);
#   - a config file found beside the .exe when started from another folder;
#   - /hello and envelope answers over HTTP from Linux curl;
#   - Ctrl-C (SIGINT, the console's Ctrl-C event under Wine): shutdown lines, status 0;
#   - TLS with a self-signed certificate made on the host (curl --cacert),
#     and TLS files that cannot be used (status 1);
#   - the admin listener: /livez, /readyz and /metrics (process figures from
#     the Windows APIs);
#   - an item lookup through the ODBC driver manager: Wine's odbc32 bridges to
#     the host's unixODBC, whose FreeTDS driver (registered under the name of
#     Microsoft's driver) talks TDS to the Linux test server; with a query
#     time limit, so that its statements run beside their handler's fiber.
# Usage: tests/windows/e2e.sh BUILD_WIN_DIR STANDIN_BIN
# The Wine server must already be running (scripts/test-windows). Every
# process is stopped with SIGINT only, every wait is bounded.
set -uo pipefail
dir=$(cd "$1" && pwd)
standin=${2:-}
exe=$dir/itemgate.exe
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# start NAME DIR CWD: starts DIR/itemgate.exe from CWD in the background with
# its output in $work/NAME.log; sets $pid and $port (0 when it did not start).
start() {
  local name=$1 bin=$2 cwd=$3 log=$work/$1.log
  (cd "$cwd" && exec wine "$bin/itemgate.exe" >"$log" 2>&1) &
  pid=$!
  pids+=("$pid")
  port=0
  for _ in $(seq 1 300); do
    local line
    line=$(grep -o 'http server started listening on \[[^]]*\]' "$log" 2>/dev/null | head -1)
    if [ -n "$line" ]; then
      port=${line##*:}
      port=${port%]}
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop PID: SIGINT, then the exit status (124 when it did not end in 20 s).
stop() {
  local p=$1
  kill -INT "$p" 2>/dev/null
  for _ in $(seq 1 200); do
    if ! kill -0 "$p" 2>/dev/null; then
      wait "$p"
      return $?
    fi
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null
  return 124
}

# A copy of the executable in its own folder (the config file lives beside it).
install_copy() {
  mkdir -p "$work/$1"
  cp "$exe" "$work/$1/"
  echo "$work/$1"
}

# --- Help text: exact bytes, status 0, no config read --------------------------
want=$(printf 'USAGE\n    main\n\n' | od -An -c | tr -s ' ')
mkdir -p "$work/cwd"
printf 'server: [unclosed\n' >"$work/cwd/config.yaml"  # help must not read it
for arg in -h --help -help -h=false; do
  out=$(cd "$work/cwd" && timeout -s INT -k 10 60 wine "$exe" "$arg" | od -An -c | tr -s ' ')
  status=${PIPESTATUS[0]}
  if [ "$out" = "$want" ] && [ "$status" -eq 0 ]; then pass "help $arg"; else fail "help $arg (status $status): $out"; fi
done
rm -f "$work/cwd/config.yaml"

# --- Config beside the .exe, HTTP from Linux curl --------------------------------
bin=$(install_copy bin)
printf 'server:\n  address: "127.0.0.1:0"\n  serverAgent: "beside-the-exe"\n' >"$bin/config.yaml"
if start main "$bin" "$work/cwd"; then
  pass "started from another folder, listening on $port"
  main_pid=$pid main_port=$port
else
  fail "server did not start"; cat "$work/main.log"
  main_pid=$pid main_port=0
fi

if [ "$main_port" -ne 0 ]; then
  url=http://127.0.0.1:$main_port
  agent=$(curl -s --max-time 10 -o /dev/null -D - "$url/hello" | tr -d '\r' | sed -n 's/^Server: //p')
  [ "$agent" = "beside-the-exe" ] && pass "settings from the config file beside the exe" || fail "Server header: $agent"
  # method path body | expected status | expected body
  while IFS='|' read -r method path body want_status want_body; do
    got=$(curl -s --max-time 10 -X "$method" -w '|%{http_code}' ${body:+-H 'Content-Type: application/json' -d "$body"} "$url$path")
    want=$(printf '%b|%s' "$want_body" "$want_status")
    if [ "$got" = "$want" ]; then pass "$method $path"; else fail "$method $path: $got"; fi
  done <<'CASES'
GET|/hello||200|Hello World!\n
POST|/articulo/update|{"productid":"0"}|200|{"code":50,"data":null,"message":"Productid is 0"}
GET|/articulo/add?productid=7||200|{"code":50,"data":null,"message":"Productid is not 0"}
PUT|/articulo/scan||404|Not Found
CASES
  ctype=$(curl -s --max-time 10 -o /dev/null -w '%{content_type}' "$url/hello")
  [ "$ctype" = "text/plain; charset=utf-8" ] && pass "/hello content type" || fail "/hello content type: $ctype"
  # Two requests on one kept-alive connection.
  got=$(curl -s --max-time 10 "$url/hello" "$url/hello" -w '%{num_connects}\n' | tr '\n' ' ')
  [ "$got" = "Hello World! 1 Hello World! 0 " ] && pass "keep-alive" || fail "keep-alive: $got"
fi

# --- Exit status 1: a file that cannot be parsed, a port in use -----------------
bad=$(install_copy bad)
# name | config.yaml | text expected on standard output
while IFS='|' read -r name config expect; do
  printf '%b' "$config" >"$bad/config.yaml"
  out=$(cd "$work/cwd" && timeout -s INT -k 10 60 wine "$bad/itemgate.exe" 2>&1)
  status=$?
  if [ "$status" -eq 1 ] && grep -qF "$expect" <<<"$out"; then pass "$name: status 1"; else
    fail "$name: status $status"; echo "$out"; fi
done <<CASES
unparsable config|server: [unclosed\n|load config file
port in use|server:\n  address: "127.0.0.1:$main_port"\n|[FATA] listen tcp 127.0.0.1:$main_port
CASES

# --- Ctrl-C: console-control path, shutdown lines, status 0 ---------------------
if [ "$main_port" -ne 0 ]; then
  stop "$main_pid"
  status=$?
  if [ $status -eq 0 ] &&
     grep -Eq '^.* [0-9]+: server gracefully shutting down by signal: interrupt' "$work/main.log" &&
     grep -Eq 'pid\[[0-9]+\]: all servers shutdown' "$work/main.log"; then
    pass "Ctrl-C shutdown"
  else
    fail "Ctrl-C shutdown (status $status)"; cat "$work/main.log"
  fi
fi

# --- TLS: a self-signed certificate made on the host, curl --cacert ------------
# The certificate's files are named by Windows paths (Wine's drive Z: is the
# Linux root). Plain HTTP stays on `address` beside the TLS listener.
tls=$(install_copy tls)
winpath() { printf 'Z:%s' "${1//\//\\}"; }
for pair in cert other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$tls/$pair-key.pem" -out "$tls/$pair.pem" >/dev/null 2>&1 ||
    fail "openssl req: cannot make the test certificate"
done
cat >"$tls/config.yaml" <<CONF
server:
  address: "127.0.0.1:0"
  httpsAddr: "127.0.0.1:0"
  httpsCertPath: '$(winpath "$tls/cert.pem")'
  httpsKeyPath: '$(winpath "$tls/cert-key.pem")'
CONF
https_port=
if start tls "$tls" "$work/cwd"; then
  tls_pid=$pid
  for _ in $(seq 1 100); do
    https_port=$(sed -n 's/.*https server started listening on \[127\.0\.0\.1:\([0-9]*\)\].*/\1/p' "$work/tls.log" | head -1)
    [ -n "$https_port" ] && break
    sleep 0.1
  done
  if [ -z "$https_port" ]; then
    fail "TLS: no https listening line"; cat "$work/tls.log"
  else
    pass "TLS: https listener on $https_port"
    # TLS version | curl options
    while IFS='|' read -r version opts; do
      # shellcheck disable=SC2086
      got=$(curl -s --max-time 10 --cacert "$tls/cert.pem" $opts -w '|%{http_code}' \
              --resolve "localhost:$https_port:127.0.0.1" "https://localhost:$https_port/hello")
      [ "$got" = "$(printf 'Hello World!\n|200')" ] && pass "TLS $version: GET /hello" || fail "TLS $version: $got"
    done <<'CASES'
1.3|--tlsv1.3
1.2|--tlsv1.2 --tls-max 1.2
CASES
    # A client that trusts another certificate refuses the server's.
    curl -s --max-time 10 --cacert "$tls/other.pem" -o /dev/null \
      --resolve "localhost:$https_port:127.0.0.1" "https://localhost:$https_port/hello"
    status=$?
    [ $status -eq 60 ] && pass "TLS: an untrusted certificate is refused" || fail "TLS: curl status $status with another CA"
    got=$(curl -s --max-time 10 "http://127.0.0.1:$port/hello")
    [ "$got" = "Hello World!" ] && pass "TLS: plain HTTP beside it" || fail "TLS: plain HTTP: $got"
  fi
  stop "$tls_pid" || fail "TLS: stop status $?"
else
  fail "TLS: server did not start"; cat "$work/tls.log"
fi

# TLS files that cannot be used fail the start with status 1 and a [FATA]
# line naming the file.
# name | certificate | key | which file fails | its name
while IFS='|' read -r name cert key what file; do
  printf 'server:\n  address: "127.0.0.1:0"\n  httpsAddr: "127.0.0.1:0"\n  httpsCertPath: '"'%s'"'\n  httpsKeyPath: '"'%s'"'\n' \
    "$(winpath "$tls/$cert")" "$(winpath "$tls/$key")" >"$bad/config.yaml"
  out=$(cd "$work/cwd" && timeout -s INT -k 10 60 wine "$bad/itemgate.exe" 2>&1)
  status=$?
  expect="[FATA] load TLS $what file \"$(winpath "$tls/$file")\" failed"
  if [ "$status" -eq 1 ] && grep -qF "$expect" <<<"$out"; then pass "TLS $name: status 1"; else
    fail "TLS $name: status $status, no '$expect'"; echo "$out"; fi
done <<'CASES'
missing certificate|no-such.pem|cert-key.pem|certificate|no-such.pem
key of another certificate|cert.pem|other-key.pem|private key|other-key.pem
CASES

# --- Item lookup through Wine's ODBC bridge --------------------------------------
if [ -z "$standin" ] || [ ! -x "$standin" ]; then
  fail "ODBC lookup: no stand-in server at '$standin'"
else
  (exec "$standin" --listen 127.0.0.1:0 --database "$work/shop.sqlite" --schema catalogue \
     --seed demo --user itemgate --password 'S3cret;x' >"$work/standin.log" 2>&1) &
  standin_pid=$!
  pids+=("$standin_pid")
  db_port=0
  for _ in $(seq 1 300); do
    db_port=$(sed -n 's/^mssql-standin listening on .*:\([0-9]*\)$/\1/p' "$work/standin.log")
    [ -n "$db_port" ] && break
    sleep 0.1
  done
  # The FreeTDS driver under the name Windows installations use. It takes
  # the port from TDSPORT: it reads no port from "SERVER=host,port", the form
  # Microsoft's driver wants.
  odbcdir=$work/odbc
  mkdir -p "$odbcdir"
  driver=$(dpkg -L tdsodbc | grep -m1 'libtdsodbc.so$')
  printf '[ODBC Driver 18 for SQL Server]\nDriver=%s\n' "$driver" >"$odbcdir/odbcinst.ini"
  : >"$odbcdir/odbc.ini"
  db=$(install_copy db)
  admin_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$db/config.yaml" <<CONF
server:
  address: "127.0.0.1:0"
admin:
  address: "127.0.0.1:$admin_port"
database:
  default:
    link: "mssql:itemgate:S3cret;x@tcp(127.0.0.1)/shop?driver=ODBC Driver 18 for SQL Server"
    queryTimeout: "10s"
CONF
  if [ -n "$db_port" ] && ODBCSYSINI=$odbcdir TDSPORT=$db_port start db "$db" "$work/cwd"; then
    url=http://127.0.0.1:$port
    scan=$(curl -s --max-time 30 -H 'Content-Type: application/json' -d '{"usercode":"6912037000011"}' "$url/articulo/scan")
    code=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["code"], d["data"]["productid"], d["data"]["productname"])' "$scan" 2>/dev/null)
    [ "$code" = "200 1 可口可乐 330ml" ] && pass "ODBC lookup: scan by barcode" || fail "ODBC lookup: $scan"
    classes=$(curl -s --max-time 30 "$url/articulo/getClass")
    grep -q '"code":200' <<<"$classes" && pass "ODBC lookup: category list" || fail "ODBC list: $classes"
    missing=$(curl -s --max-time 30 "$url/articulo/scan?usercode=no-such-code")
    [ "$missing" = '{"code":200,"data":null,"message":"OK"}' ] &&
      pass "ODBC lookup: unknown code" || fail "ODBC unknown code: $missing"
    admin=http://127.0.0.1:$admin_port
    grep -q "admin server started listening on \[127.0.0.1:$admin_port\]" "$work/db.log" &&
      pass "admin: listening line" || fail "admin: no listening line"
    [ "$(curl -s --max-time 10 "$admin/livez")" = "ok" ] && pass "admin: /livez" || fail "admin: /livez"
    ready=$(curl -s --max-time 30 -w ' %{http_code}' "$admin/readyz")
    grep -q '"status":"ready".* 200$' <<<"$ready" && pass "admin: /readyz" || fail "admin: /readyz $ready"
    page=$(curl -s --max-time 10 "$admin/metrics")
    figures=$(/usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
v = {s.name: s.value for f in text_string_to_metric_families(sys.stdin.read()) for s in f.samples}
# Wine answers GetProcessHandleCount with 0, so only the handle count'"'"'s
# presence is checked.
ok = v["process_cpu_seconds_total"] > 0 and v["process_resident_memory_bytes"] > 1e6 and \
     v["process_open_fds"] >= 0 and v["process_start_time_seconds"] > 1.7e9
print("ok" if ok else v)' <<<"$page" 2>&1)
    [ "$figures" = ok ] && pass "admin: /metrics process figures" || fail "admin: /metrics $figures"
    stop "$pid" || fail "itemgate with database: stop status $?"
  else
    fail "ODBC lookup: itemgate or the stand-in did not start (stand-in port '$db_port')"
    cat "$work/db.log" "$work/standin.log" 2>/dev/null
  fi
  stop "$standin_pid" >/dev/null
fi

[ $failures -eq 0 ]
