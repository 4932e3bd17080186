#!/bin/bash
# The account's main road through core_driver against the test instance over
# pinned TLS, one driver process per step as a user's sittings would be: a
# sign-up link is read, a fresh profile registers from it, logs out, logs in
# again, changes its password and logs out, and then only the new password
# logs in. Every login after the registration resumes the same device.
source "$(dirname "${BASH_SOURCE[0]}")/driver_lib.sh" "$1" "$2"

start_instance inst '"accounts":[],"reg_codes":["ABCDEFGHJK"]'

status='{"op":"app.status"}'
logout='{"op":"account.logout","all":false}'
login() {  # login PASSWORD
  printf '{"op":"account.login","handle":"gwen@localhost","password":"%s","replace_device":false}\n' "$1"
}
first='gwen first password'
second='gwen second password'

# The link as a user pastes it: the code typed in lower case with dashes.
drive "$work/link" <<<"[\"link.parse\",\"https://localhost:${inst_port}/signup#code=abcd-efgh-jk&pin=${inst_pin}\"]"
expect "link" "$out" "{\"ok\":{\"host\":{\"host\":\"localhost\",\"lan\":null,\"origin\":\"${inst_origin}\",\"pin\":\"${inst_pin}\",\"port\":${inst_port}},\"kind\":{\"code\":\"ABCDEFGHJK\",\"invite\":null,\"kind\":\"signup\"}}}"
link_host="$(sed -n 's/^{"ok":{"host":\({[^}]*}\),"kind":.*/\1/p' <<<"$out")"
link_code="$(sed -n 's/.*"kind":{"code":"\([^"]*\)".*/\1/p' <<<"$out")"

# A fresh profile registers gwen from the link.
drive "$work/g" <<IN
$status
{"op":"account.register","host":$link_host,"code":"$link_code","handle":"gwen","password":"$first"}
$status
IN
expect_has "register: fresh" "$(answer 1)" '"profile":{"state":"fresh"}'
session="$(sed -n 's/^{"ok":\(.*\)}$/\1/p' <<<"$(answer 2)")"
expect_has "register" "$session" '"device_id":1,"handle":"gwen@localhost"'
expect_has "register: logged in" "$(answer 3)" \
  "\"profile\":{\"handle\":\"gwen@localhost\",\"origin\":\"${inst_origin}\",\"state\":\"logged_in\"},\"session\":$session"
expect_count "register: requests" "$log" "purpose=account register" 2

# The next sitting restores the session and logs out; the profile stays bound.
drive "$work/g" <<IN
$status
$logout
$status
IN
expect_has "restored" "$(answer 1)" "\"state\":\"logged_in\"},\"session\":$session"
expect "logout" "$(answer 2)" '{"ok":null}'
expect_has "logged out" "$(answer 3)" \
  "\"profile\":{\"handle\":\"gwen@localhost\",\"origin\":\"${inst_origin}\",\"state\":\"bound_logged_out\"},\"session\":null"
expect_count "logout: requests" "$log" "purpose=account logout" 1

# Logged in again with the first password (the stored device key resumes the
# device: no device_exists), the password is changed, and the user logs out.
drive "$work/g" <<IN
$(login "$first")
{"op":"account.change_password","old_password":"$first","new_password":"$second"}
$status
$logout
IN
expect "login with the first password" "$(answer 1)" "{\"ok\":{\"kind\":\"ok\",\"session\":$session}}"
expect "change_password" "$(answer 2)" '{"ok":null}'
expect_has "still logged in after the change" "$(answer 3)" "\"state\":\"logged_in\"},\"session\":$session"
expect "logout after the change" "$(answer 4)" '{"ok":null}'

# A new sitting: the first password no longer logs in, the second one does.
drive "$work/g" <<IN
$(login "$first")
$status
$(login "$second")
IN
expect "login with the old password" "$(answer 1)" '{"err":{"code":"server","server":"invalid_credentials","detail":null}}'
expect_has "the refusal changed nothing" "$(answer 2)" '"state":"bound_logged_out"},"session":null'
expect "login with the new password" "$(answer 3)" "{\"ok\":{\"kind\":\"ok\",\"session\":$session}}"

# And the session it gave is the one the next sitting restores.
drive "$work/g" <<<"$status"
expect_has "restored after the change" "$out" "\"state\":\"logged_in\"},\"session\":$session"

exit $fail
