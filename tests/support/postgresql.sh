#!/usr/bin/env bash
# A PostgreSQL server from the system's packages for one test run: its data
# folder in DIR (under the build tree), listening on a free 127.0.0.1 port
# only, no Unix socket, password sign-in only.
#   postgresql.sh start DIR        creates the cluster once, starts it, writes DIR/url
#   postgresql.sh stop DIR         stops it
#   postgresql.sh run DIR CMD...   runs CMD with VARNHOLT_TEST_POSTGRESQL set to
#                                  the URL of the server started in DIR
# The server refuses to run as root: a root run starts it as the "postgres"
# account the package creates (else "nobody"), which then owns DIR.
set -euo pipefail
umask 077
cmd="$1"; dir="$2"; shift 2

if [[ "$cmd" == run ]]; then
  if [[ ! -s "$dir/url" ]]; then
    echo "postgresql: no server was started in $dir (the postgresql_start test starts it)" >&2
    exit 1
  fi
  VARNHOLT_TEST_POSTGRESQL="$(cat "$dir/url")" exec "$@"
fi

bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [[ -z "$bin" || ! -x "$bin/initdb" ]]; then
  echo "postgresql: no server programs under /usr/lib/postgresql (scripts/setup installs postgresql)" >&2
  exit 1
fi

# as_server CMD...: runs CMD as the account the server runs as.
user=""
if [[ "$(id -u)" == 0 ]]; then
  user=postgres
  id -u "$user" >/dev/null 2>&1 || user=nobody
fi
as_server() {
  if [[ -z "$user" ]]; then "$@"; return; fi
  local as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups) cap
  # A checkout in a folder only root may enter (such as /root) cannot be
  # reached by another account: the server then keeps one capability that
  # lets it through folders (the narrower one where the system allows it).
  local probe=(sh -c 'cd "$1"' sh "$dir")
  if ! "${as[@]}" "${probe[@]}" 2>/dev/null; then
    for cap in dac_read_search dac_override; do
      if "${as[@]}" --inh-caps=+$cap --ambient-caps=+$cap "${probe[@]}" 2>/dev/null; then
        as+=(--inh-caps=+$cap --ambient-caps=+$cap)
        break
      fi
    done
  fi
  "${as[@]}" "$@"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    if [[ -f "$dir/data/postmaster.pid" ]]; then
      # Left running by an interrupted run.
      as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    if [[ ! -f "$dir/data/PG_VERSION" ]]; then
      rm -rf "$dir/data"
      head -c 18 /dev/urandom | base64 | tr '+/' 'xy' >"$dir/password"
      mkdir -p "$dir/data"
      chmod 700 "$dir/data"
      [[ -n "$user" ]] && chown "$user" "$dir" "$dir/data" "$dir/password"
      as_server "$bin/initdb" -D "$dir/data" -U varnholt --pwfile="$dir/password" --auth=scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
      }
    fi
    for _ in 1 2 3 4 5; do
      port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
      if as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start \
           -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories= -c max_connections=300" \
           >/dev/null; then
        echo "postgresql://varnholt:$(cat "$dir/password")@127.0.0.1:$port/postgres" >"$dir/url"
        echo "postgresql: running on 127.0.0.1:$port, data in $dir/data"
        exit 0
      fi
    done
    echo "postgresql: the server did not start:" >&2
    tail -n 20 "$dir/server.log" >&2
    exit 1
    ;;
  stop)
    rm -f "$dir/url"
    [[ -f "$dir/data/postmaster.pid" ]] || exit 0
    as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null
    ;;
  *)
    echo "usage: postgresql.sh start|stop|run DIR [CMD...]" >&2
    exit 2
    ;;
esac
