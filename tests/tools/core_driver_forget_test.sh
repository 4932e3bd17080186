#!/bin/bash
# profile.forget through core_driver against the test instance over pinned
# TLS: each profile logs in from a link, then later processes forget it.
# Whether the device is still registered is read from the instance itself:
# every login from this machine names the same device, so a second profile's
# login answers device_exists exactly while the first one's device is there.
source "$(dirname "${BASH_SOURCE[0]}")/driver_lib.sh" "$1" "$2"

accounts='[{"handle":"dave","password":"dave long password"},
           {"handle":"erin","password":"erin long password"},
           {"handle":"fay","password":"fay long password"}]'
start_instance good "\"accounts\":$accounts"
# This one refuses every device deletion as an expired session would.
start_instance refusing "\"accounts\":$accounts,
  \"faults\":[{\"method\":\"DELETE\",\"path\":\"/acct/v1/devices/1\",\"status\":401,\"error\":\"session_invalid\"}]"
# This one ends every session it grants: the account stream is closed with
# 4001 once it is up and the session probe that follows is refused.
start_instance ending "\"accounts\":$accounts, \"stream\":{\"close_after_auth\":4001},
  \"faults\":[{\"method\":\"GET\",\"path\":\"/acct/v1/me\",\"status\":401,\"error\":\"session_invalid\"}]"

login() {  # login USER INSTANCE [replace_device]
  printf '{"op":"account.login","handle":"%s@localhost","password":"%s long password","replace_device":%s,"host":%s}\n' \
    "$1" "$1" "${3:-false}" "$(host_ref "$2")"
}
forget='{"op":"profile.forget"}'
status='{"op":"app.status"}'
damaged='"profile":{"state":"damaged"},"session":null'
deletion='purpose=account device delete'

# The six files go; the folder, its lock and anything else in it stay.
expect_files_gone() {
  local f
  for f in profile.db profile.db-wal profile.db-shm profile_id guild-hosts.json guild-hosts.json.tmp; do
    [ -e "$1/$f" ] && { echo "$2: $f is still there"; fail=1; }
  done
  [ -e "$1/profile.lock" ] || { echo "$2: the folder's lock went too"; fail=1; }
}

logged_in_as() {  # the answer of a login that completed
  expect_has "$1 login" "$2" '{"ok":{"kind":"ok","session":{'
}

# --- logged in, the instance accepts: revoked ------------------------------
creds_before="$(credentials)"
drive "$work/a" <<<"$(login dave good)"
logged_in_as a "$out"
mkdir -p "$work/a/media/ab" && echo x >"$work/a/media/ab/blob"
drive "$work/a" <<IN
$status
$forget
$status
$forget
IN
expect_has "a: restored" "$(answer 1)" '"state":"logged_in"'
expect "a: forget" "$(answer 2)" '{"ok":true}'
expect_has "a: status after the forget" "$(answer 3)" "$damaged"
expect "a: second forget in the same process" "$(answer 4)" '{"ok":false}'
expect_count "a: deletion requests" "$log" "$deletion" 1
expect_count "a: outcomes" "$log" "profile forgotten outcome=Profile { revoked: true }" 1
expect_count "a: second outcome" "$log" "profile forgotten outcome=Profile { revoked: false }" 1
expect_files_gone "$work/a" a
[ -e "$work/a/media" ] && { echo "a: the media cache is still there"; fail=1; }
expect "a: credential entries" "$(credentials)" "$creds_before"
# The instance let the device go: another profile registers it afresh.
drive "$work/a2" <<<"$(login dave good)"
logged_in_as a2 "$out"

# A new process on the forgotten folder finds a fresh profile and forgets it.
drive "$work/a" <<IN
$status
$forget
IN
expect_has "a, new process" "$(answer 1)" '"profile":{"state":"fresh"}'
expect "a, new process: forget" "$(answer 2)" '{"ok":false}'
expect_count "a, new process: deletion requests" "$log" "$deletion" 0

