# Sourced by the shell-level tests of core_driver: a scratch folder with its
# own credential folder, test instances started from a configuration and
# stopped at exit, and one driver run per call.
#
#   source driver_lib.sh DRIVER INSTANCE_BIN
#   start_instance NAME '"accounts":[...]'       # sets NAME_origin, NAME_pin, NAME_port
#   drive DIR <<<'requests'                         # answers in $out, log in $log
set -u
driver="$1"
instance_bin="$2"
work="$(mktemp -d)"
instance_pids=()
cleanup() {
  local p
  for p in "${instance_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export BRINDLE_CREDENTIAL_DIR="$work/credentials" XDG_CONFIG_HOME="$work/config"
fail=0

# A self-signed instance named localhost on a free loopback port, with the
# members MEMBERS (JSON object members, no braces) added to its
# configuration. The accounts use the cheap OPAQUE suite the test instance
# seeds by default.
#   start_instance NAME MEMBERS   sets NAME_origin, NAME_pin, NAME_port
start_instance() {
  local name="$1" members="$2"
  local config="$work/$name.json" ready="$work/$name.ready"
  printf '{"port":0,"name":"localhost","certificate":"self-signed","roles":["account"],%s}' "$members" >"$config"
  "$instance_bin" --config "$config" >"$ready" 2>"$work/$name.err" &
  instance_pids+=($!)
  local i
  for ((i = 0; i < 300; i++)); do
    [ -s "$ready" ] && break
    kill -0 "${instance_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$ready" ]; then
    echo "instance $name did not start:"; cat "$work/$name.err"; exit 1
  fi
  local line o p
  line="$(head -n1 "$ready")"
  o="$(sed -n 's/.*"origin":"\([^"]*\)".*/\1/p' <<<"$line")"
  p="$(sed -n 's/.*"pin":"\([^"]*\)".*/\1/p' <<<"$line")"
  [ -n "$o" ] && [ -n "$p" ] || { echo "instance $name: unreadable ready line $line"; exit 1; }
  printf -v "${name}_origin" '%s' "$o"
  printf -v "${name}_pin" '%s' "$p"
  printf -v "${name}_port" '%s' "${o##*:}"
}

# The HostRef a link to the instance NAME gives, with its pin.
host_ref() {
  local name="$1" o p port
  o="${name}_origin"; p="${name}_pin"; port="${name}_port"
  printf '{"origin":"%s","host":"localhost","port":%s,"pin":"%s","lan":null}' "${!o}" "${!port}" "${!p}"
}

# One driver process on the data folder DIR, requests on standard input.
# $out holds the answers (event lines left out: they come in their own
# order), $events the events, $log what the core logged.
drive() {
  local dir="$1" all
  all="$("$driver" --data-dir "$dir" 2>"$work/driver.log")"
  local status=$?
  log="$(cat "$work/driver.log")"
  out="$(grep -v '^{"event":' <<<"$all")"
  events="$(grep '^{"event":' <<<"$all")"
  [ $status -eq 0 ] || { echo "core_driver on $dir: exit status $status"; echo "$log"; fail=1; }
}

# The same, but the driver's input stays open until a line holding PATTERN
# has come out (what the core does in the background, such as the account
# stream ending a session), or 60 s have passed without one.
drive_until() {
  local dir="$1" pattern="$2" requests all="" line seen=0
  requests="$(cat)"
  coproc DRV { "$driver" --data-dir "$dir" 2>"$work/driver.log"; }
  local pid=$DRV_PID rd=${DRV[0]} wr=${DRV[1]}
  printf '%s\n' "$requests" >&"$wr"
  while IFS= read -r -t 60 line <&"$rd"; do
    all+="$line"$'\n'
    [[ "$line" == *"$pattern"* ]] && { seen=1; break; }
  done
  exec {wr}>&-
  while IFS= read -r line <&"$rd"; do all+="$line"$'\n'; done
  wait "$pid"
  local status=$?
  log="$(cat "$work/driver.log")"
  out="$(grep -v '^{"event":' <<<"${all%$'\n'}")"
  events="$(grep '^{"event":' <<<"${all%$'\n'}")"
  [ $status -eq 0 ] || { echo "core_driver on $dir: exit status $status"; echo "$log"; fail=1; }
  [ $seen -eq 1 ] || { echo "core_driver on $dir: no line with $pattern in:"; printf '%s' "$all"; fail=1; }
}

# expect WHAT GOT WANT: exact text.
expect() {
  [ "$2" = "$3" ] || { echo "$1:"; echo "  got  $2"; echo "  want $3"; fail=1; }
}
# expect_has WHAT TEXT PART
expect_has() {
  [[ "$2" == *"$3"* ]] || { echo "$1: no $3 in:"; echo "$2"; fail=1; }
}
# expect_count WHAT TEXT PART N: N lines of TEXT hold PART.
expect_count() {
  local n
  n="$(grep -cF -- "$3" <<<"$2")"
  [ "$n" = "$4" ] || { echo "$1: $n lines with $3, want $4"; fail=1; }
}
# line N of $out
answer() { sed -n "${1}p" <<<"$out"; }

# Names and contents of the credential entries, to compare two moments.
credentials() { (cd "$BRINDLE_CREDENTIAL_DIR" 2>/dev/null && find . -type f -print0 | sort -z | xargs -0r sha256sum); }
