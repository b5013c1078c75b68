#!/bin/sh
# A Dask cluster for `meshbench count --cluster`, over mutual TLS: the
# scheduler, every worker and meshbench's client each show a certificate of
# the cluster's own certificate authority, and nothing else gets in (Dask runs
# whatever code a member sends it: a scheduler anyone can reach runs anyone's
# code). Every server binds 127.0.0.1 unless told another address.
#
#   scripts/cluster.sh certificates DIR [NAME...]
#       the authority in DIR (DIR/ca.pem and its key DIR/ca.key, made once),
#       and a certificate and key for each NAME (DIR/NAME.pem, DIR/NAME.key;
#       by default scheduler, worker and client), signed by it
#   scripts/cluster.sh scheduler DIR [NAME] [dask scheduler options...]
#       a scheduler on tls://127.0.0.1:8786 (--host and --port say otherwise),
#       showing DIR/NAME.pem (NAME: scheduler by default)
#   scripts/cluster.sh worker DIR tls://HOST:PORT [NAME] [dask worker options...]
#       a worker of that scheduler, listening on 127.0.0.1 (--host says
#       otherwise), showing DIR/NAME.pem (NAME: worker by default), with this
#       meshbench on its Python path
#
# DIR holds private keys: it is made readable by its owner only. Give each
# machine ca.pem and its own certificate and key, never ca.key: whoever holds
# a certificate of the authority can run code on every member of the cluster.
set -eu

DAYS=365 # a member's certificate; the authority's lasts ten times as long

usage() {
  sed -n '8,19s/^#//p' "$0" >&2
  exit 2
}

die() {
  echo "cluster.sh: $*" >&2
  exit 2
}

# A folder of keys: made private, or refused when it is another user's or open to others.
keys_folder() {
  [ -L "$1" ] && die "$1 is a symbolic link: give the folder itself"
  if [ ! -e "$1" ]; then
    (umask 077 && mkdir -p "$1")
  fi
  [ -d "$1" ] || die "$1 is not a folder"
  [ -O "$1" ] || die "$1 belongs to another user: give a folder of your own"
  chmod 700 "$1"
}

name_of() {
  case "$1" in
    '' | *[!A-Za-z0-9._-]* | .*) die "$1: a certificate's name is letters, digits, '.', '_' and '-'" ;;
  esac
}

authority() {
  [ -e "$1/ca.key" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days $((DAYS * 10)) \
    -subj "/CN=meshbench cluster authority" -keyout "$1/ca.key" -out "$1/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  echo "cluster.sh: made the authority $1/ca.pem (its key $1/ca.key: keep it on this machine)" >&2
}

member() {
  dir=$1 name=$2
  [ -e "$dir/$name.pem" ] && die "$dir/$name.pem exists already: remove it and its key to make it again"
  extensions=$(mktemp)
  trap 'rm -f "$extensions"' EXIT
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=DNS:$name" >"$extensions"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
      -keyout "$dir/$name.key" 2>/dev/null |
    openssl x509 -req -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
      -days $DAYS -extfile "$extensions" -out "$dir/$name.pem" 2>/dev/null
  rm -f "$extensions"
  echo "cluster.sh: made $dir/$name.pem and its key $dir/$name.key" >&2
}

certificates() {
  [ $# -ge 1 ] || usage
  dir=$1
  shift
  [ $# -ge 1 ] || set -- scheduler worker client
  for name in "$@"; do name_of "$name"; done
  command -v openssl >/dev/null || die "openssl is not installed: bash scripts/install-deps.sh bench"
  keys_folder "$dir"
  (
    umask 077
    authority "$dir"
    for name in "$@"; do member "$dir" "$name"; done
  )
}

# The certificate a member shows, and the authority's, or why they cannot be used.
shown() {
  for file in "$1/ca.pem" "$1/$2.pem" "$1/$2.key"; do
    [ -r "$file" ] || die "$file: no such file (make it with: scripts/cluster.sh certificates $1 $2)"
  done
}

# Dask's plain-HTTP pages (its dashboard's, its metrics, what each worker runs), which no certificate
# guards: none but the health check, unless the user's own settings say otherwise.
quiet_http() {
  : "${DASK_DISTRIBUTED__SCHEDULER__HTTP__ROUTES:=[\"distributed.http.health\"]}"
  : "${DASK_DISTRIBUTED__WORKER__HTTP__ROUTES:=[\"distributed.http.health\"]}"
  export DASK_DISTRIBUTED__SCHEDULER__HTTP__ROUTES DASK_DISTRIBUTED__WORKER__HTTP__ROUTES
}

scheduler() {
  [ $# -ge 1 ] || usage
  dir=$1
  shift
  name=scheduler
  if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
    name=$1
    shift
  fi
  shown "$dir" "$name"
  quiet_http
  exec dask scheduler --protocol tls --host 127.0.0.1 --port 8786 --no-dashboard --dashboard-address 127.0.0.1:0 \
    --tls-ca-file "$dir/ca.pem" --tls-cert "$dir/$name.pem" --tls-key "$dir/$name.key" "$@"
}

worker() {
  [ $# -ge 2 ] || usage
  dir=$1 address=$2
  shift 2
  case "$address" in
    tls://*) ;;
    *) die "$address: give the scheduler's tls:// address" ;;
  esac
  name=worker
  if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
    name=$1
    shift
  fi
  shown "$dir" "$name"
  here=$(cd "$(dirname "$0")/.." && pwd)
  for place in "$here" "$here/share/meshdemo" /usr/share/meshdemo; do
    if [ -f "$place/meshbench/__main__.py" ]; then
      PYTHONPATH=$place${PYTHONPATH:+:$PYTHONPATH}
      export PYTHONPATH
      break
    fi
  done
  quiet_http
  exec dask worker "$address" --host 127.0.0.1 --no-dashboard --dashboard-address 127.0.0.1:0 \
    --tls-ca-file "$dir/ca.pem" --tls-cert "$dir/$name.pem" --tls-key "$dir/$name.key" "$@"
}

[ $# -ge 1 ] || usage
what=$1
shift
case "$what" in
  certificates) certificates "$@" ;;
  scheduler) scheduler "$@" ;;
  worker) worker "$@" ;;
  *) usage ;;
esac