# --- logged in, the instance answers 401: not revoked ----------------------
creds_before="$(credentials)"
drive "$work/b" <<<"$(login dave refusing)"
logged_in_as b "$out"
drive "$work/b" <<IN
$forget
$status
IN
expect "b: forget" "$(answer 1)" '{"ok":false}'
expect_has "b: status after the forget" "$(answer 2)" "$damaged"
expect_count "b: deletion requests" "$log" "$deletion" 1
expect_count "b: outcome" "$log" "profile forgotten outcome=Profile { revoked: false }" 1
expect_files_gone "$work/b" b
expect "b: credential entries" "$(credentials)" "$creds_before"
drive "$work/b2" <<<"$(login dave refusing)"
expect_has "b2: the device is still registered" "$out" '"kind":"device_exists"'

# --- logged out by the user: nothing is sent --------------------------------
creds_before="$(credentials)"
drive "$work/c" <<<"$(login erin good)"
logged_in_as c "$out"
drive "$work/c" <<IN
{"op":"account.logout","all":false}
$status
IN
expect "c: logout" "$(answer 1)" '{"ok":null}'
expect_has "c: logged out" "$(answer 2)" '"state":"bound_logged_out"'
expect_count "c: logout requests" "$log" "purpose=account logout" 1
drive "$work/c" <<IN
$status
$forget
IN
expect_has "c: still logged out" "$(answer 1)" '"state":"bound_logged_out"'
expect "c: forget" "$(answer 2)" '{"ok":false}'
expect_count "c: requests of the restore and the forget" "$log" "outbound " 0
expect_files_gone "$work/c" c
expect "c: credential entries" "$(credentials)" "$creds_before"
# Logging out ends the session, not the device.
drive "$work/c2" <<<"$(login erin good)"
expect_has "c2: the device is still registered" "$out" '"kind":"device_exists"'

# --- logged out by the instance (it ended the session): nothing is sent ----
creds_before="$(credentials)"
drive_until "$work/e" '"state":"bound_logged_out"' <<<"$(login erin ending)"
logged_in_as e "$out"
drive "$work/e" <<IN
$status
$forget
IN
expect_has "e: logged out" "$(answer 1)" '"state":"bound_logged_out"'
expect "e: forget" "$(answer 2)" '{"ok":false}'
expect_count "e: deletion requests" "$log" "$deletion" 0
expect_files_gone "$work/e" e
expect "e: credential entries" "$(credentials)" "$creds_before"
drive "$work/e2" <<<"$(login erin ending)"
expect_has "e2: the device is still registered" "$out" '"kind":"device_exists"'

# --- an older copy: its files only ------------------------------------------
drive "$work/d" <<<"$(login fay good)"
logged_in_as d "$out"
cp -a "$work/d" "$work/d-copy"
drive "$work/d" <<<"$status"  # the current copy starts again: the copy falls behind
expect_has "d: current copy" "$out" '"state":"logged_in"'
creds_before="$(credentials)"
drive "$work/d-copy" <<IN
$status
$forget
IN
expect_has "d-copy: older copy" "$(answer 1)" '"profile":{"state":"older_copy"}'
expect "d-copy: forget" "$(answer 2)" '{"ok":false}'
expect_count "d-copy: deletion requests" "$log" "$deletion" 0
expect_count "d-copy: outcome" "$log" "profile forgotten outcome=OlderCopyFiles" 1
expect_files_gone "$work/d-copy" d-copy
expect "d-copy: credential entries" "$(credentials)" "$creds_before"
# The current copy kept its session and its device key: it still revokes.
drive "$work/d" <<IN
$status
$forget
IN
expect_has "d: after the copy went" "$(answer 1)" '"state":"logged_in"'
expect "d: forget" "$(answer 2)" '{"ok":true}'

exit $fail
