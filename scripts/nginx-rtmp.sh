# Sourced by scripts/demo.sh and scripts/check_install.sh: nginx with its RTMP module on a free
# loopback port, recording every stream, all its files under one directory.
#
# start_nginx_rtmp DIR TAG: starts it under DIR (recordings in DIR/rec) and waits until it
# listens; sets `port` and `nginx_pid`. TAG prefixes the error lines. stop_nginx_rtmp stops it.

start_nginx_rtmp() {
  local dir=$1 tag=$2
  local module=/usr/lib/nginx/modules/ngx_rtmp_module.so
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] && [ -r "$module" ] || { echo "$tag: nginx with its RTMP module is missing" >&2; return 1; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/rec" "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $dir/logs/error.log info;
pid $dir/logs/nginx.pid;
load_module $module;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    application live {
      live on;
      record all;
      record_path $dir/rec;
    }
  }
}
CONF
  "$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$dir/logs/error.log" >&2; return 1; }
    sleep 0.1
  done
  echo "$tag: nginx did not listen on 127.0.0.1:$port" >&2
  return 1
}

stop_nginx_rtmp() {
  if [ -n "${nginx_pid:-}" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
