#!/bin/bash
# Fresh profiles' logins killed at random moments near their end, each
# profile then opened again. A login stopped between its two binding writes
# leaves one half of the binding; the next open completes it from that half,
# so no profile may come back damaged. Figures on standard output.
#   core_driver_login_kill_test.sh DRIVER INSTANCE_BIN [ROUNDS]
source "$(dirname "${BASH_SOURCE[0]}")/driver_lib.sh" "$1" "$2"
rounds="${3:-40}"

accounts=""
for ((i = 0; i <= rounds; i++)); do
  accounts+="${accounts:+,}{\"handle\":\"u$i\",\"password\":\"u$i long password\"}"
done
start_instance inst "\"accounts\":[$accounts]"
ref="$(host_ref inst)"
status='{"op":"app.status"}'
login() { printf '{"op":"account.login","handle":"u%s@localhost","password":"u%s long password","replace_device":false,"host":%s}\n' "$1" "$1" "$ref"; }
now_us() { echo $(($(date +%s%N) / 1000)); }

# One whole login, timed, to place the kills over its second half.
t0="$(now_us)"
drive "$work/timed" <<<"$(login "$rounds")"
whole=$(($(now_us) - t0))
expect_has "a whole login" "$out" '"kind":"ok"'

declare -A states=()
completed=0
for ((i = 0; i < rounds; i++)); do
  dir="$work/p$i"
  delay=$((whole / 2 + RANDOM % (whole * 3 / 5 + 1)))
  "$driver" --data-dir "$dir" <<<"$(login "$i")" >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  drive "$dir" <<<"$status"
  state="$(sed -n 's/.*"profile":{[^}]*"state":"\([a-z_]*\)".*/\1/p' <<<"$out")"
  states[${state:-none}]=$((${states[${state:-none}]:-0} + 1))
  [[ "$log" == *"completed from the"* ]] && completed=$((completed + 1))
  case "$state" in
    fresh | logged_in | bound_logged_out) ;;
    *) echo "round $i (killed after ${delay} us): profile $state"; echo "$out"; echo "$log"; fail=1 ;;
  esac
  [[ "$log" == *"differs between the DB and the keystore"* ]] && { echo "round $i: a binding half missing read as damaged"; fail=1; }
done

summary="rounds=$rounds whole_login_us=$whole completed_on_open=$completed"
for s in "${!states[@]}"; do summary+=" $s=${states[$s]}"; done
echo "$summary"
exit $fail
