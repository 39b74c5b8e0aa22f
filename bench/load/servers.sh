# The servers the load scripts compare, written alike for each: sourced, not run.
#
#   kelvo_hive FILE PORT THREADS LOGS LOG_DIR ERROR_DIR TEMP_DIR WWW [CGI_BIN]
#     A hive serving WWW at "/" (and CGI_BIN at "/cgi-bin/" with CGI when
#     given). LOGS 1: all three logs with every count, and Convert IP as
#     $KELVO_CONVERT_IP says (0 unless set); 0: none.
#   nginx_conf FILE PORT ROOT ACCESS_LOG DIR
#     2 workers, one on each server CPU, sendfile, keep-alive without a
#     request limit; ACCESS_LOG a file, or "off". DIR takes its own files.
#   lighttpd_conf FILE PORT ROOT ACCESS_LOG DIR [CGI_ROOT]
#     Keep-alive without a request limit; ACCESS_LOG a file in its default
#     form, or "" for none; with CGI_ROOT, /cgi-bin/*.cgi run from there.

bench_quote() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }

kelvo_hive() {
  local file=$1 port=$2 threads=$3 on=$4 logs=$5 errors=$6 temp=$7 www=$8 cgi=${9:-}
  local root='HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server' convert=0 mappings=1
  [[ $on == 1 ]] && convert=${KELVO_CONVERT_IP:-0}
  [[ -n $cgi ]] && mappings=2
  {
    printf 'REGEDIT4\r\n\r\n'
    key() { printf '\r\n[%s\\%s]\r\n' "$root" "$1"; }
    val() { printf '%s=%s\r\n' "$(bench_quote "$1")" "$(bench_quote "$2")"; }
    key HTTPD; val "Port Number" "$port"; val "Number of Threads" "$threads"
    val "Error Message Path" "$errors"; val "Temp Directory" "$temp"
    key Logs; val "Log Path" "$logs"
    key "Logs\\HTTPD Common"; val Enabled "$on"; val "Convert IP" "$convert"
    key "Logs\\HTTPD Count"; val Enabled "$on"; val "Count Files" 1; val "Count Connects" 1; val "Count KBytes" 1
    key "Logs\\HTTPD Reference"; val Enabled "$on"
    key MIME; val "Number of Types" 1
    key "MIME\\HTML"; val "MIME Description" text/html
    key "Directory Mappings"; val "Number of Directories" "$mappings"
    key "Directory Mappings\\/"; val "Local Directory" "$www"; val "Allow Directory Listings" 0
    val Scripting None; val "Authorized User" Anyone; val "Authorized Location" Anywhere
    if [[ -n $cgi ]]; then
      key "Directory Mappings\\/cgi-bin/"; val "Local Directory" "$cgi"; val "Allow Directory Listings" 0
      val Scripting CGI; val "Authorized User" Anyone; val "Authorized Location" Anywhere
    fi
    key Users; val "Number of Users" 0
    key Groups; val "Number of Groups" 0
  } >"$file"
}

nginx_conf() {
  local file=$1 port=$2 root=$3 access=$4 dir=$5
  mkdir -p "$dir"
  cat >"$file" <<EOF
worker_processes 2;
worker_cpu_affinity auto;
daemon off;
user root;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_rlimit_nofile 20000;
events { worker_connections 16384; }
http {
  types { text/html html; }
  access_log $access;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  server { listen 127.0.0.1:$port backlog=4096; root $root; }
}
EOF
}

lighttpd_conf() {
  local file=$1 port=$2 root=$3 access=$4 dir=$5 cgi=${6:-} modules='"mod_accesslog"'
  mkdir -p "$dir"
  [[ -n $cgi ]] && modules='"mod_cgi", "mod_accesslog"'
  {
    cat <<EOF
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
server.modules = ($modules)
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 180
server.max-connections = 16384
server.max-fds = 20000
server.listen-backlog = 4096
mimetype.assign = (".html" => "text/html")
EOF
    [[ -n $cgi ]] && printf '$HTTP["url"] =~ "^/cgi-bin/" {\n  server.document-root = "%s"\n  cgi.assign = (".cgi" => "")\n}\n' "$cgi"
    [[ -n $access ]] && printf 'accesslog.filename = "%s"\n' "$access"
    true
  } >"$file"
}
